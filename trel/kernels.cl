// SPDX-License-Identifier: MIT
// The filter on an OpenCL device. block_dct.h comes before this file in the
// program's source. The passes: clear_sums, then for each pass the blocks
// (or, in the block-matching pass, the matching and then the groups) phase
// by phase, in either shape, and finish, which clears the sums again for the
// next.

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

// The block-matching pass matches apart from its filtering, so that the
// planes of a colour picture matched in one guide, and the matched passes of
// a call, share the matching: each reference block's `listed` offsets
// (trel_group or trel_most_group, the largest group of the call's passes;
// numbered as trel_match_row numbers them), nearest first, at
// lists + listed * (row * columns + column). A pass of smaller groups takes
// the first of each reference's, which a matching of fewer lists would have
// found. Matching writes no sums, so it needs no phases.
//
// On CPU devices work-item i matches the reference rows i * rows_each to
// (i + 1) * rows_each - 1, each row's top halves taken from the row before
// it, with trel_row_scratch floats of `scratch` and trel_match_halves floats
// of `halves` its own.
kernel void match_rows(global const float* guide, int width, int height, int rows_each, int listed,
                       global float* lists, global float* scratch, global float* halves) {
    const long id = (long)get_global_id(0);
    const long columns = trel_block_count(width, trel_match_step);
    const long rows = trel_block_count(height, trel_match_step);
    global float* const own = scratch + id * trel_row_scratch(width);
    global float* const own_halves = halves + id * trel_match_halves(width);
    const long first = id * rows_each;
    for (long row = first; row < first + rows_each && row < rows; ++row) {
        global const float* const found = trel_match_row(guide, width, height, row, own, own_halves,
                                                         row > first, listed / trel_group);
        global float* const to = lists + row * columns * listed;
        for (long i = 0; i < columns * listed; ++i) to[i] = found[i];
    }
}

// On other devices (GPUs): a work-item a reference block, in work-groups of
// a tile of references whose candidates' pixels, mirrored where outside the
// plane, are read once into `tile`, `across` x `down` floats (the host
// sizes it for the work-group): the distances then read local memory alone.
// The candidates are met in trel_match_nearest's order, so the lists are
// its.
kernel void match(global const float* guide, int width, int height, int listed, global float* lists,
                  local float* tile, int across, int down) {
    const long tile_x = (long)get_local_size(0), tile_y = (long)get_local_size(1);
    const long first_column = (long)get_group_id(0) * tile_x;
    const long first_row = (long)get_group_id(1) * tile_y;
    const long left = trel_block_origin(first_column, trel_match_step) - trel_match_radius;
    const long top = trel_block_origin(first_row, trel_match_step) - trel_match_radius;
    for (long i = (long)(get_local_id(1) * get_local_size(0) + get_local_id(0)); i < across * down;
         i += tile_x * tile_y) {
        const long y = trel_mirror(top + i / across, height);
        tile[i] = guide[y * width + trel_mirror(left + i % across, width)];
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    const long column = first_column + (long)get_local_id(0);
    const long row = first_row + (long)get_local_id(1);
    const long columns = trel_block_count(width, trel_match_step);
    if (column >= columns || row >= trel_block_count(height, trel_match_step)) return;
    local const float* const at =
        tile + ((long)get_local_id(1) * trel_match_step + trel_match_radius) * across +
        (long)get_local_id(0) * trel_match_step + trel_match_radius;
    trel_vec reference[trel_block], candidate[trel_block];
    trel_vec distances[trel_most_lists], offsets[trel_most_lists];
    const int kept = listed / trel_group;
    TREL_UNROLL
    for (int r = 0; r < trel_block; ++r) reference[r] = vload8(0, at + r * across);
    trel_start_lists(distances, offsets, kept);
    for (int offset = 0; offset < trel_offsets; ++offset) {
        if (offset == trel_centre_offset) continue;
        local const float* const from =
            at + trel_offset_dy(offset) * across + trel_offset_dx(offset);
        TREL_UNROLL
        for (int r = 0; r < trel_block; ++r) candidate[r] = vload8(0, from + r * across);
        trel_keep_nearest_lists(distances, offsets, kept, trel_block_distance(reference, candidate),
                                (float)offset);
    }
    for (int i = 0; i < kept; ++i)
        vstore8(offsets[i], 0, lists + (row * columns + column) * listed + trel_group * i);
}

// The groups of `size` blocks of `lists` (`listed` a reference), filtered on
// CPU devices: work-item i takes the phase's reference rows i, i + slots, ...
// of those phase, phase + phases, ....
kernel void group_rows(global const float* noisy, global const float* estimate,
                       global const float* lists, int width, int height, int phase, int size,
                       int listed, float sigma2, float16 spectrum0, float16 spectrum1,
                       float16 spectrum2, float16 spectrum3, global float* change_sum,
                       global float* weight_sum) {
    TREL_TAKE_SPECTRUM(spectrum);
    const long slots = (long)get_global_size(0);
    const long columns = trel_block_count(width, trel_match_step);
    for (long row = phase + (long)get_global_id(0) * trel_group_phases;
         row < trel_block_count(height, trel_match_step); row += slots * trel_group_phases)
        trel_filter_row_groups(noisy, estimate, width, height, row, size, listed,
                               lists + row * columns * listed, sigma2, spectrum, 0, height,
                               change_sum, weight_sum);
}

// On other devices: a work-item a reference block of the phase (phase_x,
// phase_y), whose groups (of `size`, from `lists` as for group_rows) share
// no pixel.
kernel void groups(global const float* noisy, global const float* estimate,
                   global const float* lists, int width, int height, int phase_x, int phase_y,
                   int size, int listed, float sigma2, float16 spectrum0, float16 spectrum1,
                   float16 spectrum2, float16 spectrum3, global float* change_sum,
                   global float* weight_sum) {
    TREL_TAKE_SPECTRUM(spectrum);
    const long column = phase_x + (long)get_global_id(0) * trel_group_phases;
    const long row = phase_y + (long)get_global_id(1) * trel_group_phases;
    const long columns = trel_block_count(width, trel_match_step);
    if (column >= columns || row >= trel_block_count(height, trel_match_step)) return;
    const long x0 = trel_block_origin(column, trel_match_step);
    const long y0 = trel_block_origin(row, trel_match_step);
    global const float* const found = lists + (row * columns + column) * listed;
    long xs[trel_most_group], ys[trel_most_group];
    for (int j = 0; j < size; ++j) {
        xs[j] = x0 + trel_offset_dx((long)found[j]);
        ys[j] = y0 + trel_offset_dy((long)found[j]);
    }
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
// other), following the window's `motion`, its group into `groups`.
kernel void temporal_match(global const float* guides, int width, int height, int count,
                           int current, float tau, global const int* motion, global int* groups) {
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
                        &offsets, motion,
                        groups + (row * columns + column) * trel_temporal_entries);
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
