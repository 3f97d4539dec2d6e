// SPDX-License-Identifier: MIT
// filter_rgb_frame's conversion of the library's planes back to bytes, with
// the filter library replaced by a stand-in: this program defines
// gpu_trel_filter itself, so the filter stage linked into it calls the
// stand-in rather than libtrel, and the stand-in writes chosen values into
// each plane. The real library gives values in 0..255 only, where a
// conversion that clamps or saturates looks right; these planes hold every
// value of the byte table. Its own program, as every other test of the stage
// needs the real library.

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

#include "filter_stage.h"
#include "filtered_bytes.h"
#include "trel.h"

namespace {

using namespace testing_support;

// What the stand-in writes into the plane of one channel: the value of
// pixel i, and the byte it must become.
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

// The stand-in's state: set by the test, read and counted by the stand-in.
// The stage calls the library on the test's own thread only (under
// filter_library_mutex), so no lock is needed.
struct stand_in_state {
    const plane_pattern* patterns[3] = {nullptr, nullptr, nullptr};
    std::int32_t width = 0, height = 0;
    int calls = 0;
} stand_in;

}  // namespace

// The stand-in for the library's filter: the next channel's values, by its
// pattern, in place of the plane.
extern "C" void gpu_trel_filter(float* plane, std::int32_t width, std::int32_t height, std::int32_t,
                                float) {
    const int channel = stand_in.calls++ % 3;
    stand_in.width = width;
    stand_in.height = height;
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < pixels; ++i) {
        plane[i] = stand_in.patterns[channel]->at(i, channel).value;
    }
}

namespace {

struct picture_case {
    const char* why;
    std::uint64_t width, height;
};

// Every value of the table reaches the output as its byte, in every lane of
// the vectorised conversion (the table's length is odd, so each value comes
// at every position modulo any power of two), in whole blocks and in the
// last part of one, and in blocks that hold only values below 2^31 as well
// as in blocks that hold larger ones too.
TEST(FilterRgbFrameBytes, EveryValueOfTheTableBecomesItsByteAtEveryPosition) {
    const std::vector<picture_case> pictures = {
        {"many blocks and a part", 641, 97},
        {"less than one block", 61, 37},
        {"one column", 1, 4099},
    };
    for (const picture_case& picture : pictures) {
        SCOPED_TRACE(picture.why);
        const std::size_t pixels = picture.width * picture.height;
        const plane_pattern below = {"values below 2^31 only", pixels};
        const plane_pattern all = {"every value", 0};
        const plane_pattern half = {"below 2^31 in the first half, then every value", pixels / 2};
        const plane_pattern* orders[][3] = {{&below, &all, &half}, {&half, &below, &all}};
        for (const auto& order : orders) {
            std::copy(std::begin(order), std::end(order), stand_in.patterns);
            stand_in.calls = 0;
            const std::vector<std::uint8_t> input(3 * pixels, 128);
            std::vector<std::uint8_t> output(3 * pixels);
            filter_rgb_frame(output.data(), input.data(), picture.width, picture.height, 3, 10.0f);
            ASSERT_EQ(stand_in.calls, 3) << "one library call a channel";
            EXPECT_EQ(stand_in.width, static_cast<std::int32_t>(picture.width));
            EXPECT_EQ(stand_in.height, static_cast<std::int32_t>(picture.height));
            for (std::size_t channel = 0; channel < 3; ++channel) {
                SCOPED_TRACE(std::string("channel ") + "RGB"[channel] + ": " +
                             order[channel]->name);
                // Wrong bytes, counted by value and by what they became.
                std::map<std::pair<std::string, int>, std::size_t> wrong;
                for (std::size_t i = 0; i < pixels; ++i) {
                    const byte_case& expected = order[channel]->at(i, channel);
                    const int got = output[3 * i + channel];
                    if (got != expected.byte) {
                        std::ostringstream value;
                        value << std::setprecision(9) << expected.value << " (byte "
                              << expected.byte << ")";
                        ++wrong[{value.str(), got}];
                    }
                }
                for (const auto& [what, count] : wrong) {
                    ADD_FAILURE() << what.first << " became " << what.second << " at " << count
                                  << " pixels";
                }
            }
        }
    }
}

}  // namespace
