#include "cpu_filter.h"

#include <algorithm>
#include <cmath>

namespace trel {

namespace {

// Rows and columns are filtered with taps `step` apart; the loops over the
// interior carry no index arithmetic so that the compiler vectorises them.
// Each function does one row and is called from inside a parallel loop.

void smooth_row(const float* in, float* out, int width, int y, long step) {
    const float* row = in + static_cast<std::size_t>(y) * width;
    float* o = out + static_cast<std::size_t>(y) * width;
    const auto tap = [&](long x) { return row[mirror(x, width)]; };
    const long inner_begin = std::min<long>(2 * step, width);
    const long inner_end = std::max<long>(inner_begin, width - 2 * step);
    const auto border = [&](long x) {
        o[x] = ((tap(x - 2 * step) + tap(x + 2 * step)) + 4.0f * (tap(x - step) + tap(x + step)) +
                6.0f * row[x]) * (1.0f / 16.0f);
    };
    for (long x = 0; x < inner_begin; ++x) border(x);
    for (long x = inner_begin; x < inner_end; ++x) {
        o[x] = ((row[x - 2 * step] + row[x + 2 * step]) + 4.0f * (row[x - step] + row[x + step]) +
                6.0f * row[x]) * (1.0f / 16.0f);
    }
    for (long x = inner_end; x < width; ++x) border(x);
}

// Row y of the next coarser plane from the row-smoothed plane, then the
// detail d = coarse - next of that row and the sums of d^2 over 2r + 1
// samples along it.
void smooth_column_and_detail(const float* rows, const float* coarse, float* next, float* detail,
                              float* square, float* row_sums, int width, int height, int y,
                              long step, int r) {
    const auto row = [&](long i) { return rows + static_cast<std::size_t>(mirror(i, height)) * width; };
    const float* a = row(y - 2 * step);
    const float* b = row(y - step);
    const float* c = row(y);
    const float* d = row(y + step);
    const float* e = row(y + 2 * step);
    const std::size_t offset = static_cast<std::size_t>(y) * width;
    float* n = next + offset;
    float* dt = detail + offset;
    float* sq = square + offset;
    const float* co = coarse + offset;
    for (int x = 0; x < width; ++x) {
        n[x] = ((a[x] + e[x]) + 4.0f * (b[x] + d[x]) + 6.0f * c[x]) * (1.0f / 16.0f);
        dt[x] = co[x] - n[x];
        sq[x] = dt[x] * dt[x];
    }
    float* o = row_sums + offset;
    for (long x = 0; x < width; ++x) {
        float sum = 0.0f;
        if (x >= r && x + r < width) {
            for (int k = -r; k <= r; ++k) sum += sq[x + k];
        } else {
            for (int k = -r; k <= r; ++k) sum += sq[mirror(x + k, width)];
        }
        o[x] = sum;
    }
}

// The local variance at row y from the row sums of 2r + 1 rows, its
// BayesShrink threshold, and the clamped detail added to what is removed.
void shrink_row(const float* row_sums, const float* detail, float* removed, float* column_sum,
                int width, int height, int y, int r, float sigma2, float inverse_window) {
    std::fill(column_sum, column_sum + width, 0.0f);
    for (int k = -r; k <= r; ++k) {
        const float* sums = row_sums + static_cast<std::size_t>(mirror(y + k, height)) * width;
        for (int x = 0; x < width; ++x) column_sum[x] += sums[x];
    }
    const std::size_t offset = static_cast<std::size_t>(y) * width;
    const float* dt = detail + offset;
    float* rm = removed + offset;
    for (int x = 0; x < width; ++x) {
        const float signal = std::max(column_sum[x] * inverse_window - sigma2, variance_floor);
        const float t = sigma2 / std::sqrt(signal);
        rm[x] += std::clamp(dt[x], -t, t);
    }
}

}  // namespace

float noise_gain(int level) {
    static constexpr float measured[] = {0.8908f, 0.2007f, 0.0855f, 0.0412f, 0.0204f,
                                         0.0102f, 0.0051f, 0.0025f, 0.0013f, 0.00064f};
    if (level <= 10) return measured[level - 1];
    return measured[9] * std::ldexp(1.0f, 10 - level);  // halving with each further level
}

void cpu_filter::run(float* plane, int width, int height, int levels, float threshold) {
    const std::size_t size = static_cast<std::size_t>(width) * height;
    for (auto* buffer : {&previous_, &next_, &scratch_, &detail_, &square_, &variance_, &removed_}) {
        buffer->resize(size);
    }
    std::fill(removed_.begin(), removed_.end(), 0.0f);
    const float inverse_window =
        1.0f / static_cast<float>((2 * variance_radius + 1) * (2 * variance_radius + 1));

    // One team of threads for the whole call; each level is three passes
    // over the rows with a barrier between them, since each reads rows of
    // the one before from its neighbours' bands.
    const float* coarse = plane;
#pragma omp parallel
    {
        std::vector<float> column_sum(static_cast<std::size_t>(width));
        for (int level = 1; level <= levels; ++level) {
            const long step = 1L << (level - 1);
            const float sigma = threshold * noise_gain(level);
#pragma omp for schedule(static)
            for (int y = 0; y < height; ++y) smooth_row(coarse, scratch_.data(), width, y, step);
#pragma omp for schedule(static)
            for (int y = 0; y < height; ++y) {
                smooth_column_and_detail(scratch_.data(), coarse, next_.data(), detail_.data(),
                                         square_.data(), variance_.data(), width, height, y, step,
                                         variance_radius);
            }
#pragma omp for schedule(static)
            for (int y = 0; y < height; ++y) {
                shrink_row(variance_.data(), detail_.data(), removed_.data(), column_sum.data(),
                           width, height, y, variance_radius, sigma * sigma, inverse_window);
            }
#pragma omp single
            {
                previous_.swap(next_);
                coarse = previous_.data();
            }
        }
#pragma omp for schedule(static)
        for (int y = 0; y < height; ++y) {
            float* row = plane + static_cast<std::size_t>(y) * width;
            const float* rm = removed_.data() + static_cast<std::size_t>(y) * width;
            for (int x = 0; x < width; ++x) row[x] = std::clamp(row[x] - rm[x], 0.0f, 255.0f);
        }
    }
}

}  // namespace trel
