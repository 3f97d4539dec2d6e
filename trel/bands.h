// SPDX-License-Identifier: MIT
// The CPU path's bands of rows, built once for each instruction set the
// processor may have and chosen at run time. Internal to libtrel.
//
// Every build gives the same result bit for bit: the block code's vectors
// are whole block rows (or pairs of them where there are vectors of
// sixteen), the same arithmetic lane by lane, and no multiply-add is fused
// (trel/CMakeLists.txt), so the choice is one of speed alone.
#pragma once

#include <vector>

namespace trel {

enum class instruction_set { portable, avx2, avx512 };

// A band of pass `number`, rows y_begin..y_end - 1 of the plane: its sums
// cleared, every row of blocks (or of groups, where it is `grouped`)
// that reaches into it added to them (those across a band's edge are made
// by both bands, each keeping its own rows), then `noisy` plus the mean
// change written to `out`, clamped to 0..255 where `clamped`; groups are
// matched in `guide`. A band reads the planes around it and writes only its
// own rows, so bands run side by side as long as `out` is neither `noisy`
// nor `estimate`; every pixel's sums are added up in one order, however the
// plane is cut into bands. `scratch` holds trel_row_scratch floats,
// `halves` trel_match_halves (or is null). Any thread.
using band_function = void (*)(const float* noisy, const float* guide, const float* estimate,
                               long width, long height, int number, bool grouped, float parameter,
                               long y_begin, long y_end, float* change_sum, float* weight_sum,
                               float* scratch, float* halves, float* out, bool clamped);

// Each build's bands, of that type; the x86 builds where the library is built
// for x86-64 (TREL_X86_BANDS).
#define TREL_DECLARE_BAND(set)                                                                  \
    namespace set {                                                                             \
    void band(const float* noisy, const float* guide, const float* estimate, long width,        \
              long height, int number, bool grouped, float parameter, long y_begin, long y_end, \
              float* change_sum, float* weight_sum, float* scratch, float* halves, float* out,  \
              bool clamped);                                                                    \
    }
TREL_DECLARE_BAND(portable)
#ifdef TREL_X86_BANDS
TREL_DECLARE_BAND(avx2)
TREL_DECLARE_BAND(avx512)
#endif

// The instruction sets this processor runs, the portable build first and
// the fastest last. Any thread.
std::vector<instruction_set> runnable_instruction_sets();

// The last of runnable_instruction_sets().
instruction_set fastest_instruction_set();

// The bands built for `set`, which must be one this processor runs.
band_function bands_for(instruction_set set);

// "portable", "avx2", "avx512".
const char* instruction_set_name(instruction_set set);

}  // namespace trel
