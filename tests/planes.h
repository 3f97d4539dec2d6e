// SPDX-License-Identifier: MIT
// Float planes for the filter library's tests: seeded noisy planes and their
// largest difference.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace testing_support {

using plane = std::vector<float>;

// width x height grey levels drawn from N(mean, deviation), rounded and
// clamped to 0..255, the same for the same seed.
inline plane noisy_plane(int width, int height, double mean, double deviation, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(mean, deviation);
    plane p(static_cast<std::size_t>(width) * height);
    for (float& v : p) v = float(std::clamp(std::round(noise(random)), 0.0, 255.0));
    return p;
}

// Infinite where either plane has a value that is not a number, which no
// tolerance may let through.
inline float max_difference(const plane& a, const plane& b) {
    float worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const float difference = std::abs(a[i] - b[i]);
        if (std::isnan(difference)) return INFINITY;
        worst = std::max(worst, difference);
    }
    return worst;
}

}  // namespace testing_support
