// SPDX-License-Identifier: MIT
// The body of the CPU path's bands (bands.h), included once by each file
// that builds it for an instruction set, with TREL_BANDS_NAMESPACE naming
// the namespace it goes in. No include guard, for that reason.

#include <algorithm>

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

void band(const float* noisy, const float* guide, const float* estimate, long width, long height,
          int number, bool grouped, float parameter, long y_begin, long y_end, float* change_sum,
          float* weight_sum, float* scratch, float* halves, float* out, bool clamped) {
    std::fill(change_sum + y_begin * width, change_sum + y_end * width, 0.0f);
    std::fill(weight_sum + y_begin * width, weight_sum + y_end * width, 0.0f);
    if (grouped) {
        const long first = first_group_row(y_begin);
        for (long k = first; k < end_group_row(y_end, height); ++k)
            trel_group_row(noisy, guide, estimate, width, height, k, parameter, y_begin, y_end,
                           change_sum, weight_sum, scratch, halves, k > first);
    } else {
        const long step = trel_pass_step(number);
        const long last = (y_end + trel_block - 1) / step;
        for (long k = y_begin / step; k < last; ++k)
            trel_block_row(noisy, estimate, width, height, k, step, parameter, y_begin, y_end,
                           change_sum, weight_sum, scratch);
    }
    for (long i = y_begin * width; i < y_end * width; ++i) {
        const float v = noisy[i] + change_sum[i] / weight_sum[i];
        out[i] = clamped ? trel_clamp(v, 0.0f, 255.0f) : v;
    }
}

}  // namespace TREL_BANDS_NAMESPACE
}  // namespace trel
