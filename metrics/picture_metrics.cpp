// SPDX-License-Identifier: MIT
#include "picture_metrics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

double psnr_of_mse(double mse) {
    if (mse <= 0.0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

double rgb_mse(const std::uint8_t* picture, const std::uint8_t* reference, int width, int height) {
    const std::size_t bytes = std::size_t(width) * std::size_t(height) * 3;
    if (bytes == 0) return 0.0;
    // Squares summed in 32 bits over runs short enough never to overflow
    // (65536 x 255^2 < 2^32), so that the loop stays on wide vectors.
    constexpr std::size_t run = 65536;
    std::uint64_t total = 0;
    for (std::size_t begin = 0; begin < bytes; begin += run) {
        const std::size_t end = std::min(bytes, begin + run);
        std::uint32_t sum = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const int d = int(picture[i]) - int(reference[i]);
            sum += std::uint32_t(d * d);
        }
        total += sum;
    }
    // The three planes have as many pixels each: the mean of their MSEs is
    // the mean over every byte.
    return double(total) / double(bytes);
}

double rgb_change_mse(const std::uint8_t* previous, const std::uint8_t* picture,
                      const std::uint8_t* previous_reference, const std::uint8_t* reference,
                      int width, int height) {
    const std::size_t bytes = std::size_t(width) * std::size_t(height) * 3;
    if (bytes == 0) return 0.0;
    // As rgb_mse: a difference of differences is within 510, so runs of
    // 16384 squares stay within 32 bits (16384 x 510^2 < 2^32).
    constexpr std::size_t run = 16384;
    std::uint64_t total = 0;
    for (std::size_t begin = 0; begin < bytes; begin += run) {
        const std::size_t end = std::min(bytes, begin + run);
        std::uint32_t sum = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const int d = (int(picture[i]) - int(previous[i])) -
                          (int(reference[i]) - int(previous_reference[i]));
            sum += std::uint32_t(d * d);
        }
        total += sum;
    }
    return double(total) / double(bytes);
}

namespace {

// Built for AVX2 too, picked when the program loads: the sums and the windows' ratios eight and
// four at a time.
#ifdef BRISEL_ONE_INSTRUCTION_SET
#define WIDE_LOOPS
#else
#define WIDE_LOOPS __attribute__((target_clones("avx2", "default")))
#endif

// The sums of 4x4 blocks of the three planes of one block row: of a, of b,
// of a^2 + b^2 and of a b, each an array with block `x` of plane `c` at
// [3 x + c], as the bytes are interleaved.
struct block_row {
    explicit block_row(std::size_t blocks)
        : a(blocks * 3), b(blocks * 3), squares(blocks * 3), products(blocks * 3) {}
    std::vector<std::int32_t> a, b, squares, products;
};

// Adds the `bytes` bytes of a row of each picture, and their squares and
// products, into the columns' sums. Nothing is aliased, so the vectoriser
// may take them in wide loads.
WIDE_LOOPS void add_row(const std::uint8_t* __restrict p, const std::uint8_t* __restrict r,
                        std::size_t bytes, std::int32_t* __restrict ca, std::int32_t* __restrict cb,
                        std::int32_t* __restrict cs, std::int32_t* __restrict cp) {
    for (std::size_t i = 0; i < bytes; ++i) {
        const std::int32_t a = p[i];
        const std::int32_t b = r[i];
        ca[i] += a;
        cb[i] += b;
        cs[i] += a * a + b * b;
        cp[i] += a * b;
    }
}

// The sums of the block row that starts at picture row `y`: first down the
// four rows, byte by byte, then across each block's four pixels.
void sum_block_row(const std::uint8_t* picture, const std::uint8_t* reference, int width, int y,
                   int blocks, block_row& columns, block_row& out) {
    const std::size_t bytes = std::size_t(blocks) * 12;
    std::int32_t* ca = columns.a.data();
    std::int32_t* cb = columns.b.data();
    std::int32_t* cs = columns.squares.data();
    std::int32_t* cp = columns.products.data();
    std::fill(ca, ca + bytes, 0);
    std::fill(cb, cb + bytes, 0);
    std::fill(cs, cs + bytes, 0);
    std::fill(cp, cp + bytes, 0);
    for (int row = y; row < y + 4; ++row) {
        const std::size_t start = std::size_t(row) * std::size_t(width) * 3;
        add_row(picture + start, reference + start, bytes, ca, cb, cs, cp);
    }
    const auto across = [blocks](const std::int32_t* in, std::int32_t* sums) {
        for (std::size_t j = 0; j < std::size_t(blocks) * 3; ++j) {
            const std::size_t first = (j / 3) * 12 + j % 3;
            sums[j] = in[first] + in[first + 3] + in[first + 6] + in[first + 9];
        }
    };
    across(ca, out.a.data());
    across(cb, out.b.data());
    across(cs, out.squares.data());
    across(cp, out.products.data());
}

// The sum over the windows of two block rows, `above` and `below`, of
// each window's SSIM, from its 64 pixels' sums: the constants carry the
// factors 64 and 64 x 63 the sums bring. Window `j` (plane j % 3) is made of
// blocks j and j + 3 of both rows.
WIDE_LOOPS double sum_window_row(const block_row& above, const block_row& below, int blocks) {
    constexpr float c1 = 0.01 * 0.01 * 255 * 255 * 64;
    constexpr float c2 = 0.03 * 0.03 * 255 * 255 * 64 * 63;
    const std::int32_t* ta = above.a.data();
    const std::int32_t* tb = above.b.data();
    const std::int32_t* ts = above.squares.data();
    const std::int32_t* tp = above.products.data();
    const std::int32_t* ua = below.a.data();
    const std::int32_t* ub = below.b.data();
    const std::int32_t* us = below.squares.data();
    const std::int32_t* up = below.products.data();
    // The sums are exact in 32 bits (at most 64 x 2 x 255^2 x 64 < 2^31);
    // each window's ratio is taken in single precision, four at a time.
    double total = 0.0;
    for (std::size_t j = 0; j + 3 < std::size_t(blocks) * 3; ++j) {
        const std::int32_t a = ta[j] + ta[j + 3] + ua[j] + ua[j + 3];
        const std::int32_t b = tb[j] + tb[j + 3] + ub[j] + ub[j + 3];
        const std::int32_t squares = ts[j] + ts[j + 3] + us[j] + us[j + 3];
        const std::int32_t products = tp[j] + tp[j + 3] + up[j] + up[j + 3];
        const std::int32_t variances = squares * 64 - a * a - b * b;
        const std::int32_t covariance = products * 64 - a * b;
        total += float(2 * a * b + c1) * float(2 * covariance + c2) /
                 (float(a * a + b * b + c1) * float(variances + c2));
    }
    return total;
}

}  // namespace

double rgb_ssim(const std::uint8_t* picture, const std::uint8_t* reference, int width, int height) {
    const int blocks_across = width / 4;
    const int blocks_down = height / 4;
    if (blocks_across < 2 || blocks_down < 2) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t blocks = std::size_t(blocks_across);
    block_row columns(blocks * 4);
    // Two block rows, the one above and the one below, swapped as we go.
    block_row above(blocks);
    block_row below(blocks);
    sum_block_row(picture, reference, width, 0, blocks_across, columns, above);
    double total = 0.0;
    for (int by = 1; by < blocks_down; ++by) {
        sum_block_row(picture, reference, width, by * 4, blocks_across, columns, below);
        total += sum_window_row(above, below, blocks_across);
        std::swap(above, below);
    }
    const double windows = double(blocks_across - 1) * double(blocks_down - 1);
    return total / (3.0 * windows);
}

picture_quality measure_picture(const std::uint8_t* picture, const std::uint8_t* reference,
                                int width, int height) {
    picture_quality quality;
    quality.mse = rgb_mse(picture, reference, width, height);
    quality.psnr = psnr_of_mse(quality.mse);
    quality.ssim = rgb_ssim(picture, reference, width, height);
    return quality;
}

void clip_quality::add(const picture_quality& picture) {
    ++pictures_;
    mse_sum_ += picture.mse;
    ssim_sum_ += picture.ssim;
}

double clip_quality::mean_psnr() const {
    if (pictures_ == 0) return std::numeric_limits<double>::quiet_NaN();
    return psnr_of_mse(mse_sum_ / double(pictures_));
}

double clip_quality::mean_ssim() const {
    if (pictures_ == 0) return std::numeric_limits<double>::quiet_NaN();
    return ssim_sum_ / double(pictures_);
}
