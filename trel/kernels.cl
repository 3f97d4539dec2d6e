// SPDX-License-Identifier: MIT
// The filter on an OpenCL device. block_dct.h comes before this file in the
// program's source. The passes: clear_sums, then for each pass the blocks
// (or, in the block-matching pass, the groups) phase by phase, in either
// shape, and finish, which clears the sums again for the next.

// The spectrum's 64 floats, handed to a kernel as four vectors, into
// `table`.
#define TREL_TAKE_SPECTRUM(table)       \
    float table[trel_block_area];       \
    vstore16(spectrum0, 0, table);      \
    vstore16(spectrum1, 0, table + 16); \
    vstore16(spectrum2, 0, table + 32); \
    vstore16(spectrum3, 0, table + 48)

kernel void clear_sums(global float* change_sum, global float* weight_sum) {
    const size_t i = get_global_id(0);
    change_sum[i] = 0.0f;
    weight_sum[i] = 0.0f;
}

// CPU devices: a row of blocks at a time, as the CPU path runs them on
// each core; work-item i takes the phase's rows i, i + slots, ..., with
// trel_row_scratch floats of `scratch` its own. The Wiener pass where
// `wiener`, guided by `estimate`; otherwise the garrote.
kernel void block_rows(global const float* noisy, global const float* estimate, int wiener,
                       int width, int height, int step, int phase, float parameter,
                       float16 spectrum0, float16 spectrum1, float16 spectrum2, float16 spectrum3,
                       global float* change_sum, global float* weight_sum, global float* scratch) {
    TREL_TAKE_SPECTRUM(spectrum);
    const long slots = (long)get_global_size(0);
    const long phases = trel_block_phases(step);
    global float* const own = scratch + (long)get_global_id(0) * trel_row_scratch(width);
    for (long row = phase + (long)get_global_id(0) * phases; row < trel_block_count(height, step);
         row += slots * phases)
        trel_block_row(noisy, wiener ? estimate : 0, width, height, row, step, parameter, spectrum,
                       0, height, change_sum, weight_sum, own);
}

// Other devices (GPUs): a work-item a block of the phase (phase_x,
// phase_y), the blocks of a phase sharing no pixel.
kernel void blocks(global const float* noisy, global const float* estimate, int wiener, int width,
                   int height, int step, int phase_x, int phase_y, float parameter,
                   float16 spectrum0, float16 spectrum1, float16 spectrum2, float16 spectrum3,
                   global float* change_sum, global float* weight_sum) {
    TREL_TAKE_SPECTRUM(spectrum);
    const long column = phase_x + (long)get_global_id(0) * trel_block_phases(step);
    const long row = phase_y + (long)get_global_id(1) * trel_block_phases(step);
    if (column >= trel_block_count(width, step) || row >= trel_block_count(height, step)) return;
    trel_filter_block(noisy, wiener ? estimate : 0, width, height, trel_block_origin(column, step),
                      trel_block_origin(row, step), parameter, spectrum, change_sum, weight_sum);
}

// The block-matching pass on CPU devices: work-item i takes the phase's
// reference rows i, i + slots, ... of those phase, phase + phases, ...,
// with trel_row_scratch floats of `scratch` its own; groups of `size`.
kernel void group_rows(global const float* noisy, global const float* guide,
                       global const float* estimate, int width, int height, int phase, int size,
                       float sigma2, float16 spectrum0, float16 spectrum1, float16 spectrum2,
                       float16 spectrum3, global float* change_sum, global float* weight_sum,
                       global float* scratch) {
    TREL_TAKE_SPECTRUM(spectrum);
    const long slots = (long)get_global_size(0);
    global float* const own = scratch + (long)get_global_id(0) * trel_row_scratch(width);
    for (long row = phase + (long)get_global_id(0) * trel_group_phases;
         row < trel_block_count(height, trel_match_step); row += slots * trel_group_phases)
        trel_group_row(noisy, guide, estimate, width, height, row, size, sigma2, spectrum, 0,
                       height, change_sum, weight_sum, own, 0, 0);
}

// On other devices: a work-item a reference block of the phase (phase_x,
// phase_y), whose groups (of `size`) share no pixel.
kernel void groups(global const float* noisy, global const float* guide,
                   global const float* estimate, int width, int height, int phase_x, int phase_y,
                   int size, float sigma2, float16 spectrum0, float16 spectrum1, float16 spectrum2,
                   float16 spectrum3, global float* change_sum, global float* weight_sum) {
    TREL_TAKE_SPECTRUM(spectrum);
    const long column = phase_x + (long)get_global_id(0) * trel_group_phases;
    const long row = phase_y + (long)get_global_id(1) * trel_group_phases;
    if (column >= trel_block_count(width, trel_match_step) ||
        row >= trel_block_count(height, trel_match_step))
        return;
    long xs[trel_most_group], ys[trel_most_group];
    trel_match(guide, width, height, trel_block_origin(column, trel_match_step),
               trel_block_origin(row, trel_match_step), size, xs, ys);
    trel_filter_group(noisy, estimate, width, height, size, xs, ys, sigma2, spectrum, 0, height,
                      change_sum, weight_sum);
}

// The noisy plane plus the blocks' mean change, clamped to 0..255 where
// `clamped`; the sums cleared for another pass where `clear`.
kernel void finish(global const float* noisy, global float* change_sum, global float* weight_sum,
                   global float* out, int clamped, int clear) {
    const size_t i = get_global_id(0);
    const float v = noisy[i] + change_sum[i] / weight_sum[i];
    out[i] = clamped ? trel_clamp(v, 0.0f, 255.0f) : v;
    if (clear) {
        change_sum[i] = 0.0f;
        weight_sum[i] = 0.0f;
    }
}

// The temporal filter (block_dct.h): a work-item a reference block of
// picture `current` of the window `guides` (count planes one after the
// other), its group into `groups`.
kernel void temporal_match(global const float* guides, int width, int height, int count,
                           int current, float tau, global int* groups) {
    const long column = (long)get_global_id(0), row = (long)get_global_id(1);
    const long columns = trel_block_count(width, trel_match_step);
    if (column >= columns || row >= trel_block_count(height, trel_match_step)) return;
    const long plane_size = (long)width * height;
    const long x0 = trel_block_origin(column, trel_match_step);
    const long y0 = trel_block_origin(row, trel_match_step);
    trel_vec distances, offsets;
    trel_match_nearest(guides + current * plane_size, width, height, x0, y0, 1, &distances,
                       &offsets);
    trel_temporal_match(guides, plane_size, width, height, count, current, x0, y0, tau, &distances,
                        &offsets, groups + (row * columns + column) * trel_temporal_entries);
}

// A work-item a group of the phase (phase_x, phase_y), `phases` apart each
// way, whose groups share no pixel.
kernel void temporal_groups(global const float* noisy, global const float* estimates, int width,
                            int height, int current, int phases, int phase_x, int phase_y,
                            float sigma2, float16 spectrum0, float16 spectrum1, float16 spectrum2,
                            float16 spectrum3, global const int* groups, global float* change_sum,
                            global float* weight_sum) {
    TREL_TAKE_SPECTRUM(spectrum);
    const long column = phase_x + (long)get_global_id(0) * phases;
    const long row = phase_y + (long)get_global_id(1) * phases;
    const long columns = trel_block_count(width, trel_match_step);
    if (column >= columns || row >= trel_block_count(height, trel_match_step)) return;
    trel_temporal_filter_group(noisy, estimates, (long)width * height, width, height, current,
                               groups + (row * columns + column) * trel_temporal_entries, sigma2,
                               spectrum, change_sum, weight_sum);
}
