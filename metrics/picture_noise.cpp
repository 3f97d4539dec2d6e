// SPDX-License-Identifier: MIT
#include "picture_noise.h"

#include <algorithm>
#include <cstddef>

namespace {

// Built for AVX2 too, picked when the program loads: the transform's arithmetic four deviates at a
// time rather than two, each operation rounded as on the baseline (no fused multiply-add: the file
// is built without contraction), so the bytes are the same on either.
#ifdef BRISEL_ONE_INSTRUCTION_SET
#define WIDE_LOOPS
#else
#define WIDE_LOOPS __attribute__((target_clones("avx2", "default")))
#endif

// A bijective 64-bit mix with full avalanche (the finaliser of SplitMix64).
std::uint64_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

constexpr std::uint64_t golden_gamma = 0x9e3779b97f4a7c15ULL;

// Pairs of bytes made at once: the generator's integer steps for all of
// them, then the transform's floating-point steps over contiguous arrays,
// which the vectoriser takes in wide registers.
constexpr std::size_t pairs_at_once = 256;

// The integer half of the transform for one pair, from its 64 bits. The
// upper half k gives u = (k + 1) / 2^32 in (0, 1], which keeps the logarithm
// finite, split as u = m 2^e with m in [sqrt(1/2), sqrt(2)); the lower half
// t / 2^32 in [0, 1) is the angle's part of a turn, split into the quarter
// turn nearest it (0 to 4) and what is left, x, at most an eighth of a turn
// (in radians). Every step is exact.
struct angle_and_mantissa {
    double m, e, quarter, x;
};

angle_and_mantissa split(std::uint64_t bits) {
    const std::uint64_t k = (bits >> 32) + 1;  // 1 to 2^32
    const int top = 63 - __builtin_clzll(k);   // 2^top <= k
    // k fits a signed 64-bit integer, which converts in one instruction;
    // the halving is arithmetic rather than a branch the data would decide.
    const double whole = double(std::int64_t(k)) * (1.0 / double(std::uint64_t{1} << top));
    const int high = int(whole > 1.4142135623730951);
    const double m = whole * (1.0 - 0.5 * high);
    const std::uint64_t t = bits & 0xffffffffULL;
    const std::uint64_t quarter = (t + (std::uint64_t{1} << 29)) >> 30;
    const double left =
        double(std::int64_t(t) - std::int64_t(quarter << 30)) * (1.0 / 1073741824.0);
    return {m, double(top + high - 32), double(quarter & 3), left * 1.5707963267948966};
}

// The floating-point half: sigma sqrt(-2 ln u) times the cosine and the sine
// of the angle. ln m is the series of 2 atanh((m - 1) / (m + 1)), to s^17
// (|s| < 0.1716: the rest below 1e-15); cos x and sin x are Taylor series to
// x^16 and x^17 (|x| <= pi/4: the rest below 1e-17), turned by the quarter.
// The constants are folded by the compiler, rounded as at run time.
WIDE_LOOPS void deviates(const angle_and_mantissa* in, std::size_t count, double sigma,
                         double* first, double* second) {
    for (std::size_t i = 0; i < count; ++i) {
        const double m = in[i].m;
        const double s = (m - 1.0) / (m + 1.0);
        const double s2 = s * s;
        double series = 1.0 / 17;
        series = series * s2 + 1.0 / 15;
        series = series * s2 + 1.0 / 13;
        series = series * s2 + 1.0 / 11;
        series = series * s2 + 1.0 / 9;
        series = series * s2 + 1.0 / 7;
        series = series * s2 + 1.0 / 5;
        series = series * s2 + 1.0 / 3;
        series = series * s2 + 1.0;
        const double log_u = in[i].e * 0.6931471805599453 + 2.0 * s * series;
        const double radius = sigma * __builtin_sqrt(-2.0 * log_u);

        const double x = in[i].x;
        const double x2 = x * x;
        double c = 1.0;
        double sn = 1.0;
        c = 1.0 - c * x2 * (1.0 / (16 * 15));
        sn = 1.0 - sn * x2 * (1.0 / (17 * 16));
        c = 1.0 - c * x2 * (1.0 / (14 * 13));
        sn = 1.0 - sn * x2 * (1.0 / (15 * 14));
        c = 1.0 - c * x2 * (1.0 / (12 * 11));
        sn = 1.0 - sn * x2 * (1.0 / (13 * 12));
        c = 1.0 - c * x2 * (1.0 / (10 * 9));
        sn = 1.0 - sn * x2 * (1.0 / (11 * 10));
        c = 1.0 - c * x2 * (1.0 / (8 * 7));
        sn = 1.0 - sn * x2 * (1.0 / (9 * 8));
        c = 1.0 - c * x2 * (1.0 / (6 * 5));
        sn = 1.0 - sn * x2 * (1.0 / (7 * 6));
        c = 1.0 - c * x2 * (1.0 / (4 * 3));
        sn = 1.0 - sn * x2 * (1.0 / (5 * 4));
        c = 1.0 - c * x2 * 0.5;
        sn = 1.0 - sn * x2 * (1.0 / (3 * 2));
        sn *= x;
        // A quarter turn on: (cos, sin) becomes (-sin, cos).
        const double q = in[i].quarter;
        const double cosine = q == 0.0 ? c : q == 1.0 ? -sn : q == 2.0 ? -c : sn;
        const double sine = q == 0.0 ? sn : q == 1.0 ? c : q == 2.0 ? -sn : -c;
        first[i] = radius * cosine;
        second[i] = radius * sine;
    }
}

// floor(value + noise + 0.5) clamped to 0..255; past the clamps, the floor
// of a number of 0 or more is its truncation.
std::uint8_t noisy_byte(std::uint8_t value, double noise) {
    double level = double(value) + noise + 0.5;
    level = level < 0.0 ? 0.0 : level;
    level = level > 255.0 ? 255.0 : level;
    return std::uint8_t(int(level));
}

}  // namespace

bool add_gaussian_noise(std::uint8_t* rgb, int width, int height, double sigma, std::uint64_t seed,
                        std::int64_t index) {
    if (!(sigma >= 0.0 && sigma <= largest_noise_sigma)) return false;
    if (sigma == 0.0) return true;
    const std::size_t bytes = std::size_t(width) * std::size_t(height) * 3;
    const std::size_t pairs = (bytes + 1) / 2;
    // The picture's own stream: a counter over pairs of bytes from here.
    const std::uint64_t stream = mix(mix(seed) ^ (std::uint64_t(index) * golden_gamma + 1));
    angle_and_mantissa split_pairs[pairs_at_once];
    double first[pairs_at_once];
    double second[pairs_at_once];
    for (std::size_t start = 0; start < pairs; start += pairs_at_once) {
        const std::size_t count = std::min(pairs_at_once, pairs - start);
        for (std::size_t i = 0; i < count; ++i)
            split_pairs[i] = split(mix(stream + (start + i + 1) * golden_gamma));
        deviates(split_pairs, count, sigma, first, second);
        std::uint8_t* out = rgb + 2 * start;
        const std::size_t whole = std::min(count, (bytes - 2 * start) / 2);
        for (std::size_t i = 0; i < whole; ++i) {
            out[2 * i] = noisy_byte(out[2 * i], first[i]);
            out[2 * i + 1] = noisy_byte(out[2 * i + 1], second[i]);
        }
        // An odd last byte takes the first deviate of its pair alone.
        if (whole < count) out[2 * whole] = noisy_byte(out[2 * whole], first[whole]);
    }
    return true;
}
