// The filter in plain C++: the CPU path, and the oracle the OpenCL path is
// held to. Internal to libtrel.
#pragma once

#include <cstddef>
#include <vector>

#include "band_level.h"

namespace trel {

constexpr int max_levels = 16;
constexpr int variance_radius = trel_variance_radius;
constexpr float variance_floor = TREL_VARIANCE_FLOOR;

// Standard deviation of the detail band of `level` (1-based) for unit white
// noise.
float noise_gain(int level);

// Scratch planes for one size, kept between calls.
class cpu_filter {
public:
    // Filters `plane` in place; arguments already checked (levels 1..16,
    // threshold > 0, width and height > 0). Throws std::bad_alloc before
    // touching the plane when the scratch cannot be had.
    void run(float* plane, int width, int height, int levels, float threshold);

private:
    std::vector<float> coarse_a_, coarse_b_, removed_, scratch_;
};

}  // namespace trel
