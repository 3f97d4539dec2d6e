// SPDX-License-Identifier: MIT
// Seeded white Gaussian noise for RGB24 pictures, so that a clean clip can
// be judged as a noisy one whose clean pictures are known.
//
// Every byte of a picture (each of R, G and B of each pixel) gets its own
// normal deviate z, times sigma, added and rounded half up to a whole grey
// level, then clamped to 0..255: out = clamp(floor(in + sigma z + 0.5)).
// The deviates come from a counter-based generator: a 64-bit mix of the
// seed, the picture's index and the pair of bytes, whose two 32-bit halves
// are turned into two deviates by the Box-Muller transform. The logarithm,
// sine and cosine of that transform are computed here with additions,
// multiplications, divisions and square roots alone, each rounded as IEEE
// 754 says, so the same seed, index and picture give the same bytes on any
// machine, in any order the pictures come in, and whatever else runs.
//
// Pure functions: any thread, no shared state.
#pragma once

#include <cstdint>

// A stream of noise: its deviation in grey levels and its seed.
struct gaussian_noise {
    double sigma = 0.0;
    std::uint64_t seed = 0;
};

// The largest sigma the noise takes, in grey levels.
constexpr double largest_noise_sigma = 255.0;

// Adds the noise of picture `index` of the stream `seed` to `rgb`, width x
// height RGB24 bytes, rows packed, in place. `sigma` is the deviation in grey
// levels before rounding and clamping, from 0 (the picture unchanged) to
// largest_noise_sigma; out of that range, or not a number, nothing is
// changed and false is returned. No allocation.
bool add_gaussian_noise(std::uint8_t* rgb, int width, int height, double sigma, std::uint64_t seed,
                        std::int64_t index);
