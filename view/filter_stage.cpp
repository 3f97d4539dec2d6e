#include "filter_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include "trel.h"

std::uint8_t filtered_byte(float value) {
    // Truncation toward zero to 64 bits, then the low 8 bits; values the
    // conversion cannot represent (NaN, 2^63 or more) give 0 rather than
    // undefined behaviour.
    if (!(std::fabs(value) < 9223372036854775808.0f)) {
        return 0;
    }
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

void filter_rgb_frame(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                      std::uint64_t height, std::int32_t levels, float threshold) {
    const std::uint64_t pixels = width * height;
    // On a page boundary, so that a device sharing host memory reads the
    // plane where it lies instead of copying it.
    constexpr std::size_t page = 4096;
    const std::size_t bytes = std::max<std::size_t>(page, (pixels * sizeof(float) + page - 1) / page * page);
    const std::unique_ptr<float[], decltype(&std::free)> plane(
        static_cast<float*>(std::aligned_alloc(page, bytes)), &std::free);
    if (!plane) throw std::bad_alloc();
    for (int channel = 0; channel < 3; ++channel) {
        for (std::uint64_t i = 0; i < pixels; ++i) {
            plane[i] = static_cast<float>(input[3 * i + channel]);
        }
        gpu_trel_filter(plane.get(), static_cast<std::int32_t>(width),
                        static_cast<std::int32_t>(height), levels, threshold);
        for (std::uint64_t i = 0; i < pixels; ++i) {
            output[3 * i + channel] = filtered_byte(plane[i]);
        }
    }
}

void prefer_pinned_filter_threads() { setenv("POCL_AFFINITY", "1", 0); }
