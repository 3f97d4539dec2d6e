// SPDX-License-Identifier: MIT
// The temporal filter on the CPU path (block_dct.h describes it): a
// picture filtered with the pictures of its window. Internal to libtrel.
#pragma once

#include <cstddef>
#include <vector>

#include "worker_pool.h"

namespace trel {

// Its scratch, kept between calls so that a stream of windows of one size
// allocates once. A window is `count` planes of width x height floats, one
// after the other, grey levels (or, unclamped, the opponent colours of
// grey levels); picture `current` is the one filtered, with `radius` the
// most pictures on either side (1 to 3), which sets how far a group reaches.
// The calls throw std::bad_alloc, holding no scratch then, before they
// write anything but their scratch.
class temporal_filter {
public:
    // Estimates how each trel_temporal_tile square of picture `current` of
    // `guides` moves into each other picture of the window, in steps of 4
    // pixels, on the pictures made 4 times smaller; keeps it for match() and
    // motion(). Each picture's estimate starts from the one of the picture
    // next to it towards `current` and reaches 32 pixels beyond it each way.
    void estimate_motion(worker_pool& pool, const float* guides, long count, long current,
                         long width, long height);
    // The last estimate, as trel_temporal_match takes it: count pictures of
    // trel_temporal_tiles(width) x trel_temporal_tiles(height) tiles of two
    // ints, valid until the next call.
    const int* motion() const { return motion_.data(); }
    std::size_t motion_size() const { return motion_.size(); }
    // Matches the groups of picture `current` in `guides`, for noise of
    // standard deviation `threshold` (> 0), following the motion last
    // estimated for that window, and keeps them for filter().
    void match(worker_pool& pool, const float* guides, long count, long current, long width,
               long height, float threshold);
    // Filters picture `current` of `window` (of the size last matched) with
    // the groups match() found, guided by `estimates` (the window's
    // pictures as the spatial filter's first passes estimate them), into `out`
    // (width x height floats), clamped to 0..255 where `clamped`; the
    // noise's power in each coefficient relative to threshold squared is
    // `spectrum`'s, as cpu_filter::run takes it (null: white noise). The
    // same bit for bit whatever the pool's size.
    void filter(worker_pool& pool, const float* window, const float* estimates, long current,
                long width, long height, long radius, float threshold, const float* spectrum,
                bool clamped, float* out);

private:
    void release();

    std::vector<int> groups_, motion_;
    std::vector<float> match_scratch_, change_sum_, weight_sum_, coarse_;
};

}  // namespace trel
