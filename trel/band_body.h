// SPDX-License-Identifier: MIT
// The body of the CPU path's bands (bands.h), included once by each file
// that builds it for an instruction set, with TREL_BANDS_NAMESPACE naming
// the namespace it goes in. No include guard, for that reason.

#include <algorithm>
#include <type_traits>

#include "bands.h"
#include "block_dct.h"

namespace trel {
namespace TREL_BANDS_NAMESPACE {

namespace {

// The rows of the reference grid whose groups reach into rows
// y_begin..y_end - 1: a group spans trel_match_radius rows above its
// reference block and as many below it.
long first_group_row(long y_begin) {
    const long above = y_begin - trel_match_radius - (trel_block - trel_match_step);
    return above < 0 ? 0 : above / trel_match_step + 1;
}

long end_group_row(long y_end, long height) {
    return std::min((y_end + trel_match_radius + trel_block - 1) / trel_match_step,
                    trel_block_count(height, trel_match_step));
}

}  // namespace

// The sums' rows are cleared just before the first blocks reach them and
// finished just after the last have, so that each stays in the cache from
// the one to the other.
void band(const band_plane* planes, int count, const float* guide, long width, long height,
          long step, int group, long y_begin, long y_end, float* scratch, float* halves,
          bool clamped) {
    long cleared = y_begin, finished = y_begin;
    const auto clear_until = [&](long y) {
        y = std::min(y, y_end);
        if (y <= cleared) return;
        for (int p = 0; p < count; ++p) {
            std::fill(planes[p].change_sum + cleared * width, planes[p].change_sum + y * width,
                      0.0f);
            std::fill(planes[p].weight_sum + cleared * width, planes[p].weight_sum + y * width,
                      0.0f);
        }
        cleared = y;
    };
    const auto finish_until = [&](long y) {
        y = std::min(y, y_end);
        for (int p = 0; p < count; ++p) {
            const band_plane& b = planes[p];
            for (long i = finished * width; i < y * width; ++i) {
                const float v = b.noisy[i] + b.change_sum[i] / b.weight_sum[i];
                b.out[i] = clamped ? trel_clamp(v, 0.0f, 255.0f) : v;
            }
        }
        finished = std::max(finished, y);
    };
    const auto match_and_filter = [&](auto size, long k, bool follows) {
        const float* const offsets =
            trel_match_row(guide, width, height, k, scratch, halves, follows, size / trel_group);
        for (int p = 0; p < count; ++p)
            trel_filter_row_groups(planes[p].noisy, planes[p].estimate, width, height, k, size,
                                   size, offsets, planes[p].parameter, planes[p].spectrum, y_begin,
                                   y_end, planes[p].change_sum, planes[p].weight_sum);
    };
    if (group) {
        // Row k's groups reach trel_match_radius rows above and below its blocks.
        const long first = first_group_row(y_begin);
        for (long k = first; k < end_group_row(y_end, height); ++k) {
            const long y0 = trel_block_origin(k, trel_match_step);
            clear_until(y0 + trel_block + trel_match_radius);
            // Each group size a constant of its own, so that its matching
            // and shrinkage are unrolled for it.
            if (group == trel_most_group)
                match_and_filter(std::integral_constant<int, trel_most_group>{}, k, k > first);
            else
                match_and_filter(std::integral_constant<int, trel_group>{}, k, k > first);
            finish_until(trel_block_origin(k + 1, trel_match_step) - trel_match_radius);
        }
    } else {
        const long last = (y_end + trel_block - 1) / step;
        for (long k = y_begin / step; k < last; ++k) {
            clear_until(trel_block_origin(k, step) + trel_block);
            for (int p = 0; p < count; ++p)
                trel_block_row(planes[p].noisy, planes[p].estimate, width, height, k, step,
                               planes[p].parameter, planes[p].spectrum, y_begin, y_end,
                               planes[p].change_sum, planes[p].weight_sum, scratch);
            finish_until(trel_block_origin(k + 1, step));
        }
    }
    clear_until(y_end);
    finish_until(y_end);
}

}  // namespace TREL_BANDS_NAMESPACE
}  // namespace trel
