#include "cpu_filter.h"

#include <algorithm>
#include <cmath>

#include <omp.h>

namespace trel {

float noise_gain(int level) {
    static constexpr float measured[] = {0.8908f, 0.2007f, 0.0855f, 0.0412f, 0.0204f,
                                         0.0102f, 0.0051f, 0.0025f, 0.0013f, 0.00064f};
    if (level <= 10) return measured[level - 1];
    return measured[9] * std::ldexp(1.0f, 10 - level);  // halving with each further level
}

namespace {

// The passes, compiled for AVX2 too and picked when the program loads, where
// the processor has it. Their loops work pixel by pixel, so the wider
// vectors give the same bits.
#ifdef BRISEL_ONE_INSTRUCTION_SET
#define BAND_PASSES
#else
#define BAND_PASSES __attribute__((target_clones("avx2", "default")))
#endif

BAND_PASSES void band_level(const float* coarse, float* next, float* removed, const float* original,
                            float* out, float* scratch, long width, long height, long y0, long y1,
                            long step, float sigma2, int first, int last) {
    trel_band_level(coarse, next, removed, original, out, scratch, width, height, y0, y1, step,
                    sigma2, first, last);
}

BAND_PASSES void band_two_levels(const float* coarse, float* next, float* removed,
                                 const float* original, float* out, float* scratch, long width,
                                 long height, long y0, long y1, long step, float sigma2,
                                 float next_sigma2, int first, int last) {
    trel_band_two_levels(coarse, next, removed, original, out, scratch, width, height, y0, y1, step,
                         sigma2, next_sigma2, first, last);
}

}  // namespace

void cpu_filter::run(float* plane, int width, int height, int levels, float threshold) {
    const std::size_t size = static_cast<std::size_t>(width) * height;
    const int most_threads = omp_get_max_threads();
    const std::size_t scratch_per_band =
        static_cast<std::size_t>(trel_pair_scratch_rows(trel_widest_pair_step)) * width;
    // A pass that smooths the plane itself cannot also write its result
    // there: a neighbouring band may still read those rows.
    const bool one_pass = trel_pass_levels(1, levels) == levels;
    // Everything is had before the first write, so a shortage leaves the
    // plane as it was.
    coarse_a_.resize(size);
    if (levels > 1) coarse_b_.resize(size);
    removed_.resize(size);
    scratch_.resize(scratch_per_band * most_threads);

    // One band of rows a thread, the same bands at every pass, with a
    // barrier between passes: a band reads its neighbours' rows of the pass
    // before. A pass takes two levels where trel_widest_pair_step allows.
#pragma omp parallel num_threads(most_threads)
    {
        const int bands = omp_get_num_threads();
        const int band = omp_get_thread_num();
        const long band_rows = (height + bands - 1) / bands;
        const long y0 = std::min<long>(height, band * band_rows);
        const long y1 = std::min<long>(height, y0 + band_rows);
        float* scratch = scratch_.data() + scratch_per_band * band;
        float* out = one_pass ? coarse_a_.data() : plane;
        const float* coarse = plane;
        for (int level = 1; level <= levels;) {
            const long step = 1L << (level - 1);
            const int top = level + trel_pass_levels(level, levels) - 1;
            const bool pair = top > level;
            float* next = coarse == coarse_a_.data() ? coarse_b_.data() : coarse_a_.data();
            const float sigma = threshold * noise_gain(level);
            if (y0 < y1 && pair) {
                const float next_sigma = threshold * noise_gain(top);
                band_two_levels(coarse, next, removed_.data(), plane, out, scratch, width, height,
                                y0, y1, step, sigma * sigma, next_sigma * next_sigma, level == 1,
                                top == levels);
            } else if (y0 < y1) {
                band_level(coarse, next, removed_.data(), plane, out, scratch, width, height, y0,
                           y1, step, sigma * sigma, level == 1, level == levels);
            }
            coarse = next;
            level = top + 1;
#pragma omp barrier
        }
        if (one_pass && y0 < y1) {
            std::copy(out + y0 * width, out + y1 * width, plane + y0 * width);
        }
    }
}

}  // namespace trel
