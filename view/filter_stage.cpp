#include "filter_stage.h"

#include <cmath>
#include <vector>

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
    std::vector<float> plane(pixels, 0.0f);
    for (int channel = 0; channel < 3; ++channel) {
        for (std::uint64_t i = 0; i < pixels; ++i) {
            plane[i] = static_cast<float>(input[3 * i + channel]);
        }
        gpu_trel_filter(plane.data(), static_cast<std::int32_t>(width),
                        static_cast<std::int32_t>(height), levels, threshold);
        for (std::uint64_t i = 0; i < pixels; ++i) {
            output[3 * i + channel] = filtered_byte(plane[i]);
        }
    }
}
