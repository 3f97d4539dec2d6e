// The filter stage: float planes back to bytes, and a frame through the filter.

#include "filter_stage.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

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
        {0.0f, 0},
        {255.99f, 255},
        {17.5f, 17},
        {256.0f, 0},
        {257.9f, 1},
        {300.0f, 44},
        {-0.5f, 0},
        {-1.0f, 255},
        {-1.5f, 255},
        {-256.0f, 0},
        {std::nanf(""), 0},
        {9223372036854775808.0f, 0},
        {-9223372036854775808.0f, 0},
        {std::numeric_limits<float>::infinity(), 0},
        {1e30f, 0},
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
