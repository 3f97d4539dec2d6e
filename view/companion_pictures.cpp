// SPDX-License-Identifier: MIT
#include "companion_pictures.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// How many pictures are taken and dropped to reach one ahead before a
// seek is cheaper; and how many taken are kept for steps back.
constexpr std::int64_t largest_skip = 16;
constexpr std::size_t pictures_kept = 8;

// Subtracting `first` while still in integers makes each file's time start at zero, so two files
// whose stamps begin at different offsets compare directly: stamp 1500 after a first of 500 in
// units of 1/1000 gives 1.0.
double seconds_of(std::int64_t stamp, std::int64_t first, video_decoder::rational base) {
    return static_cast<double>(stamp - first) * base.num / base.den;
}

}  // namespace

std::int64_t companion_index(std::int64_t index, const std::vector<std::int64_t>& own_stamps,
                             video_decoder::rational own_base,
                             const std::vector<std::int64_t>& other_stamps,
                             video_decoder::rational other_base, std::int64_t other_count) {
    const bool timed = index >= 0 && static_cast<std::size_t>(index) < own_stamps.size() &&
                       !other_stamps.empty() && own_base.num > 0 && own_base.den > 0 &&
                       other_base.num > 0 && other_base.den > 0;
    // A negative `other_count` means the count is unknown, so the index passes through unchecked;
    // with a count of 10, index 9 stays 9 and index 10 gives -1.
    if (!timed) return other_count >= 0 && index >= other_count ? -1 : index;
    const double at =
        seconds_of(own_stamps[static_cast<std::size_t>(index)], own_stamps.front(), own_base);
    std::vector<double> times;
    times.reserve(other_stamps.size());
    for (const std::int64_t stamp : other_stamps)
        times.push_back(seconds_of(stamp, other_stamps.front(), other_base));
    // The binary search relies on the other file's stamps being in ascending order.
    const auto after = std::lower_bound(times.begin(), times.end(), at);
    if (after == times.end()) {
        // Past the last picture: still it for half its duration, the
        // duration taken as the one before it.
        const double last = times.back();
        // With times 0, 0.04 and 0.08 the last picture holds until 0.10: 0.09 gives index 2, 0.11
        // gives -1. A single picture has duration 0, so any later time gives -1.
        const double duration = times.size() > 1 ? last - times[times.size() - 2] : 0.0;
        if (at - last > duration / 2) return -1;
        return static_cast<std::int64_t>(times.size()) - 1;
    }
    std::size_t nearest = static_cast<std::size_t>(after - times.begin());
    // On a tie the earlier picture wins.
    if (nearest > 0 && at - times[nearest - 1] <= *after - at) --nearest;
    return static_cast<std::int64_t>(nearest);
}

namespace {

// A companion's pictures are never filtered: one filter worker, idle, is
// all its pipeline needs.
picture_pipeline::limits companion_limits() {
    picture_pipeline::limits bounds;
    bounds.filter_workers = 1;
    return bounds;
}

}  // namespace

companion_pictures::companion_pictures(picture_pipeline::notifier notify)
    : pipeline_(std::move(notify), companion_limits()) {}

void companion_pictures::open(const boost::filesystem::path& path) {
    path_ = path;
    next_ = 0;
    // The end and the kept pictures are indexed by the previous file, and would answer for the new
    // one if they stayed.
    end_.reset();
    kept_.clear();
    pipeline_.open(path);
}

bool companion_pictures::ended_before(std::int64_t index) const {
    return pipeline_.state() == picture_pipeline::file_state::failed || (end_ && index >= *end_);
}

picture_ptr companion_pictures::picture_at(std::int64_t index) {
    if (index < 0 || ended_before(index)) return nullptr;
    for (const picture_ptr& kept : kept_)
        if (kept->index == index) return kept;
    // Checked after the kept pictures, so those are still served while a seek is under way.
    if (pipeline_.state() != picture_pipeline::file_state::open || pipeline_.seeking())
        return nullptr;
    if (index < next_ || index > next_ + largest_skip) {
        pipeline_.seek(index);
        // Moved at once, so that asking again for the same index takes pictures instead of seeking
        // anew.
        next_ = index;
        return nullptr;
    }
    // When the pipeline has nothing ready, `next_` keeps the progress made and a later call
    // resumes from there.
    while (next_ <= index) {
        std::optional<rendered_picture> taken = pipeline_.take_next();
        if (!taken) {
            if (pipeline_.ended()) end_ = next_;
            return nullptr;
        }
        next_ = taken->decoded->index + 1;
        kept_.push_back(std::move(taken->decoded));
        if (kept_.size() > pictures_kept) kept_.pop_front();
    }
    // The loop ran at least once, so `kept_` is not empty; its last picture may lie beyond `index`
    // if the pipeline skipped some.
    return kept_.back()->index == index ? kept_.back() : nullptr;
}
