// SPDX-License-Identifier: MIT
#include "temporal_filter.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#include "block_dct.h"
#include "cpu_filter.h"

namespace trel {

namespace {

// Compiled for AVX2 too, as the spatial passes are (cpu_filter.cpp).
#ifdef BRISEL_ONE_INSTRUCTION_SET
#define TEMPORAL_PASSES
#else
#define TEMPORAL_PASSES __attribute__((target_clones("avx2", "default")))
#endif

// Reference row `row`: its own picture's nearest blocks, then the window's.
TEMPORAL_PASSES void match_row(const float* guides, long count, long current, long width,
                               long height, long row, float tau, float* scratch, int* groups) {
    const long plane_size = width * height;
    const float* const offsets =
        trel_match_row(guides + current * plane_size, width, height, row, scratch, nullptr, 0, 1);
    const float* const nearest = offsets - trel_group * trel_match_references(width);
    const long columns = trel_block_count(width, trel_match_step);
    const long y0 = trel_block_origin(row, trel_match_step);
    for (long k = 0; k < columns; ++k) {
        const trel_vec distances = TREL_LOAD(nearest + trel_group * k);
        const trel_vec at = TREL_LOAD(offsets + trel_group * k);
        trel_temporal_match(guides, plane_size, width, height, count, current,
                            trel_block_origin(k, trel_match_step), y0, tau, &distances, &at,
                            groups + (row * columns + k) * trel_temporal_entries);
    }
}

// The groups of reference row `row`.
TEMPORAL_PASSES void filter_row(const float* noisy, const float* estimates, long width, long height,
                                long current, long row, const int* groups, float sigma2,
                                const float* spectrum, float* change_sum, float* weight_sum) {
    const long columns = trel_block_count(width, trel_match_step);
    for (long k = 0; k < columns; ++k)
        trel_temporal_filter_group(noisy, estimates, width * height, width, height, current,
                                   groups + (row * columns + k) * trel_temporal_entries, sigma2,
                                   spectrum, change_sum, weight_sum);
}

}  // namespace

void temporal_filter::release() {
    for (std::vector<float>* scratch : {&match_scratch_, &change_sum_, &weight_sum_})
        std::vector<float>().swap(*scratch);
    std::vector<int>().swap(groups_);
}

void temporal_filter::match(worker_pool& pool, const float* guides, long count, long current,
                            long width, long height, float threshold) {
    const long rows = trel_block_count(height, trel_match_step);
    const long columns = trel_block_count(width, trel_match_step);
    const std::size_t row_scratch = static_cast<std::size_t>(trel_match_scratch(width));
    try {
        groups_.resize(static_cast<std::size_t>(rows * columns * trel_temporal_entries));
        match_scratch_.resize(row_scratch * pool.size());
    } catch (const std::bad_alloc&) {
        release();
        throw;
    }
    const float tau = trel_temporal_tau(trel_noise_variance(threshold));
    // Each row's groups lie in their own part of groups_.
    pool.run(static_cast<std::size_t>(rows), [&](std::size_t row, unsigned thread) {
        match_row(guides, count, current, width, height, static_cast<long>(row), tau,
                  match_scratch_.data() + row_scratch * thread, groups_.data());
    });
}

void temporal_filter::filter(worker_pool& pool, const float* window, const float* estimates,
                             long current, long width, long height, long radius, float threshold,
                             const float* spectrum, bool clamped, float* out) {
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    try {
        change_sum_.resize(size);
        weight_sum_.resize(size);
    } catch (const std::bad_alloc&) {
        release();
        throw;
    }
    const float sigma2 = trel_noise_variance(threshold);
    float table[trel_block_area];
    spectrum_table(spectrum, table);
    const long rows = trel_block_count(height, trel_match_step);
    const long phases = trel_temporal_phases(radius);
    pool.run_ranges(size, copy_grain, [&](std::size_t begin, std::size_t end, unsigned) {
        std::fill(change_sum_.data() + begin, change_sum_.data() + end, 0.0f);
        std::fill(weight_sum_.data() + begin, weight_sum_.data() + end, 0.0f);
    });
    // Rows of one phase touch no common row; the phases run one after the
    // other, so that every pixel's sums are added in one order.
    for (long phase = 0; phase < phases; ++phase) {
        const long in_phase = std::max<long>(0, (rows - phase + phases - 1) / phases);
        pool.run(static_cast<std::size_t>(in_phase), [&](std::size_t item, unsigned) {
            filter_row(window, estimates, width, height, current,
                       phase + static_cast<long>(item) * phases, groups_.data(), sigma2, table,
                       change_sum_.data(), weight_sum_.data());
        });
    }
    const float* const noisy = window + current * static_cast<long>(size);
    pool.run_ranges(size, copy_grain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) {
            const float v = noisy[i] + change_sum_[i] / weight_sum_[i];
            out[i] = clamped ? trel_clamp(v, 0.0f, 255.0f) : v;
        }
    });
}

}  // namespace trel
