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

// One plane's part in a band: the noisy plane, the estimate the pass before
// made (null for the first pass), the pass's parameter (the garrote's
// threshold squared, or the noise's variance), the noise's spectrum
// (trel_block_area floats as block_dct.h's gains take them, all 1 for white
// noise), its sums and where its result goes.
struct band_plane {
    const float* noisy;
    const float* estimate;
    float parameter;
    const float* spectrum;
    float* change_sum;
    float* weight_sum;
    float* out;
};

// A band of a pass whose blocks lie `step` pixels apart (a garrote or Wiener
// pass; the matching grid's own where `group`, the blocks a group of the
// matching pass, is not 0), rows y_begin..y_end - 1 of each of the `count`
// planes: its sums cleared, every row of blocks (or of groups, where `group`
// is not 0) that reaches into it added to them (those
// across a band's edge are made by both bands, each keeping its own rows),
// then `noisy` plus the mean change written to `out`, clamped to 0..255 where
// `clamped`. Groups are matched in `guide`, once a row for all the planes. A
// band reads the planes around it and writes only its own rows, so bands run
// side by side as long as no `out` is a `noisy` or an `estimate`; every
// pixel's sums are added up in one order, however the plane is cut into bands
// and whichever planes go together. `scratch` holds trel_row_scratch floats,
// `halves` trel_match_halves (or is null). Any thread.
using band_function = void (*)(const band_plane* planes, int count, const float* guide, long width,
                               long height, long step, int group, long y_begin, long y_end,
                               float* scratch, float* halves, bool clamped);

// Each build's bands, of that type; the x86 builds where the library is built
// for x86-64 (TREL_X86_BANDS).
#define TREL_DECLARE_BAND(set)                                                                  \
    namespace set {                                                                             \
    void band(const band_plane* planes, int count, const float* guide, long width, long height, \
              long step, int group, long y_begin, long y_end, float* scratch, float* halves,    \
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
