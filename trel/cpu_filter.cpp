// SPDX-License-Identifier: MIT
#include "cpu_filter.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <vector>

namespace trel {

namespace {

// The bands, compiled for AVX2 too and picked when the program loads,
// where the processor has it. The vectoriser works across a block's columns,
// so the wider vectors give the same bits.
#ifdef BRISEL_ONE_INSTRUCTION_SET
#define BLOCK_PASSES
#else
#define BLOCK_PASSES __attribute__((target_clones("avx2", "default")))
#endif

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

// A band of pass `number`, rows y_begin..y_end - 1 of the plane: its sums
// cleared, every row of blocks (or of groups, where it is `grouped`)
// that reaches into it added to them (those across a band's edge are made
// by both bands, each keeping its own rows), then `noisy` plus the mean
// change written to `out`, clamped to 0..255 where `clamped`; groups are
// matched in `guide`. A band reads
// the planes around it and writes only its own rows, so bands run side by
// side as long as `out` is neither `noisy` nor `estimate`; every pixel's
// sums are added up in one order, however the plane is cut into bands.
BLOCK_PASSES void band(const float* noisy, const float* guide, const float* estimate, long width,
                       long height, int number, bool grouped, float parameter,
                       const float* spectrum, long y_begin, long y_end, float* change_sum,
                       float* weight_sum, float* scratch, float* halves, float* out, bool clamped) {
    std::fill(change_sum + y_begin * width, change_sum + y_end * width, 0.0f);
    std::fill(weight_sum + y_begin * width, weight_sum + y_end * width, 0.0f);
    if (grouped) {
        const long first = first_group_row(y_begin);
        for (long k = first; k < end_group_row(y_end, height); ++k)
            trel_group_row(noisy, guide, estimate, width, height, k, parameter, spectrum, y_begin,
                           y_end, change_sum, weight_sum, scratch, halves, k > first);
    } else {
        const long step = trel_pass_step(number);
        const long last = (y_end + trel_block - 1) / step;
        for (long k = y_begin / step; k < last; ++k)
            trel_block_row(noisy, estimate, width, height, k, step, parameter, spectrum, y_begin,
                           y_end, change_sum, weight_sum, scratch);
    }
    for (long i = y_begin * width; i < y_end * width; ++i) {
        const float v = noisy[i] + change_sum[i] / weight_sum[i];
        out[i] = clamped ? trel_clamp(v, 0.0f, 255.0f) : v;
    }
}

}  // namespace

// Everything is had before the first write, so a shortage leaves the plane
// as it was; and lets go of what was had, for the rest of the program. Pass
// p writes estimates_[(p - 1) % 2] while it reads the other, and the plane,
// around each band.
void cpu_filter::make_scratch(std::size_t size, int levels, std::size_t row_scratch,
                              std::size_t halves) {
    try {
        change_sum_.resize(size);
        weight_sum_.resize(size);
        estimates_[0].resize(size);
        if (passes(levels) > 1) estimates_[1].resize(size);
        row_scratch_.resize(row_scratch);
        match_halves_.resize(halves);
    } catch (const std::bad_alloc&) {
        for (std::vector<float>* scratch : {&change_sum_, &weight_sum_, &estimates_[0],
                                            &estimates_[1], &row_scratch_, &match_halves_})
            std::vector<float>().swap(*scratch);
        throw;
    }
}

void cpu_filter::run(worker_pool& pool, float* plane, int width, int height, int levels,
                     float threshold, bool clamped, const float* guide, const float* spectrum) {
    const std::size_t size = static_cast<std::size_t>(width) * height;
    const int pass_count = passes(levels);
    const unsigned threads = pool.size();
    const std::size_t row_scratch = static_cast<std::size_t>(trel_row_scratch(width));
    // Each thread's column half-sums for matching down its band's rows.
    const std::size_t halves =
        matches_blocks(levels, 3) ? static_cast<std::size_t>(trel_match_halves(width)) : 0;
    make_scratch(size, levels, row_scratch * threads, halves * threads);
    const float sigma2 = trel_noise_variance(threshold);
    const float garrote2 = garrote_gain * garrote_gain * sigma2;
    // A band a thread, at least 16 rows high: the rows of blocks across a
    // band's edges are made twice, once for each side.
    const long band_rows =
        std::max<long>(16, (height + static_cast<long>(threads) - 1) / static_cast<long>(threads));
    const long bands = (height + band_rows - 1) / band_rows;
    const float* const result = estimates_[(pass_count - 1) % 2].data();
    float table[trel_block_area];
    spectrum_table(spectrum, table);

    // The passes one after the other, each a band a task; only the passes
    // wait for each other.
    for (int number = 1; number <= pass_count; ++number) {
        const float* const estimate = number == 1 ? nullptr : estimates_[number % 2].data();
        float* const out = estimates_[(number - 1) % 2].data();
        const bool last = number == pass_count;
        pool.run(static_cast<std::size_t>(bands), [&](std::size_t b, unsigned thread) {
            const long first = static_cast<long>(b) * band_rows;
            band(plane, guide ? guide : plane, estimate, width, height, number,
                 matches_blocks(levels, number), number == 1 ? garrote2 : sigma2, table, first,
                 std::min<long>(height, first + band_rows), change_sum_.data(), weight_sum_.data(),
                 row_scratch_.data() + row_scratch * thread,
                 halves ? match_halves_.data() + halves * thread : nullptr, out, clamped && last);
        });
    }
    pool.run_ranges(size, copy_grain, [&](std::size_t begin, std::size_t end, unsigned) {
        std::copy(result + begin, result + end, plane + begin);
    });
}

void spectrum_table(const float* spectrum, float table[trel_block_area]) {
    // Row r of a transformed block holds horizontal frequency r, its lanes
    // the vertical frequencies.
    for (int u = 0; u < trel_block; ++u)
        for (int v = 0; v < trel_block; ++v)
            table[u * trel_block + v] = spectrum && (u || v) ? spectrum[v * trel_block + u] : 1.0f;
}

namespace {
constexpr float sqrt2 = 1.41421356f, sqrt3 = 1.73205081f, sqrt6 = 2.44948974f;
}

bool within_grey_levels(worker_pool& pool, const float* values, std::size_t count) {
    std::atomic<bool> outside{false};
    pool.run_ranges(count, copy_grain, [&](std::size_t begin, std::size_t end, unsigned) {
        // Counted rather than and-ed, which the vectoriser does not take.
        std::size_t out_of_range = 0;
        for (std::size_t i = begin; i < end; ++i)
            out_of_range += !((values[i] >= 0.0f) & (values[i] <= 255.0f));
        if (out_of_range) outside.store(true, std::memory_order_relaxed);
    });
    return !outside.load(std::memory_order_relaxed);
}

void take_grey_levels(worker_pool& pool, const float* values, std::size_t stride, std::size_t width,
                      std::size_t rows, float* out) {
    const std::size_t rows_a_task = std::max<std::size_t>(1, copy_grain / width);
    pool.run_ranges(rows, rows_a_task, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t y = begin; y < end; ++y)
            for (std::size_t x = 0; x < width; ++x)
                out[y * width + x] = trel_clamp(values[y * stride + x], 0.0f, 255.0f);
    });
}

void to_opponent(worker_pool& pool, const float* red, const float* green, const float* blue,
                 float* const out[3], std::size_t count) {
    float* const luminance = out[0];
    float* const red_blue = out[1];
    float* const green_magenta = out[2];
    pool.run_ranges(count, copy_grain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) {
            const float r = trel_clamp(red[i], 0.0f, 255.0f);
            const float g = trel_clamp(green[i], 0.0f, 255.0f);
            const float b = trel_clamp(blue[i], 0.0f, 255.0f);
            luminance[i] = (r + g + b) * (1.0f / sqrt3);
            red_blue[i] = (r - b) * (1.0f / sqrt2);
            green_magenta[i] = (r - 2.0f * g + b) * (1.0f / sqrt6);
        }
    });
}

void from_opponent(worker_pool& pool, const float* const in[3], float* red, float* green,
                   float* blue, std::size_t count) {
    const float* const luminance = in[0];
    const float* const red_blue = in[1];
    const float* const green_magenta = in[2];
    pool.run_ranges(count, copy_grain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) {
            const float y = luminance[i] * (1.0f / sqrt3);
            const float u = red_blue[i] * (1.0f / sqrt2);
            const float v = green_magenta[i] * (1.0f / sqrt6);
            red[i] = trel_clamp(y + u + v, 0.0f, 255.0f);
            green[i] = trel_clamp(y - 2.0f * v, 0.0f, 255.0f);
            blue[i] = trel_clamp(y - u + v, 0.0f, 255.0f);
        }
    });
}

}  // namespace trel
