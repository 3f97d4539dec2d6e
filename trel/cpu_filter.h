// The filter in plain C++: the CPU path, and the oracle the OpenCL path is
// held to. Internal to libtrel.
#pragma once

#include <cstddef>
#include <vector>

namespace trel {

constexpr int max_levels = 16;
constexpr int variance_radius = 3;  // the local variance is taken over a 7x7 window
constexpr float variance_floor = 1e-6f;

// Standard deviation of the detail band of `level` (1-based) for unit white
// noise.
float noise_gain(int level);

// Index `i` reflected into 0..n-1 about the end samples (whole-sample
// mirror), as often as needed.
inline long mirror(long i, long n) {
    if (static_cast<unsigned long>(i) < static_cast<unsigned long>(n)) return i;
    if (n == 1) return 0;
    const long period = 2 * (n - 1);
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - i;
}

// Scratch planes for one size, kept between calls.
class cpu_filter {
public:
    // Filters `plane` in place; arguments already checked (levels 1..16,
    // threshold > 0, width and height > 0).
    void run(float* plane, int width, int height, int levels, float threshold);

private:
    std::vector<float> previous_, next_, scratch_, detail_, square_, variance_, removed_;
};

}  // namespace trel
