// SPDX-License-Identifier: MIT
// The filter in plain C++: the CPU path, and the oracle the OpenCL path is
// held to. Internal to libtrel.
#pragma once

#include <cstddef>
#include <vector>

#include "bands.h"
#include "block_dct.h"
#include "worker_pool.h"

namespace trel {

constexpr int max_levels = 16;
constexpr float garrote_gain = TREL_GARROTE_GAIN;
// The values a task takes in the passes over whole planes: enough to pay
// for waking a worker, few enough that every worker gets some of a plane.
constexpr std::size_t copy_grain = 1 << 16;

// What a level count runs: its passes in order, each but the first guided
// by the estimate the pass before it left. The garrote (always first) and
// the Wiener passes shrink blocks `step` pixels apart; the block-matching
// pass (block_dct.h) filters groups of `group` blocks matched in the guide,
// on its own grid. Read alike by the CPU path and the OpenCL path, so that
// both run one filter.
enum class pass_kind { garrote, wiener, matched };
struct pass_plan {
    pass_kind kind;
    long step;  // pixels between blocks; the matching grid's own for `matched`
    int group;  // blocks a group where `matched` (trel_group or trel_most_group), else 0
};
constexpr pass_plan garrote_pass(long step) {
    return {pass_kind::garrote, step, 0};
}
constexpr pass_plan wiener_pass(long step) {
    return {pass_kind::wiener, step, 0};
}
constexpr pass_plan matched_pass(int group) {
    return {pass_kind::matched, trel_match_step, group};
}
constexpr int most_passes = 5;
struct level_plan {
    int count;
    pass_plan pass[most_passes];  // pass[0] the first
};

// 1: the garrote alone; 2: a Wiener pass after it; 3: a second Wiener pass
// guided by the first's result; 4: the second Wiener pass's place taken by
// the block-matching pass, several times slower and closer to the picture.
// From 5 on, each adds to the one before at a higher cost (docs/filter.md
// has what each gained in the benchmarks). Levels beyond the table's last
// run its last.
constexpr level_plan level_plans[] = {
    {1, {garrote_pass(trel_garrote_step)}},
    {2, {garrote_pass(trel_garrote_step), wiener_pass(trel_wiener_step)}},
    {3,
     {garrote_pass(trel_garrote_step), wiener_pass(trel_wiener_step),
      wiener_pass(trel_wiener_step)}},
    {3, {garrote_pass(trel_garrote_step), wiener_pass(trel_wiener_step), matched_pass(trel_group)}},
    // 5: the first two passes on finer grids, the garrote's blocks every 2 pixels;
    {3, {garrote_pass(2), wiener_pass(2), matched_pass(trel_group)}},
    // 6: the garrote's at every pixel;
    {3, {garrote_pass(1), wiener_pass(2), matched_pass(trel_group)}},
    // 7: the Wiener pass's too;
    {3, {garrote_pass(1), wiener_pass(1), matched_pass(trel_group)}},
    // 8: a second block-matching pass, with groups of 16, guided by the first's result;
    {4, {garrote_pass(1), wiener_pass(1), matched_pass(trel_group), matched_pass(trel_most_group)}},
    // 9: a third, between them, with groups of 8;
    {5,
     {garrote_pass(1), wiener_pass(1), matched_pass(trel_group), matched_pass(trel_group),
      matched_pass(trel_most_group)}},
    // 10: the first of the three with groups of 16.
    {5,
     {garrote_pass(1), wiener_pass(1), matched_pass(trel_most_group), matched_pass(trel_group),
      matched_pass(trel_most_group)}},
};
constexpr int planned_levels = static_cast<int>(sizeof level_plans / sizeof level_plans[0]);

// The plan of `levels` (1..max_levels).
constexpr const level_plan& plan_for(int levels) {
    return level_plans[(levels < planned_levels ? levels : planned_levels) - 1];
}
constexpr int passes(int levels) {
    return plan_for(levels).count;
}
// Whether pass `pass` (from 1) of `levels` matches blocks.
constexpr bool matches_blocks(int levels, int pass) {
    return plan_for(levels).pass[pass - 1].kind == pass_kind::matched;
}
// Whether any pass of `levels` does: its planes then need a guide.
constexpr bool matches_any(int levels) {
    for (int pass = 1; pass <= passes(levels); ++pass)
        if (matches_blocks(levels, pass)) return true;
    return false;
}

// Scratch planes for one size, kept between calls.
class cpu_filter {
public:
    // Runs the bands built for `set` (one runnable_instruction_sets() gives),
    // by default the fastest this processor has; the result is the same.
    explicit cpu_filter(instruction_set set = fastest_instruction_set()) : band_(bands_for(set)) {}

    // One plane of a call: filtered in place for noise of standard
    // deviation `threshold`, its blocks matched in `guide`, a plane of the
    // same size, or in the plane itself where that is null. `spectrum`: the
    // noise's power in each coefficient relative to threshold squared, 64
    // floats row by row as trel_noise_model holds them (spectrum_table
    // lays them out for the blocks); null: white noise.
    struct plane_job {
        float* plane;
        float threshold;
        const float* guide;
        const float* spectrum;
    };
    // The most planes one call takes: a colour picture's.
    static constexpr int most_planes = 3;

    // Filters the `count` (1..most_planes) planes of `jobs` on the threads
    // of `pool`, their passes side by side, a band of one plane's rows a
    // task (of all the planes' in the block-matching pass, where all match
    // in one guide: each row is matched once for them); arguments already
    // checked (levels 1..16, each threshold > 0 and
    // finite, width and height > 0, values within 0..255 or, for planes
    // that are not clamped, finite and of the same order; the planes apart,
    // each guide any plane of the same size, one of the jobs' among them:
    // the planes change only once every pass is done). The results are
    // clamped to 0..255 when `clamped`, and the same bit for bit whatever
    // the pool's size and whichever planes go together. Throws
    // std::bad_alloc before touching a plane when the scratch cannot be had,
    // holding none of it then.
    void run(worker_pool& pool, const plane_job* jobs, int count, int width, int height, int levels,
             bool clamped);
    // One plane, as above.
    void run(worker_pool& pool, float* plane, int width, int height, int levels, float threshold,
             bool clamped = true, const float* guide = nullptr, const float* spectrum = nullptr) {
        const plane_job job{plane, threshold, guide, spectrum};
        run(pool, &job, 1, width, height, levels, clamped);
    }

private:
    // Each plane's: the passes' estimates, the sums.
    struct plane_scratch {
        std::vector<float> estimates[2], change_sum, weight_sum;
    };

    void make_scratch(int count, std::size_t size, int levels, std::size_t row_scratch,
                      std::size_t halves);

    band_function band_;
    plane_scratch planes_[most_planes];
    std::vector<float> row_scratch_, match_halves_;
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
