// SPDX-License-Identifier: MIT
// The byte each filtered value becomes, as filter_stage.h defines it:
// truncation toward zero, then the low 8 bits; not a number and magnitudes
// of 2^63 or more give 0. Shared by the tests of filtered_byte and of
// filter_rgb_frame, which converts whole planes on a faster path of its own.
#pragma once

#include <cmath>
#include <limits>
#include <vector>

namespace testing_support {

struct byte_case {
    float value;
    int byte;
};

// Below 2^31 in magnitude: every value the filter library gives lies here,
// and filter_rgb_frame converts a block of them on its vectorised path.
inline const std::vector<byte_case> bytes_below_2_31 = {
    {0.0f, 0},
    {0.99f, 0},
    {17.5f, 17},
    {255.0f, 255},
    {255.99f, 255},
    {256.0f, 0},
    {257.9f, 1},
    {300.0f, 44},
    {511.5f, 255},
    {65580.0f, 44},
    {123456.75f, 64},
    {-0.5f, 0},
    {-1.0f, 255},
    {-1.5f, 255},
    {-255.0f, 1},
    {-256.0f, 0},
    {-300.0f, 212},
    {2147483520.0f, 128},  // the largest float below 2^31
    {-2147483520.0f, 128},
};

// 2^31 or more in magnitude, and not a number: a block holding one of these
// is converted value by value.
inline const std::vector<byte_case> bytes_from_2_31 = {
    {2147483648.0f, 0},
    {-2147483648.0f, 0},
    {1e10f, 0},
    {9223372036854775808.0f, 0},
    {-9223372036854775808.0f, 0},
    {1e30f, 0},
    {-1e30f, 0},
    {std::numeric_limits<float>::infinity(), 0},
    {-std::numeric_limits<float>::infinity(), 0},
    {std::numeric_limits<float>::quiet_NaN(), 0},
};

}  // namespace testing_support
