// SPDX-License-Identifier: MIT
// The filter stage: a frame through the filter, and the noise estimate.

#include "filter_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "support.h"
#include "trel.h"

namespace {

using namespace testing_support;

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
// the library's libtrel 0 entry points (one by one, or the three at once in
// opponent colours), and stored back by truncation (the library's values
// lie within 0..255).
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
            out[3 * i + channel] = static_cast<std::uint8_t>(planes[channel][i]);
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

// Each channel may have a threshold of its own: each is what filtering that
// channel alone with its threshold gives.
TEST(FilterStage, FiltersEachChannelWithItsOwnThreshold) {
    constexpr std::uint64_t width = 97, height = 61;
    const std::vector<std::uint8_t> input = noisy_rgb(width, height, 8);
    const channel_values thresholds = {4.0f, 0.0f, 35.0f};
    std::vector<std::uint8_t> output(input.size());
    rgb_frame_filter().filter(output.data(), input.data(), width, height, 4, thresholds);
    for (std::size_t channel = 0; channel < 3; ++channel) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        const std::vector<std::uint8_t> alone =
            filtered_channel_by_channel(input, width, height, 4, thresholds[channel]);
        int differing = 0;
        for (std::size_t i = channel; i < input.size(); i += 3) differing += output[i] != alone[i];
        EXPECT_EQ(differing, 0);
    }
}

// A picture as a camera might see it, without noise: a sky's gradient,
// shading that rises and falls slowly, and flat objects with hard edges;
// each channel its own mix of them.
std::vector<std::uint8_t> scene(int width, int height) {
    std::vector<std::uint8_t> rgb(std::size_t{3} * width * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double shade = 18.0 * std::sin(x / 23.0) * std::cos(y / 31.0);
            double value[3] = {70.0 + 60.0 * y / height + shade,
                               110.0 + 0.6 * shade + 30.0 * x / width,
                               150.0 - 50.0 * y / height - shade};
            const bool box = x > width / 5 && x < width / 2 && y > height / 3 && y < 4 * height / 5;
            const double dx = x - 0.72 * width, dy = y - 0.4 * height;
            const bool disc = dx * dx + dy * dy < 0.03 * width * width;
            if (box) value[0] += 50.0, value[1] -= 40.0, value[2] += 20.0;
            if (disc) value[0] -= 30.0, value[1] += 60.0, value[2] -= 45.0;
            for (int c = 0; c < 3; ++c) {
                rgb[(std::size_t{1} * y * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(value[c]), 0L, 255L));
            }
        }
    }
    return rgb;
}

// The estimate finds the standard deviation of white noise added to each
// channel within 10 %, from a little noise to much, and a clean picture
// near 0: below half a grey level, its rounding to whole grey levels being
// noise of 0.29 itself.
struct window_case {
    const char* name;
    std::size_t count;
    std::size_t current;
    std::int32_t radius;
    bool alone;  // gives filter()'s picture of the current one
};

// The window call: radius 0 is filter() whatever it is handed, more takes
// the neighbours (at most the radius on each side), and a radius out of
// range or a picture outside the window is refused.
TEST(FilterStage, FiltersAPictureWithItsWindow) {
    constexpr int width = 40, height = 24;
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i < 5; ++i)
        pictures.push_back(
            with_noise(make_picture(picture_kind::patches, width, height, 0), 20.0, 40 + i));
    std::vector<const std::uint8_t*> window;
    for (const auto& picture : pictures) window.push_back(picture.data());
    rgb_frame_filter stage;
    const window_case cases[] = {{"radius 0 among five", 5, 2, 0, true},
                                 {"one picture at radius 2", 1, 0, 2, true},
                                 {"radius 1 among five", 5, 2, 1, false},
                                 {"radius 2 at the first", 5, 0, 2, false}};
    for (const window_case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::uint8_t* const own = window[row.current];
        std::vector<std::uint8_t> alone(pictures[0].size()), got(pictures[0].size());
        stage.filter(alone.data(), own, width, height, 4, 20.0f, filter_colour::opponent);
        stage.filter_window(got.data(), window.data(), row.count, row.current, width, height, 4,
                            20.0f, filter_colour::opponent, row.radius);
        EXPECT_EQ(got == alone, row.alone);
        if (row.alone) continue;
        // The window's neighbours past the radius are not taken.
        std::vector<std::uint8_t> trimmed(got.size());
        const std::size_t taken = std::min<std::size_t>(row.count, row.current + row.radius + 1);
        const std::size_t from = row.current > static_cast<std::size_t>(row.radius)
                                     ? row.current - static_cast<std::size_t>(row.radius)
                                     : 0;
        stage.filter_window(trimmed.data(), window.data() + from, taken - from, row.current - from,
                            width, height, 4, 20.0f, filter_colour::opponent, row.radius);
        EXPECT_EQ(trimmed, got);
    }
    std::vector<std::uint8_t> out(pictures[0].size());
    EXPECT_THROW(stage.filter_window(out.data(), window.data(), 5, 2, width, height, 4, 20.0f,
                                     filter_colour::rgb, 4),
                 std::invalid_argument);
    EXPECT_THROW(stage.filter_window(out.data(), window.data(), 5, 5, width, height, 4, 20.0f,
                                     filter_colour::rgb, 1),
                 std::invalid_argument);
}

TEST(NoiseEstimate, FindsTheNoiseAddedToEachChannel) {
    constexpr int width = 320, height = 240;
    const std::vector<std::uint8_t> clean = scene(width, height);
    const channel_values none = estimate_noise(clean.data(), width, height);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_LT(none[c], 0.5f) << "channel " << c;
    for (const double sigma : {2.0, 3.0, 5.0, 8.0, 12.0, 20.0, 30.0}) {
        SCOPED_TRACE("sigma " + std::to_string(sigma));
        const std::vector<std::uint8_t> noisy = with_noise(clean, sigma, 11);
        const channel_values found = estimate_noise(noisy.data(), width, height);
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_NEAR(found[c], sigma, 0.1 * sigma) << "channel " << c;
        }
    }
    // A channel's estimate is its own.
    std::vector<std::uint8_t> green_only = clean;
    const std::vector<std::uint8_t> noisy = with_noise(clean, 10.0, 3);
    for (std::size_t i = 1; i < green_only.size(); i += 3) green_only[i] = noisy[i];
    const channel_values found = estimate_noise(green_only.data(), width, height);
    EXPECT_LT(found[0], 0.5f);
    EXPECT_NEAR(found[1], 10.0f, 1.0f);
    EXPECT_LT(found[2], 0.5f);
}

TEST(NoiseEstimate, PicturesTooSmallForTheBandGiveZero) {
    const std::vector<std::uint8_t> noisy = noisy_rgb(8, 8, 1);
    for (const auto& [width, height] : {std::pair{4, 8}, std::pair{8, 4}, std::pair{0, 0}}) {
        EXPECT_EQ(estimate_noise(noisy.data(), width, height), (channel_values{0.0f, 0.0f, 0.0f}));
    }
    EXPECT_GT(estimate_noise(noisy.data(), 8, 8)[0], 0.0f) << "16 pixels of detail";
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
