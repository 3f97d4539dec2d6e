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

namespace {

// The sums of a 4x4 block of one plane: of a, of b, of a^2 + b^2, of a b.
struct block_sums {
    std::int32_t a = 0, b = 0, squares = 0, products = 0;
};

// The sums of each 4x4 block of the block row that starts at picture row
// `y`, `blocks` of them across, for the three planes: block `x` of plane `c`
// at [c * blocks + x].
void sum_block_row(const std::uint8_t* picture, const std::uint8_t* reference, int width, int y,
                   int blocks, block_sums* out) {
    std::fill(out, out + 3 * blocks, block_sums{});
    for (int row = y; row < y + 4; ++row) {
        const std::uint8_t* p = picture + std::size_t(row) * std::size_t(width) * 3;
        const std::uint8_t* r = reference + std::size_t(row) * std::size_t(width) * 3;
        for (int x = 0; x < blocks; ++x) {
            for (int k = 0; k < 12; ++k) {
                const int a = p[x * 12 + k];
                const int b = r[x * 12 + k];
                block_sums& s = out[(k % 3) * blocks + x];
                s.a += a;
                s.b += b;
                s.squares += a * a + b * b;
                s.products += a * b;
            }
        }
    }
}

// One window's SSIM from its 64 pixels' sums, in the integer scale of the
// sums: the constants carry the factors 64 and 64 x 63 the sums bring.
double window_ssim(double a, double b, double squares, double products) {
    constexpr double c1 = 0.01 * 0.01 * 255 * 255 * 64;
    constexpr double c2 = 0.03 * 0.03 * 255 * 255 * 64 * 63;
    const double variances = squares * 64 - a * a - b * b;
    const double covariance = products * 64 - a * b;
    return (2 * a * b + c1) * (2 * covariance + c2) / ((a * a + b * b + c1) * (variances + c2));
}

}  // namespace

double rgb_ssim(const std::uint8_t* picture, const std::uint8_t* reference, int width, int height) {
    const int blocks_across = width / 4;
    const int blocks_down = height / 4;
    if (blocks_across < 2 || blocks_down < 2) return std::numeric_limits<double>::quiet_NaN();
    // Two block rows, the one above and the one below, swapped as we go.
    std::vector<block_sums> above(3 * std::size_t(blocks_across));
    std::vector<block_sums> below(above.size());
    sum_block_row(picture, reference, width, 0, blocks_across, above.data());
    double total = 0.0;
    for (int by = 1; by < blocks_down; ++by) {
        sum_block_row(picture, reference, width, by * 4, blocks_across, below.data());
        for (int c = 0; c < 3; ++c) {
            const block_sums* t = above.data() + std::size_t(c) * blocks_across;
            const block_sums* u = below.data() + std::size_t(c) * blocks_across;
            double row = 0.0;
            for (int x = 0; x + 1 < blocks_across; ++x) {
                row += window_ssim(
                    t[x].a + t[x + 1].a + u[x].a + u[x + 1].a,
                    t[x].b + t[x + 1].b + u[x].b + u[x + 1].b,
                    t[x].squares + t[x + 1].squares + u[x].squares + u[x + 1].squares,
                    t[x].products + t[x + 1].products + u[x].products + u[x + 1].products);
            }
            total += row;
        }
        above.swap(below);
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
