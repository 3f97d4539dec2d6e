// SPDX-License-Identifier: MIT
// The library's conversions between pictures of bytes and its float planes
// (trel/pixels.h), on their own: the filter gives values in 0..255 only,
// where a conversion that clamps or saturates looks right, so these planes
// hold every value of the byte table, in every layout a picture of bytes
// comes in, with rows apart from each other.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "filtered_bytes.h"
#include "pixels.h"
#include "worker_pool.h"

namespace {

using namespace testing_support;

// Filtered values become bytes by truncation, wrapping modulo 256.
TEST(TrelPixels, StoresFilteredValuesAsTheLow8BitsOfTheirIntegerPart) {
    for (const std::vector<byte_case>* table : {&bytes_below_2_31, &bytes_from_2_31}) {
        for (const byte_case& row : *table) {
            EXPECT_EQ(trel::filtered_byte(row.value), row.byte) << row.value;
        }
    }
}

// What the planes hold for one channel: the value of pixel i, and the byte
// it must become.
struct plane_pattern {
    const char* name;
    // The values below 2^31 everywhere; from `large_from` on (the end: never)
    // the whole table, values from 2^31 on among them.
    std::size_t large_from;

    const byte_case& at(std::size_t pixel, std::size_t channel) const {
        // A shift a channel, so that no two channels hold the same value at
        // a pixel and a channel put in another's place shows.
        const std::size_t i = pixel + 7 * channel;
        const std::size_t below = bytes_below_2_31.size();
        if (pixel < large_from) return bytes_below_2_31[i % below];
        const std::size_t index = i % (below + bytes_from_2_31.size());
        return index < below ? bytes_below_2_31[index] : bytes_from_2_31[index - below];
    }
};

// How a picture of bytes lies: packed RGB, packed RGBA (its alpha copied
// from another picture, or kept where the output is the input), or a plane
// a channel.
enum class layout { rgb, rgba_copied, rgba_kept, planes };

struct layout_case {
    const char* name;
    layout how;
    std::size_t padding;  // bytes after each row
};

// A picture of bytes in its buffer, every byte first `filling`.
struct byte_buffer {
    std::vector<std::uint8_t> bytes;
    trel::byte_picture picture;

    byte_buffer(layout how, std::size_t width, std::size_t height, std::size_t padding,
                std::uint8_t filling) {
        const std::size_t step = how == layout::rgb ? 3 : how == layout::planes ? 1 : 4;
        const std::size_t stride = step * width + padding;
        const std::size_t planes = how == layout::planes ? 3 : 1;
        bytes.assign(planes * stride * height, filling);
        for (std::size_t c = 0; c < 3; ++c) {
            picture.channels[c] =
                how == layout::planes ? bytes.data() + c * stride * height : bytes.data() + c;
            picture.strides[c] = stride;
        }
        picture.step = step;
    }

    std::uint8_t& at(std::size_t x, std::size_t y, std::size_t channel) {
        return picture.channels[channel][y * picture.strides[channel] + x * picture.step];
    }
};

struct size_case {
    const char* why;
    std::size_t width, height;
};

// Every value of the table reaches its byte, in every lane of the
// vectorised conversion (the table's length is odd, so each value comes at
// every position modulo any power of two), in whole blocks and in the last
// part of one, in blocks that hold only values below 2^31 as well as in
// blocks that hold larger ones too; in each layout, alpha as it should be
// and the bytes between rows untouched.
TEST(TrelPixels, EveryValueOfTheTableBecomesItsByteAtEveryPosition) {
    const std::vector<size_case> sizes = {
        {"many blocks and a part", 641, 97},
        {"less than one block", 61, 37},
        {"one column", 1, 4099},
    };
    const std::vector<layout_case> layouts = {
        {"packed RGB", layout::rgb, 0},
        {"packed RGB, rows apart", layout::rgb, 5},
        {"packed RGBA, alpha copied", layout::rgba_copied, 0},
        {"packed RGBA in place, alpha kept, rows apart", layout::rgba_kept, 12},
        {"a plane a channel, rows apart", layout::planes, 3},
    };
    for (unsigned threads : {1u, 3u}) {
        trel::worker_pool pool(threads);
        for (const size_case& size : sizes) {
            const std::size_t pixels = size.width * size.height;
            const plane_pattern below = {"values below 2^31 only", pixels};
            const plane_pattern all = {"every value", 0};
            const plane_pattern half = {"below 2^31 in the first half, then every value",
                                        pixels / 2};
            const plane_pattern* const order[3] = {&below, &all, &half};
            std::vector<float> planes(3 * pixels);
            for (std::size_t c = 0; c < 3; ++c)
                for (std::size_t i = 0; i < pixels; ++i)
                    planes[c * pixels + i] = order[c]->at(i, c).value;
            const float* const given[3] = {planes.data(), planes.data() + pixels,
                                           planes.data() + 2 * pixels};
            for (const layout_case& row : layouts) {
                SCOPED_TRACE(std::string(size.why) + ", " + row.name + ", " +
                             std::to_string(threads) + " threads");
                byte_buffer out(row.how, size.width, size.height, row.padding, 0xa5);
                byte_buffer source(row.how, size.width, size.height, row.padding, 0x5a);
                const auto alpha_of = [](std::size_t x, std::size_t y) {
                    return static_cast<std::uint8_t>(x * 7 + y * 3);
                };
                const bool with_alpha =
                    row.how == layout::rgba_copied || row.how == layout::rgba_kept;
                byte_buffer& alpha_from = row.how == layout::rgba_kept ? out : source;
                if (with_alpha)
                    for (std::size_t y = 0; y < size.height; ++y)
                        for (std::size_t x = 0; x < size.width; ++x)
                            (&alpha_from.at(x, y, 0))[3] = alpha_of(x, y);
                trel::planes_to_bytes(pool, given, static_cast<long>(size.width),
                                      static_cast<long>(size.height), out.picture,
                                      with_alpha ? &alpha_from.picture : nullptr);
                // Wrong bytes, counted by value and by what they became.
                std::map<std::pair<std::string, int>, std::size_t> wrong;
                std::size_t wrong_alpha = 0;
                for (std::size_t y = 0; y < size.height; ++y) {
                    for (std::size_t x = 0; x < size.width; ++x) {
                        const std::size_t i = y * size.width + x;
                        for (std::size_t c = 0; c < 3; ++c) {
                            const byte_case& expected = order[c]->at(i, c);
                            const int got = out.at(x, y, c);
                            if (got != expected.byte) {
                                std::ostringstream value;
                                value << "channel " << c << ": " << std::setprecision(9)
                                      << expected.value << " (byte " << expected.byte << ")";
                                ++wrong[{value.str(), got}];
                            }
                        }
                        if (with_alpha) wrong_alpha += (&out.at(x, y, 0))[3] != alpha_of(x, y);
                    }
                }
                for (const auto& [what, count] : wrong) {
                    ADD_FAILURE() << what.first << " became " << what.second << " at " << count
                                  << " pixels";
                }
                EXPECT_EQ(wrong_alpha, 0u) << "alpha bytes not as they came";
                // The bytes between rows, and after the last, are as they were.
                std::size_t padding_written = 0;
                for (std::size_t c = 0; c < (row.how == layout::planes ? 3u : 1u); ++c) {
                    const std::size_t stride = out.picture.strides[c];
                    const std::size_t row_bytes = stride - row.padding;
                    for (std::size_t y = 0; y < size.height; ++y)
                        for (std::size_t b = row_bytes; b < stride; ++b)
                            padding_written += (row.how == layout::planes
                                                    ? out.picture.channels[c]
                                                    : out.bytes.data())[y * stride + b] != 0xa5;
                }
                EXPECT_EQ(padding_written, 0u);
            }
        }
    }
}

// Every byte value becomes the float of its value, in each layout, at each
// position of the rows.
TEST(TrelPixels, BytesBecomeFloatsOfTheirValues) {
    const std::vector<layout_case> layouts = {
        {"packed RGB", layout::rgb, 0},
        {"packed RGBA, rows apart", layout::rgba_copied, 8},
        {"a plane a channel, rows apart", layout::planes, 1},
    };
    trel::worker_pool pool(3);
    for (const layout_case& row : layouts) {
        SCOPED_TRACE(row.name);
        constexpr std::size_t width = 257, height = 67;
        byte_buffer in(row.how, width, height, row.padding, 0);
        const auto value_of = [](std::size_t x, std::size_t y, std::size_t c) {
            return static_cast<std::uint8_t>(x + 5 * y + 101 * c);
        };
        for (std::size_t y = 0; y < height; ++y)
            for (std::size_t x = 0; x < width; ++x)
                for (std::size_t c = 0; c < 3; ++c) in.at(x, y, c) = value_of(x, y, c);
        std::vector<float> planes(3 * width * height, -1.0f);
        float* const out[3] = {planes.data(), planes.data() + width * height,
                               planes.data() + 2 * width * height};
        trel::bytes_to_planes(pool, in.picture, width, height, out);
        std::size_t wrong = 0;
        for (std::size_t y = 0; y < height; ++y)
            for (std::size_t x = 0; x < width; ++x)
                for (std::size_t c = 0; c < 3; ++c)
                    wrong += out[c][y * width + x] != static_cast<float>(value_of(x, y, c));
        EXPECT_EQ(wrong, 0u);
    }
}

}  // namespace
