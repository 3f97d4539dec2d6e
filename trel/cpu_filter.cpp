#include "cpu_filter.h"

#include <algorithm>
#include <cmath>

namespace trel {

namespace {

// Rows and columns are filtered with taps `step` apart; the loops over the
// interior carry no index arithmetic so that the compiler vectorises them.

void smooth_rows(const float* in, float* out, int width, int height, long step) {
#pragma omp parallel for schedule(static)
    for (int y = 0; y < height; ++y) {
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
}

void smooth_columns(const float* in, float* out, int width, int height, long step) {
#pragma omp parallel for schedule(static)
    for (int y = 0; y < height; ++y) {
        const auto row = [&](long r) { return in + static_cast<std::size_t>(mirror(r, height)) * width; };
        const float* a = row(y - 2 * step);
        const float* b = row(y - step);
        const float* c = row(y);
        const float* d = row(y + step);
        const float* e = row(y + 2 * step);
        float* o = out + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            o[x] = ((a[x] + e[x]) + 4.0f * (b[x] + d[x]) + 6.0f * c[x]) * (1.0f / 16.0f);
        }
    }
}

// Sums of 2r + 1 samples along rows, then along columns, mirrored at the
// borders like the smoothing.
void box_rows(const float* in, float* out, int width, int height, int r) {
#pragma omp parallel for schedule(static)
    for (int y = 0; y < height; ++y) {
        const float* row = in + static_cast<std::size_t>(y) * width;
        float* o = out + static_cast<std::size_t>(y) * width;
        for (long x = 0; x < width; ++x) {
            float sum = 0.0f;
            if (x >= r && x + r < width) {
                for (int k = -r; k <= r; ++k) sum += row[x + k];
            } else {
                for (int k = -r; k <= r; ++k) sum += row[mirror(x + k, width)];
            }
            o[x] = sum;
        }
    }
}

void box_columns(const float* in, float* out, int width, int height, int r) {
#pragma omp parallel for schedule(static)
    for (int y = 0; y < height; ++y) {
        float* o = out + static_cast<std::size_t>(y) * width;
        std::fill(o, o + width, 0.0f);
        for (int k = -r; k <= r; ++k) {
            const float* row = in + static_cast<std::size_t>(mirror(y + k, height)) * width;
            for (int x = 0; x < width; ++x) o[x] += row[x];
        }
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
    for (auto* buffer : {&previous_, &next_, &scratch_, &detail_, &variance_, &removed_}) {
        buffer->resize(size);
    }
    std::fill(removed_.begin(), removed_.end(), 0.0f);
    const float window = static_cast<float>((2 * variance_radius + 1) * (2 * variance_radius + 1));

    const float* coarse = plane;
    for (int level = 1; level <= levels; ++level) {
        const long step = 1L << (level - 1);
        smooth_rows(coarse, scratch_.data(), width, height, step);
        smooth_columns(scratch_.data(), next_.data(), width, height, step);
        const long count = static_cast<long>(size);
#pragma omp parallel for schedule(static)
        for (long i = 0; i < count; ++i) {
            const float d = coarse[i] - next_[i];
            detail_[i] = d;
            scratch_[i] = d * d;
        }
        box_rows(scratch_.data(), variance_.data(), width, height, variance_radius);
        box_columns(variance_.data(), scratch_.data(), width, height, variance_radius);

        const float sigma = threshold * noise_gain(level);
        const float sigma2 = sigma * sigma;
#pragma omp parallel for schedule(static)
        for (long i = 0; i < count; ++i) {
            const float signal = std::max(scratch_[i] * (1.0f / window) - sigma2, variance_floor);
            const float t = sigma2 / std::sqrt(signal);
            removed_[i] += std::clamp(detail_[i], -t, t);
        }
        previous_.swap(next_);
        coarse = previous_.data();
    }
    const long count = static_cast<long>(size);
#pragma omp parallel for schedule(static)
    for (long i = 0; i < count; ++i) {
        plane[i] = std::clamp(plane[i] - removed_[i], 0.0f, 255.0f);
    }
}

}  // namespace trel
