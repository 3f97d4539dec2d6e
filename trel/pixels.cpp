// SPDX-License-Identifier: MIT
#include "pixels.h"

#include <algorithm>
#include <cmath>

namespace trel {

std::uint8_t filtered_byte(float value) {
    if (!(std::fabs(value) < 9223372036854775808.0f)) return 0;
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

namespace {

// The loops over pixels, built for AVX2 too and picked when the library
// loads: the byte shuffles that split and join packed channels need more
// than the baseline has. Each loop is written for one pixel step, which
// the vectoriser needs to know.
#ifdef BRISEL_ONE_INSTRUCTION_SET
#define PIXEL_LOOPS
#else
#define PIXEL_LOOPS __attribute__((target_clones("avx2", "default")))
#endif

// The pictures are converted in blocks of this many pixels, a task each.
constexpr std::size_t block_pixels = 8192;

template <std::size_t step>
inline void split(const std::uint8_t* const in[3], float* const out[3], std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[0][i] = in[0][step * i];
        out[1][i] = in[1][step * i];
        out[2][i] = in[2][step * i];
    }
}

PIXEL_LOOPS void split_run(const std::uint8_t* const in[3], std::size_t step, float* const out[3],
                           std::size_t count) {
    switch (step) {
        case 1: split<1>(in, out, count); break;
        case 3: split<3>(in, out, count); break;
        default: split<4>(in, out, count); break;
    }
}

// Values below 2^31 in magnitude, all the filter ever gives, take a
// conversion the compiler vectorises; it gives filtered_byte's low 8 bits.
inline std::uint8_t small_byte(float value) {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
}

template <std::size_t step, bool with_alpha>
inline void join(const float* const in[3], std::uint8_t* const out[3], const std::uint8_t* alpha,
                 std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[0][step * i] = small_byte(in[0][i]);
        out[1][step * i] = small_byte(in[1][i]);
        out[2][step * i] = small_byte(in[2][i]);
        if (with_alpha) out[0][step * i + 3] = alpha[step * i + 3];
    }
}

PIXEL_LOOPS bool all_small(const float* const in[3], std::size_t count) {
    std::uint32_t large = 0;
    for (int c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < count; ++i) large |= !(std::fabs(in[c][i]) < 2147483648.0f);
    return !large;
}

PIXEL_LOOPS void join_run(const float* const in[3], std::uint8_t* const out[3], std::size_t step,
                          const std::uint8_t* alpha, std::size_t count) {
    switch (step) {
        case 1: join<1, false>(in, out, nullptr, count); break;
        case 3: join<3, false>(in, out, nullptr, count); break;
        default:
            if (alpha) {
                join<4, true>(in, out, alpha, count);
            } else {
                join<4, false>(in, out, nullptr, count);
            }
            break;
    }
}

// Calls work(pixel, row, column, count) for each piece of a row within the
// block of pixels first..end (counted row after row).
template <typename Work>
void each_row_piece(std::size_t first, std::size_t end, std::size_t width, const Work& work) {
    for (std::size_t pixel = first; pixel < end;) {
        const std::size_t row = pixel / width, column = pixel % width;
        const std::size_t count = std::min(end - pixel, width - column);
        work(pixel, row, column, count);
        pixel += count;
    }
}

}  // namespace

void bytes_to_planes(worker_pool& pool, const byte_picture& in, long width, long height,
                     float* const planes[3]) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t pixels = w * static_cast<std::size_t>(height);
    pool.run_ranges(pixels, block_pixels, [&](std::size_t first, std::size_t end, unsigned) {
        each_row_piece(
            first, end, w,
            [&](std::size_t pixel, std::size_t row, std::size_t column, std::size_t count) {
                const std::uint8_t* const from[3] = {
                    in.channels[0] + row * in.strides[0] + column * in.step,
                    in.channels[1] + row * in.strides[1] + column * in.step,
                    in.channels[2] + row * in.strides[2] + column * in.step};
                float* const to[3] = {planes[0] + pixel, planes[1] + pixel, planes[2] + pixel};
                split_run(from, in.step, to, count);
            });
    });
}

void planes_to_bytes(worker_pool& pool, const float* const planes[3], long width, long height,
                     const byte_picture& out, const byte_picture* alpha) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t pixels = w * static_cast<std::size_t>(height);
    // Alpha copied onto itself is left alone.
    const bool copy_alpha = alpha && alpha->channels[0] != out.channels[0];
    pool.run_ranges(pixels, block_pixels, [&](std::size_t first, std::size_t end, unsigned) {
        const float* const block[3] = {planes[0] + first, planes[1] + first, planes[2] + first};
        const bool small = all_small(block, end - first);
        each_row_piece(
            first, end, w,
            [&](std::size_t pixel, std::size_t row, std::size_t column, std::size_t count) {
                std::uint8_t* const to[3] = {
                    out.channels[0] + row * out.strides[0] + column * out.step,
                    out.channels[1] + row * out.strides[1] + column * out.step,
                    out.channels[2] + row * out.strides[2] + column * out.step};
                const float* const from[3] = {planes[0] + pixel, planes[1] + pixel,
                                              planes[2] + pixel};
                const std::uint8_t* const alpha_row =
                    copy_alpha ? alpha->channels[0] + row * alpha->strides[0] + column * alpha->step
                               : nullptr;
                if (small) {
                    join_run(from, to, out.step, alpha_row, count);
                    return;
                }
                for (std::size_t i = 0; i < count; ++i) {
                    for (int c = 0; c < 3; ++c) to[c][out.step * i] = filtered_byte(from[c][i]);
                    if (alpha_row) to[0][out.step * i + 3] = alpha_row[out.step * i + 3];
                }
            });
    });
}

namespace {

// The detail of the finest band, in 1/256 grey levels: 256 x a value less
// the 5x5 sum of its neighbours weighted [1 4 6 4 1] each way, which lies
// within +-255 x 256.
constexpr std::int32_t detail_limit = 255 * 256;
constexpr std::size_t detail_values = 2 * detail_limit + 1;

// The lower median of the values counted in `histogram` (value v at
// v + detail_limit), and the lower median of their distances from it.
std::int32_t median_absolute_deviation(const std::uint32_t* histogram, std::uint64_t count) {
    const std::uint64_t half = (count + 1) / 2;
    std::uint64_t seen = 0;
    std::int32_t median = 0;
    for (std::size_t i = 0; i < detail_values; ++i) {
        seen += histogram[i];
        if (seen >= half) {
            median = static_cast<std::int32_t>(i) - detail_limit;
            break;
        }
    }
    const std::int64_t centre = median + detail_limit;
    seen = histogram[centre];
    std::int32_t distance = 0;
    while (seen < half) {
        ++distance;
        if (centre + distance < static_cast<std::int64_t>(detail_values)) {
            seen += histogram[centre + distance];
        }
        if (centre - distance >= 0) seen += histogram[centre - distance];
    }
    return distance;
}

// The weighted sum [1 4 6 4 1] along a row of interleaved pixels `step`
// bytes apart, for every value two or more pixels from either end.
template <std::size_t step>
inline void smooth(const std::uint8_t* row, std::int32_t* out, std::size_t values) {
    for (std::size_t i = 2 * step; i + 2 * step < values; ++i) {
        out[i] = row[i - 2 * step] + 4 * row[i - step] + 6 * row[i] + 4 * row[i + step] +
                 row[i + 2 * step];
    }
}

PIXEL_LOOPS void smooth_row(const std::uint8_t* row, std::size_t step, std::int32_t* out,
                            std::size_t values) {
    if (step == 3) {
        smooth<3>(row, out, values);
    } else {
        smooth<4>(row, out, values);
    }
}

PIXEL_LOOPS void detail_row(const std::uint8_t* row, const std::int32_t* const* smoothed,
                            std::size_t step, std::int32_t* out, std::size_t values) {
    for (std::size_t i = 2 * step; i + 2 * step < values; ++i) {
        out[i] = 256 * row[i] - (smoothed[0][i] + 4 * smoothed[1][i] + 6 * smoothed[2][i] +
                                 4 * smoothed[3][i] + smoothed[4][i]);
    }
}

}  // namespace

void noise_estimator::estimate(const byte_picture& picture, long width, long height,
                               float sigma[3]) {
    if (width < 5 || height < 5) {
        sigma[0] = sigma[1] = sigma[2] = 0.0f;
        return;
    }
    const std::size_t step = picture.step;
    const std::size_t values = step * static_cast<std::size_t>(width);
    const std::uint8_t* const first = picture.channels[0];
    const std::size_t stride = picture.strides[0];
    // The smoothed rows two above to two below the row at hand, a ring.
    ring_.resize(5 * values);
    detail_.resize(values);
    histograms_.assign(3 * detail_values, 0);
    const auto ring_row = [&](long y) {
        return ring_.data() + static_cast<std::size_t>(y % 5) * values;
    };
    const auto row = [&](long y) { return first + static_cast<std::size_t>(y) * stride; };
    for (long y = 0; y < 4; ++y) smooth_row(row(y), step, ring_row(y), values);
    for (long y = 2; y + 2 < height; ++y) {
        smooth_row(row(y + 2), step, ring_row(y + 2), values);
        const std::int32_t* const smoothed[5] = {ring_row(y - 2), ring_row(y - 1), ring_row(y),
                                                 ring_row(y + 1), ring_row(y + 2)};
        detail_row(row(y), smoothed, step, detail_.data(), values);
        for (std::size_t i = 2 * step; i + 2 * step < values; i += step) {
            for (std::size_t c = 0; c < 3; ++c) {
                ++histograms_[c * detail_values + detail_[i + c] + detail_limit];
            }
        }
    }
    // 0.6745: the MAD of a Gaussian in standard deviations; 0.8908: the
    // standard deviation of the band for white noise of 1, the norm of
    // (unit impulse - the 5x5 B3 spline).
    constexpr double band_gain = 0.890796;
    const std::uint64_t count = static_cast<std::uint64_t>(width - 4) * (height - 4);
    for (std::size_t c = 0; c < 3; ++c) {
        const std::int32_t mad = median_absolute_deviation(&histograms_[c * detail_values], count);
        sigma[c] = static_cast<float>(mad / 256.0 / 0.6745 / band_gain);
    }
}

}  // namespace trel
