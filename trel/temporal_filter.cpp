// SPDX-License-Identifier: MIT
#include "temporal_filter.h"

#include <algorithm>
#include <cstddef>
#include <limits>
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

// The coarse motion: pictures made `coarse_scale` times smaller each way,
// tiles of trel_temporal_tile pixels, searched `coarse_search` coarse pixels
// each way around the estimate of the picture before.
constexpr long coarse_scale = 4;
constexpr long coarse_tile = trel_temporal_tile / coarse_scale;
constexpr long coarse_search = 8;

// Coarse row `y` of `plane`: the mean of each coarse_scale square, of the
// pixels of it that the plane holds.
TEMPORAL_PASSES void coarse_row(const float* plane, long width, long height, long y, long across,
                                float* out) {
    const long top = y * coarse_scale, bottom = std::min(top + coarse_scale, height);
    for (long x = 0; x < across; ++x) {
        const long left = x * coarse_scale, right = std::min(left + coarse_scale, width);
        float sum = 0.0f;
        for (long v = top; v < bottom; ++v)
            for (long u = left; u < right; ++u) sum += plane[v * width + u];
        out[x] = sum / static_cast<float>((bottom - top) * (right - left));
    }
}

// The mean squared difference between the tile at `left`, `top` (`across`
// by `down` coarse pixels) of `from` and the one `dx`, `dy` away in `to`,
// over the pixels whose counterpart lies within `to`; infinity where fewer
// than half do.
TEMPORAL_PASSES float tile_difference(const float* from, const float* to, long coarse_width,
                                      long coarse_height, long left, long top, long across,
                                      long down, long dx, long dy) {
    const long x_begin = std::max(left, -dx), x_end = std::min(left + across, coarse_width - dx);
    const long y_begin = std::max(top, -dy), y_end = std::min(top + down, coarse_height - dy);
    if (x_end <= x_begin || y_end <= y_begin) return std::numeric_limits<float>::infinity();
    const long kept = (x_end - x_begin) * (y_end - y_begin);
    if (2 * kept < across * down) return std::numeric_limits<float>::infinity();
    float sum = 0.0f;
    for (long y = y_begin; y < y_end; ++y) {
        const float* const a = from + y * coarse_width;
        const float* const b = to + (y + dy) * coarse_width + dx;
        for (long x = x_begin; x < x_end; ++x) sum += (a[x] - b[x]) * (a[x] - b[x]);
    }
    return sum / static_cast<float>(kept);
}

// Tile `tile` of `from` sought in `to` around the coarse displacement
// (`guess_x`, `guess_y`), the nearest in pixels into `found`. A place is
// taken over the guess only when it is nearer by half: where every place is
// about as far (a flat tile, or a cut), the guess stands, so that the blocks
// are not sent after a chance match.
TEMPORAL_PASSES void follow_tile(const float* from, const float* to, long coarse_width,
                                 long coarse_height, long tiles_x, long tile, long guess_x,
                                 long guess_y, int* found) {
    const long left = tile % tiles_x * coarse_tile, top = tile / tiles_x * coarse_tile;
    const long across = std::min(coarse_tile, coarse_width - left);
    const long down = std::min(coarse_tile, coarse_height - top);
    const long limit = trel_temporal_follow_limit / coarse_scale;
    const float guessed = tile_difference(from, to, coarse_width, coarse_height, left, top, across,
                                          down, guess_x, guess_y);
    float best = std::numeric_limits<float>::infinity();
    long best_x = guess_x, best_y = guess_y;
    for (long dy = std::max(guess_y - coarse_search, -limit);
         dy <= std::min(guess_y + coarse_search, limit); ++dy)
        for (long dx = std::max(guess_x - coarse_search, -limit);
             dx <= std::min(guess_x + coarse_search, limit); ++dx) {
            const float d = tile_difference(from, to, coarse_width, coarse_height, left, top,
                                            across, down, dx, dy);
            if (d < best) {
                best = d;
                best_x = dx;
                best_y = dy;
            }
        }
    if (!(best < 0.5f * guessed)) {
        best_x = guess_x;
        best_y = guess_y;
    }
    found[0] = static_cast<int>(best_x * coarse_scale);
    found[1] = static_cast<int>(best_y * coarse_scale);
}

// Reference row `row`: its own picture's nearest blocks, then the window's.
TEMPORAL_PASSES void match_row(const float* guides, const int* motion, long count, long current,
                               long width, long height, long row, float tau, float* scratch,
                               int* groups) {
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
                            trel_block_origin(k, trel_match_step), y0, tau, &distances, &at, motion,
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
    for (std::vector<float>* scratch : {&match_scratch_, &change_sum_, &weight_sum_, &coarse_})
        std::vector<float>().swap(*scratch);
    for (std::vector<int>* scratch : {&groups_, &motion_}) std::vector<int>().swap(*scratch);
}

void temporal_filter::estimate_motion(worker_pool& pool, const float* guides, long count,
                                      long current, long width, long height) {
    const long coarse_width = (width + coarse_scale - 1) / coarse_scale;
    const long coarse_height = (height + coarse_scale - 1) / coarse_scale;
    const long coarse_size = coarse_width * coarse_height;
    const long tiles_x = trel_temporal_tiles(width);
    const long tiles = tiles_x * trel_temporal_tiles(height);
    try {
        coarse_.resize(static_cast<std::size_t>(coarse_size * count));
        motion_.assign(static_cast<std::size_t>(2 * tiles * count), 0);
    } catch (const std::bad_alloc&) {
        release();
        throw;
    }
    pool.run(static_cast<std::size_t>(coarse_height * count), [&](std::size_t item, unsigned) {
        const long picture = static_cast<long>(item) / coarse_height;
        const long y = static_cast<long>(item) % coarse_height;
        coarse_row(guides + picture * width * height, width, height, y, coarse_width,
                   coarse_.data() + picture * coarse_size + y * coarse_width);
    });
    const float* const from = coarse_.data() + current * coarse_size;
    for (int side = -1; side <= 1; side += 2)
        for (long p = current + side; p >= 0 && p < count; p += side) {
            const int* const before = motion_.data() + 2 * tiles * (p - side);
            int* const here = motion_.data() + 2 * tiles * p;
            pool.run(static_cast<std::size_t>(tiles), [&](std::size_t tile, unsigned) {
                follow_tile(from, coarse_.data() + p * coarse_size, coarse_width, coarse_height,
                            tiles_x, static_cast<long>(tile), before[2 * tile] / coarse_scale,
                            before[2 * tile + 1] / coarse_scale, here + 2 * tile);
            });
        }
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
        match_row(guides, motion_.data(), count, current, width, height, static_cast<long>(row),
                  tau, match_scratch_.data() + row_scratch * thread, groups_.data());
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
