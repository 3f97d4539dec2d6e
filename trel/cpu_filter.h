// SPDX-License-Identifier: MIT
// The filter in plain C++: the CPU path, and the oracle the OpenCL path is
// held to. Internal to libtrel.
#pragma once

#include <cstddef>
#include <vector>

#include "block_dct.h"
#include "worker_pool.h"

namespace trel {

constexpr int max_levels = 16;
constexpr float garrote_gain = TREL_GARROTE_GAIN;
// The values a task takes in the passes over whole planes: enough to pay
// for waking a worker, few enough that every worker gets some of a plane.
constexpr std::size_t copy_grain = 1 << 16;

// The passes `levels` asks for: the garrote alone for 1, a Wiener pass
// after it for 2, and a second Wiener pass guided by the first's result for
// 3. For 4 or more the third pass matches blocks instead (block_dct.h):
// several times slower, and closer to the picture.
constexpr int passes(int levels) {
    return levels < 3 ? levels : 3;
}
constexpr bool matches_blocks(int levels, int pass) {
    return levels >= 4 && pass == 3;
}

// Scratch planes for one size, kept between calls.
class cpu_filter {
public:
    // Filters `plane` in place for noise of standard deviation `threshold`,
    // on the threads of `pool`, a band of rows a task; arguments already
    // checked (levels 1..16, threshold > 0 and finite, width and height >
    // 0, values within 0..255 or, for planes that are not clamped, finite
    // and of the same order). The result is clamped to 0..255 when
    // `clamped`, and the same bit for bit whatever the pool's size. Throws
    // std::bad_alloc before touching the plane when the scratch cannot be
    // had, holding none of it then. The block-matching pass compares blocks
    // in `guide`, a plane of the same size, or in the plane itself where it
    // is null. `spectrum`: the noise's power in each coefficient relative to
    // threshold squared, as block_dct.h lays them out (spectrum_table);
    // null: white noise.
    void run(worker_pool& pool, float* plane, int width, int height, int levels, float threshold,
             bool clamped = true, const float* guide = nullptr, const float* spectrum = nullptr);

private:
    void make_scratch(std::size_t size, int levels, std::size_t row_scratch, std::size_t halves);

    std::vector<float> estimates_[2], change_sum_, weight_sum_, row_scratch_, match_halves_;
};

// A noise model's spectrum of a channel (64 floats, row by row as
// trel_noise_model holds it) in the coefficients' order of block_dct.h,
// which lie transposed, into `table`; the DC's entry, which no gain uses,
// 1. Null: white noise, all 1.
void spectrum_table(const float* spectrum, float table[trel_block_area]);

// Whether all `count` values are grey levels the filter works on: within
// 0..255, none not a number. On the threads of `pool`.
bool within_grey_levels(worker_pool& pool, const float* values, std::size_t count);

// `rows` rows of `width` values, each `stride` values after the one before,
// taken into the grey levels, into `out`, row after row: clamped to 0..255,
// a value that is not a number taken as 0. On the threads of `pool`.
void take_grey_levels(worker_pool& pool, const float* values, std::size_t stride, std::size_t width,
                      std::size_t rows, float* out);

// The orthonormal opponent-colour transform of `count` pixels, each
// channel's values first taken into the grey levels: luminance
// (r + g + b) / sqrt 3 and the differences (r - b) / sqrt 2 and
// (r - 2g + b) / sqrt 6, each with the noise deviation the channels had.
// On the threads of `pool`.
void to_opponent(worker_pool& pool, const float* red, const float* green, const float* blue,
                 float* const out[3], std::size_t count);
// Its inverse, clamped to 0..255.
void from_opponent(worker_pool& pool, const float* const in[3], float* red, float* green,
                   float* blue, std::size_t count);

}  // namespace trel
