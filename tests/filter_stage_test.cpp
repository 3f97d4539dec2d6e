// The filter stage: float planes back to bytes, and a frame through the filter.

#include "filter_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "filtered_bytes.h"
#include "support.h"
#include "trel.h"

namespace {

using namespace testing_support;

// Filtered values become bytes by truncation, wrapping modulo 256.
TEST(FilterRgbFrame, StoresFilteredValuesAsTheLow8BitsOfTheirIntegerPart) {
    for (const std::vector<byte_case>* table : {&bytes_below_2_31, &bytes_from_2_31}) {
        for (const byte_case& row : *table) {
            EXPECT_EQ(filtered_byte(row.value), row.byte) << row.value;
        }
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

// An RGB24 picture of noise whose three channels lie apart (dark red, mid
// green, light blue), so that a channel put back in the wrong place shows.
std::vector<std::uint8_t> noisy_rgb(std::uint64_t width, std::uint64_t height, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 20.0);
    const double means[3] = {60.0, 128.0, 200.0};
    std::vector<std::uint8_t> rgb(3 * width * height);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = static_cast<std::uint8_t>(
            std::clamp(std::round(means[i % 3] + noise(random)), 0.0, 255.0));
    }
    return rgb;
}

// The stage done the plain way: each channel copied out as floats, through
// the library (one by one, or the three at once in opponent colours), and
// stored back by filtered_byte.
std::vector<std::uint8_t> filtered_channel_by_channel(const std::vector<std::uint8_t>& rgb,
                                                      std::uint64_t width, std::uint64_t height,
                                                      std::int32_t levels, float threshold,
                                                      filter_colour colour = filter_colour::rgb) {
    const std::uint64_t pixels = width * height;
    std::vector<std::uint8_t> out(rgb.size());
    std::vector<float> planes[3];
    for (std::uint64_t channel = 0; channel < 3; ++channel) {
        planes[channel].resize(pixels);
        for (std::uint64_t i = 0; i < pixels; ++i) planes[channel][i] = rgb[3 * i + channel];
    }
    const auto w = static_cast<std::int32_t>(width), h = static_cast<std::int32_t>(height);
    if (colour == filter_colour::opponent) {
        gpu_trel_filter_colour(planes[0].data(), planes[1].data(), planes[2].data(), w, h, levels,
                               threshold, TREL_COLOUR_OPPONENT);
    } else {
        for (std::vector<float>& plane : planes)
            gpu_trel_filter(plane.data(), w, h, levels, threshold);
    }
    for (std::uint64_t channel = 0; channel < 3; ++channel)
        for (std::uint64_t i = 0; i < pixels; ++i)
            out[3 * i + channel] = filtered_byte(planes[channel][i]);
    return out;
}

struct frame_case {
    const char* why;
    std::uint64_t width, height;
    std::int32_t levels;
    float threshold;
    bool release_first;  // release the reused filter's buffers before this row
    filter_colour colour = filter_colour::rgb;
};

// The stage converts in blocks spread over the cores, and a reused filter
// keeps its buffers while pictures are no larger; whatever the size, every
// byte is the plain way's, and every byte of the output is written.
TEST(FilterStage, GivesEveryChannelAsFilteredAloneAtAnySize) {
    const std::vector<frame_case> cases = {
        {"one pixel", 1, 1, 1, 20.0f, false},
        {"smaller than a block", 7, 3, 2, 20.0f, false},
        {"odd sizes, a block and a part", 97, 89, 5, 30.0f, false},
        {"smaller again: the buffers are reused", 37, 21, 5, 30.0f, false},
        {"one block exactly", 8192, 1, 3, 20.0f, false},
        {"a block and one pixel", 8193, 1, 3, 20.0f, false},
        {"one column, many blocks and a part", 1, 100000, 4, 20.0f, false},
        {"odd width, after the buffers were released", 641, 359, 5, 10.0f, true},
        {"no filtering at all", 33, 17, 5, 0.0f, false},
        {"opponent colours: buffers made for three planes", 97, 89, 2, 20.0f, false,
         filter_colour::opponent},
        {"opponent colours, one pixel", 1, 1, 2, 20.0f, false, filter_colour::opponent},
        {"opponent colours, larger again", 641, 361, 2, 10.0f, false, filter_colour::opponent},
        {"one by one in the opponent colours' buffers", 640, 360, 2, 10.0f, false},
        {"opponent colours after a release", 97, 89, 1, 20.0f, true, filter_colour::opponent},
        {"opponent colours, no filtering", 33, 17, 2, 0.0f, false, filter_colour::opponent},
    };
    rgb_frame_filter reused;
    for (const frame_case& row : cases) {
        SCOPED_TRACE(row.why);
        const std::vector<std::uint8_t> input = noisy_rgb(row.width, row.height, 5);
        const std::vector<std::uint8_t> expected = filtered_channel_by_channel(
            input, row.width, row.height, row.levels, row.threshold, row.colour);
        // A byte left unwritten cannot match both fillings.
        for (std::uint8_t filling : {0x00, 0xff}) {
            std::vector<std::uint8_t> output(input.size(), filling);
            filter_rgb_frame(output.data(), input.data(), row.width, row.height, row.levels,
                             row.threshold, row.colour);
            EXPECT_EQ(output, expected) << "filter_rgb_frame, output filled with " << int(filling);
            std::fill(output.begin(), output.end(), filling);
            if (row.release_first) reused.release();
            reused.filter(output.data(), input.data(), row.width, row.height, row.levels,
                          row.threshold, row.colour);
            EXPECT_EQ(output, expected) << "reused, output filled with " << int(filling);
        }
        std::vector<std::uint8_t> in_place = input;
        reused.filter(in_place.data(), in_place.data(), row.width, row.height, row.levels,
                      row.threshold, row.colour);
        EXPECT_EQ(in_place, expected) << "the output is the input";
    }
}

struct stream_case {
    std::uint64_t width, height;
    float threshold;
};

// The library keeps one state for the process; two threads filtering at
// once, each with a stage of its own and pictures of its own size, must
// each get what the stage gives alone.
TEST(FilterStage, StagesOnTwoThreadsAtOnceEachGiveTheirOwnPictures) {
    const std::vector<stream_case> streams = {{97, 61, 20.0f}, {64, 130, 40.0f}};
    constexpr int pictures = 30;
    std::vector<std::vector<std::uint8_t>> inputs, expected;
    for (const stream_case& stream : streams) {
        inputs.push_back(noisy_rgb(stream.width, stream.height, 11));
        expected.push_back(filtered_channel_by_channel(inputs.back(), stream.width, stream.height,
                                                       5, stream.threshold));
    }
    std::vector<int> wrong(streams.size(), 0);
    std::vector<std::thread> workers;
    for (std::size_t s = 0; s < streams.size(); ++s) {
        workers.emplace_back([&, s] {
            rgb_frame_filter stage;
            std::vector<std::uint8_t> output(inputs[s].size());
            for (int picture = 0; picture < pictures; ++picture) {
                stage.filter(output.data(), inputs[s].data(), streams[s].width, streams[s].height,
                             5, streams[s].threshold);
                wrong[s] += output != expected[s];
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    for (std::size_t s = 0; s < streams.size(); ++s) {
        EXPECT_EQ(wrong[s], 0) << "pictures of " << streams[s].width << "x" << streams[s].height
                               << " unlike the stage's alone, of " << pictures;
    }
}

// Which CPUs the calling thread may use while asking for pinned threads.
enum class cpus { every, all_but_the_first, only_the_first };

struct pinning_case {
    const char* why;
    cpus allowed;
    const char* preset;    // POCL_AFFINITY before the call; null: unset
    const char* expected;  // after it; null: unset
};

// PoCL pins its worker i to CPU i, so pinning is asked for only where the
// program may use every CPU, and a user's own setting stands.
TEST(PreferPinnedFilterThreads, AsksForPinningOnlyWhereEveryCpuMayBeUsed) {
    cpu_set_t every;
    ASSERT_EQ(sched_getaffinity(0, sizeof every, &every), 0);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 2) GTEST_SKIP() << "one CPU: no set of some CPUs to try";
    if (CPU_COUNT(&every) != online) GTEST_SKIP() << "the tests already run on some CPUs only";
    const std::vector<pinning_case> cases = {
        {"every CPU", cpus::every, nullptr, "1"},
        {"every CPU, the user's own setting", cpus::every, "0", "0"},
        // Under taskset PoCL's threads used to be pinned to CPUs 0 to n-1,
        // outside the set it was given.
        {"all CPUs but the first", cpus::all_but_the_first, nullptr, nullptr},
        {"the first CPU only", cpus::only_the_first, nullptr, nullptr},
    };
    for (const pinning_case& row : cases) {
        SCOPED_TRACE(row.why);
        cpu_set_t allowed = every;
        if (row.allowed == cpus::all_but_the_first) CPU_CLR(0, &allowed);
        if (row.allowed == cpus::only_the_first) {
            CPU_ZERO(&allowed);
            CPU_SET(0, &allowed);
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
        if (row.preset) {
            setenv("POCL_AFFINITY", row.preset, 1);
        } else {
            unsetenv("POCL_AFFINITY");
        }
        prefer_pinned_filter_threads();
        const char* after = std::getenv("POCL_AFFINITY");
        ASSERT_EQ(sched_setaffinity(0, sizeof every, &every), 0);
        EXPECT_EQ(after ? std::string(after) : "unset", row.expected ? row.expected : "unset");
    }
    unsetenv("POCL_AFFINITY");
}

}  // namespace
