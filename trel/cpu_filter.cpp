#include "cpu_filter.h"

#include <algorithm>
#include <cstddef>

#include <omp.h>

namespace trel {

namespace {

// The block rows, compiled for AVX2 too and picked when the program loads,
// where the processor has it. The vectoriser works across a block's columns,
// so the wider vectors give the same bits.
#ifdef BRISEL_ONE_INSTRUCTION_SET
#define BLOCK_PASSES
#else
#define BLOCK_PASSES __attribute__((target_clones("avx2", "default")))
#endif

BLOCK_PASSES void block_row(const float* noisy, const float* estimate, long width, long height,
                            long row, long step, float parameter, float* change_sum,
                            float* weight_sum, float* scratch) {
    trel_block_row(noisy, estimate, width, height, row, step, parameter, change_sum, weight_sum,
                   scratch);
}

}  // namespace

void cpu_filter::run(float* plane, int width, int height, int levels, float threshold,
                     bool clamped) {
    const std::size_t size = static_cast<std::size_t>(width) * height;
    // Everything is had before the first write, so a shortage leaves the
    // plane as it was.
    change_sum_.resize(size);
    weight_sum_.resize(size);
    if (passes(levels) > 1) estimate_.resize(size);
    // A row of blocks' scratch for each thread, small enough to stay in its
    // core's cache.
    const std::size_t row_scratch = static_cast<std::size_t>(trel_row_scratch(width));
    row_scratch_.resize(row_scratch * static_cast<std::size_t>(omp_get_max_threads()));
    const float sigma2 = threshold * threshold;
    const float garrote2 = garrote_gain * garrote_gain * sigma2;
    float* const change_sum = change_sum_.data();
    float* const weight_sum = weight_sum_.data();
    const long count = static_cast<long>(size);

    // Each pass: the block rows phase by phase (rows of a phase share no
    // pixel) into sums cleared beforehand, then the mean change added to the
    // plane. Every
    // pixel's sums are added up in the same order whatever the thread count.
#pragma omp parallel
    {
        const int pass_count = passes(levels);
        const auto pass = [&](int number, const float* estimate, float parameter) {
            const long step = trel_pass_step(number);
            const long phases = trel_block_phases(step);
            const long block_rows = trel_block_count(height, step);
            float* const scratch =
                row_scratch_.data() + row_scratch * static_cast<std::size_t>(omp_get_thread_num());
            for (long phase = 0; phase < phases; ++phase) {
#pragma omp for schedule(dynamic, 1)
                for (long row = phase; row < block_rows; row += phases)
                    block_row(plane, estimate, width, height, row, step, parameter, change_sum,
                              weight_sum, scratch);
            }
        };
#pragma omp for schedule(static)
        for (long i = 0; i < count; ++i) change_sum[i] = weight_sum[i] = 0.0f;
        for (int number = 1; number <= pass_count; ++number) {
            pass(number, number == 1 ? nullptr : estimate_.data(), number == 1 ? garrote2 : sigma2);
            const bool last = number == pass_count;
            float* const out = last ? plane : estimate_.data();
            const bool clamp_now = clamped && last;
            // The sums are cleared for the next pass as they are read.
#pragma omp for schedule(static)
            for (long i = 0; i < count; ++i) {
                const float v = plane[i] + change_sum[i] / weight_sum[i];
                out[i] = clamp_now ? trel_clamp(v, 0.0f, 255.0f) : v;
                if (!last) change_sum[i] = weight_sum[i] = 0.0f;
            }
        }
    }
}

namespace {
constexpr float sqrt2 = 1.41421356f, sqrt3 = 1.73205081f, sqrt6 = 2.44948974f;
}

void to_opponent(const float* red, const float* green, const float* blue, float* const out[3],
                 std::size_t count) {
    float* const luminance = out[0];
    float* const red_blue = out[1];
    float* const green_magenta = out[2];
    const long n = static_cast<long>(count);
#pragma omp parallel for schedule(static)
    for (long i = 0; i < n; ++i) {
        const float r = red[i], g = green[i], b = blue[i];
        luminance[i] = (r + g + b) * (1.0f / sqrt3);
        red_blue[i] = (r - b) * (1.0f / sqrt2);
        green_magenta[i] = (r - 2.0f * g + b) * (1.0f / sqrt6);
    }
}

void from_opponent(const float* const in[3], float* red, float* green, float* blue,
                   std::size_t count) {
    const float* const luminance = in[0];
    const float* const red_blue = in[1];
    const float* const green_magenta = in[2];
    const long n = static_cast<long>(count);
#pragma omp parallel for schedule(static)
    for (long i = 0; i < n; ++i) {
        const float y = luminance[i] * (1.0f / sqrt3);
        const float u = red_blue[i] * (1.0f / sqrt2);
        const float v = green_magenta[i] * (1.0f / sqrt6);
        red[i] = trel_clamp(y + u + v, 0.0f, 255.0f);
        green[i] = trel_clamp(y - 2.0f * v, 0.0f, 255.0f);
        blue[i] = trel_clamp(y - u + v, 0.0f, 255.0f);
    }
}

}  // namespace trel
