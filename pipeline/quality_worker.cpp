// SPDX-License-Identifier: MIT
#include "quality_worker.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

picture top_left_part(const picture& from, int width, int height) {
    picture part;
    part.index = from.index;
    part.work_ms = from.work_ms;
    part.seconds = from.seconds;
    part.device = from.device;
    part.timestamp = from.timestamp;
    part.thresholds = from.thresholds;
    part.width = width;
    part.height = height;
    part.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        std::memcpy(part.rgb.data() + static_cast<std::size_t>(y) * width * 3,
                    from.rgb.data() + static_cast<std::size_t>(y) * from.width * 3,
                    static_cast<std::size_t>(width) * 3);
    return part;
}

picture_quality measure_common_part(const picture& measured, const picture& reference) {
    if (measured.width == reference.width && measured.height == reference.height)
        return measure_picture(measured.rgb.data(), reference.rgb.data(), measured.width,
                               measured.height);
    const int width = std::min(measured.width, reference.width);
    const int height = std::min(measured.height, reference.height);
    const picture a = top_left_part(measured, width, height);
    const picture b = top_left_part(reference, width, height);
    return measure_picture(a.rgb.data(), b.rgb.data(), width, height);
}

struct quality_worker::shared_state {
    mutable std::mutex lock;
    std::condition_variable wake;
    notifier notify;
    bool stopping = false;
    bool busy = false;
    struct job {
        picture_ptr measured;
        picture_ptr reference;
    };
    std::deque<job> waiting;
    std::vector<result> done;
};

namespace {

void run_measures(quality_worker::shared_state& s) {
    std::unique_lock<std::mutex> held(s.lock);
    for (;;) {
        s.wake.wait(held, [&] { return s.stopping || !s.waiting.empty(); });
        if (s.stopping) return;
        const quality_worker::shared_state::job job = std::move(s.waiting.front());
        s.waiting.pop_front();
        s.busy = true;
        held.unlock();
        picture_quality quality;
        try {
            quality = measure_common_part(*job.measured, *job.reference);
        } catch (const std::bad_alloc&) {
            // No figures to be had: not a number, which the owner shows as unknown.
            quality.mse = quality.psnr = quality.ssim = std::numeric_limits<double>::quiet_NaN();
        }
        held.lock();
        s.busy = false;
        s.done.push_back({job.measured, job.reference, quality});
        if (s.notify) s.notify();
    }
}

}  // namespace

quality_worker::quality_worker(notifier notify) : state_(std::make_shared<shared_state>()) {
    state_->notify = std::move(notify);
    thread_ = std::thread([s = state_] { run_measures(*s); });
}

quality_worker::~quality_worker() {
    {
        const std::lock_guard<std::mutex> held(state_->lock);
        state_->stopping = true;
        state_->notify = nullptr;
    }
    state_->wake.notify_all();
    thread_.join();
}

void quality_worker::measure(picture_ptr measured, picture_ptr reference) {
    const std::lock_guard<std::mutex> held(state_->lock);
    state_->waiting.push_back({std::move(measured), std::move(reference)});
    if (state_->waiting.size() > most_waiting) state_->waiting.pop_front();
    state_->wake.notify_one();
}

std::vector<quality_worker::result> quality_worker::take_results() {
    const std::lock_guard<std::mutex> held(state_->lock);
    return std::exchange(state_->done, {});
}

bool quality_worker::idle() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->waiting.empty() && !state_->busy;
}
