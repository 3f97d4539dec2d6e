// SPDX-License-Identifier: MIT
#include "picture_noise.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// A bijective 64-bit mix with full avalanche (the finaliser of SplitMix64).
std::uint64_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

constexpr std::uint64_t golden_gamma = 0x9e3779b97f4a7c15ULL;

// ln u for u in (0, 1], from u's exponent and the series of
// 2 atanh((m - 1) / (m + 1)) for its mantissa m in [sqrt(1/2), sqrt(2)).
double natural_log(double u) {
    std::uint64_t bits;
    std::memcpy(&bits, &u, sizeof bits);
    int exponent = int((bits >> 52) & 0x7ff) - 1023;
    bits = (bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL;
    double m;
    std::memcpy(&m, &bits, sizeof m);
    const bool high = m > 1.4142135623730951;
    m = high ? m * 0.5 : m;
    exponent += high ? 1 : 0;
    const double s = (m - 1.0) / (m + 1.0);
    const double s2 = s * s;
    // Terms to s^17: |s| < 0.1716, so the rest is below 1e-15. The
    // constants are folded by the compiler, rounded as at run time.
    double series = 1.0 / 17;
    series = series * s2 + 1.0 / 15;
    series = series * s2 + 1.0 / 13;
    series = series * s2 + 1.0 / 11;
    series = series * s2 + 1.0 / 9;
    series = series * s2 + 1.0 / 7;
    series = series * s2 + 1.0 / 5;
    series = series * s2 + 1.0 / 3;
    series = series * s2 + 1.0;
    return double(exponent) * 0.6931471805599453 + 2.0 * s * series;
}

// cos and sin of 2 pi t for t in [0, 1): the quarter turn nearest t, and the
// Taylor series of what is left, at most an eighth of a turn.
void turn(double t, double& cosine, double& sine) {
    const double quarters = t * 4.0;
    const int quarter = int(quarters + 0.5);
    const double x = (quarters - quarter) * 1.5707963267948966;
    const double x2 = x * x;
    // cos to x^16 and sin to x^17: |x| <= pi/4, the rest below 1e-17.
    // Multiplied by the reciprocals, which the compiler folds.
    double c = 1.0;
    double s = 1.0;
    c = 1.0 - c * x2 * (1.0 / (16 * 15));
    s = 1.0 - s * x2 * (1.0 / (17 * 16));
    c = 1.0 - c * x2 * (1.0 / (14 * 13));
    s = 1.0 - s * x2 * (1.0 / (15 * 14));
    c = 1.0 - c * x2 * (1.0 / (12 * 11));
    s = 1.0 - s * x2 * (1.0 / (13 * 12));
    c = 1.0 - c * x2 * (1.0 / (10 * 9));
    s = 1.0 - s * x2 * (1.0 / (11 * 10));
    c = 1.0 - c * x2 * (1.0 / (8 * 7));
    s = 1.0 - s * x2 * (1.0 / (9 * 8));
    c = 1.0 - c * x2 * (1.0 / (6 * 5));
    s = 1.0 - s * x2 * (1.0 / (7 * 6));
    c = 1.0 - c * x2 * (1.0 / (4 * 3));
    s = 1.0 - s * x2 * (1.0 / (5 * 4));
    c = 1.0 - c * x2 * 0.5;
    s = 1.0 - s * x2 * (1.0 / (3 * 2));
    s *= x;
    switch (quarter & 3) {
        case 0:
            cosine = c;
            sine = s;
            break;
        case 1:
            cosine = -s;
            sine = c;
            break;
        case 2:
            cosine = -c;
            sine = -s;
            break;
        default:
            cosine = s;
            sine = -c;
            break;
    }
}

std::uint8_t noisy_byte(std::uint8_t value, double noise) {
    const double level = std::floor(double(value) + noise + 0.5);
    return std::uint8_t(level < 0.0 ? 0.0 : level > 255.0 ? 255.0 : level);
}

}  // namespace

bool add_gaussian_noise(std::uint8_t* rgb, int width, int height, double sigma, std::uint64_t seed,
                        std::int64_t index) {
    if (!(sigma >= 0.0 && sigma <= largest_noise_sigma)) return false;
    if (sigma == 0.0) return true;
    const std::size_t bytes = std::size_t(width) * std::size_t(height) * 3;
    // The picture's own stream: a counter over pairs of bytes from here.
    const std::uint64_t stream = mix(mix(seed) ^ (std::uint64_t(index) * golden_gamma + 1));
    for (std::size_t pair = 0; 2 * pair < bytes; ++pair) {
        const std::uint64_t bits = mix(stream + (pair + 1) * golden_gamma);
        // u in (0, 1] keeps the logarithm finite; t in [0, 1).
        const double u = (double(bits >> 32) + 1.0) * (1.0 / 4294967296.0);
        const double t = double(bits & 0xffffffffULL) * (1.0 / 4294967296.0);
        const double radius = sigma * std::sqrt(-2.0 * natural_log(u));
        double cosine, sine;
        turn(t, cosine, sine);
        rgb[2 * pair] = noisy_byte(rgb[2 * pair], radius * cosine);
        if (2 * pair + 1 < bytes) rgb[2 * pair + 1] = noisy_byte(rgb[2 * pair + 1], radius * sine);
    }
    return true;
}
