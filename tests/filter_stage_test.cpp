// The filter stage: float planes back to bytes, and a frame through the filter.

#include "filter_stage.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace testing_support;

struct byte_case {
    float value;
    int byte;
};

// Filtered values become bytes by truncation, wrapping modulo 256.
TEST(FilterRgbFrame, StoresFilteredValuesAsTheLow8BitsOfTheirIntegerPart) {
    const std::vector<byte_case> cases = {
        {0.0f, 0}, {255.99f, 255}, {17.5f, 17}, {256.0f, 0}, {257.9f, 1}, {300.0f, 44},
        {-0.5f, 0}, {-1.0f, 255}, {-1.5f, 255}, {-256.0f, 0},
        {std::nanf(""), 0}, {9223372036854775808.0f, 0}, {-9223372036854775808.0f, 0},
        {std::numeric_limits<float>::infinity(), 0}, {1e30f, 0},
    };
    for (const byte_case& row : cases) {
        EXPECT_EQ(filtered_byte(row.value), row.byte) << row.value;
    }
}

TEST(FilterRgbFrame, AtThresholdZeroGivesTheFrameBack) {
    const std::vector<std::uint8_t> frame = make_picture(picture_kind::gradient, 37, 21, 3);
    std::vector<std::uint8_t> output(frame.size(), 9);
    filter_rgb_frame(output.data(), frame.data(), 37, 21, 5, 0.0f);
    EXPECT_EQ(output, frame);
    filter_rgb_frame(output.data(), frame.data(), 37, 21, 5, 30.0f);
    EXPECT_NE(output, frame) << "a threshold changes the picture";
}

}  // namespace
