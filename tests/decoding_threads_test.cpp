// SPDX-License-Identifier: MIT
#include "decoding_threads.h"

#include <sched.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace testing_support;

struct rule_case {
    const char* setting;  // BRISEL_THREADS; null: unset
    int usable_cpus;
    int expected;
};

// A whole number from 1 to 64 is the count; anything else is the CPUs the
// process may use, from 1 to 16.
TEST(DecodingThreads, TheSettingOrTheUsableCpusUpToTheCap) {
    const std::vector<rule_case> cases = {
        {nullptr, 15, 15},
        {nullptr, 1, 1},
        {nullptr, 2, 2},
        {nullptr, 16, 16},
        {nullptr, 17, 16},
        {nullptr, 128, 16},
        {nullptr, 0, 1},
        {nullptr, -1, 1},
        {"1", 15, 1},
        {"4", 15, 4},
        {"04", 15, 4},
        {"15", 2, 15},
        {"32", 15, 32},
        {"64", 15, 64},
        {"65", 15, 15},
        {"1000000", 15, 15},
        {"99999999999999999999", 15, 15},
        {"0", 15, 15},
        {"-0", 15, 15},
        {"-3", 15, 15},
        {"", 15, 15},
        {"abc", 2, 2},
        {"4x", 15, 15},
        {"x4", 15, 15},
        {" 4", 15, 15},
        {"4 ", 15, 15},
        {"+4", 15, 15},
        {"2.5", 15, 15},
        {"0x10", 15, 15},
        {"-3", 40, 16},
    };
    for (const rule_case& row : cases) {
        SCOPED_TRACE(std::string("setting ") +
                     (row.setting ? "'" + std::string(row.setting) + "'" : std::string("unset")) +
                     ", " + std::to_string(row.usable_cpus) + " CPUs");
        EXPECT_EQ(decoding_threads(row.setting, row.usable_cpus), row.expected);
    }
}

struct size_case {
    const char* setting;
    int usable_cpus;
    long long pixels;
    int expected;
};

// Automatic counts give a small picture fewer threads, one for each 65536
// pixels; a count that is asked for stands whatever the size.
TEST(DecodingThreads, AutomaticCountsFollowThePictureSize) {
    const std::vector<size_case> cases = {
        {nullptr, 15, 64 * 40, 1},      {nullptr, 15, 320 * 240, 1},
        {nullptr, 15, 640 * 360, 3},    {nullptr, 15, 1280 * 720, 14},
        {nullptr, 15, 1920 * 1080, 15}, {nullptr, 2, 1920 * 1080, 2},
        {nullptr, 64, 3840 * 2160, 16}, {nullptr, 15, 0, 1},
        {"8", 15, 64 * 40, 8},          {"1", 15, 1920 * 1080, 1},
        {"junk", 15, 640 * 360, 3},     {nullptr, 15, 16000LL * 16000, 15},
    };
    for (const size_case& row : cases) {
        SCOPED_TRACE(std::string("setting ") + (row.setting ? row.setting : "unset") + ", " +
                     std::to_string(row.usable_cpus) + " CPUs, " + std::to_string(row.pixels) +
                     " pixels");
        EXPECT_EQ(decoding_threads(row.setting, row.usable_cpus, row.pixels), row.expected);
    }
}

struct process_case {
    const char* setting;  // BRISEL_THREADS; null: unset
    int cpus;             // the first this many CPUs the tests may use; 0: all of them
    int expected;         // 0: every CPU the tests may use, up to the cap
};

// The count for this process reads BRISEL_THREADS and the calling thread's
// affinity, as `taskset` and cpusets set it.
TEST(DecodingThreads, ReadsTheEnvironmentAndTheAffinity) {
    cpu_set_t every;
    ASSERT_EQ(sched_getaffinity(0, sizeof every, &every), 0);
    const int usable = CPU_COUNT(&every);
    const int all = usable < automatic_threads_cap ? usable : automatic_threads_cap;
    const std::vector<process_case> cases = {
        {nullptr, 0, 0}, {nullptr, 1, 1}, {nullptr, 2, 2}, {nullptr, 3, 3}, {"6", 0, 6},
        {"6", 1, 6},     {"0", 2, 2},     {"many", 0, 0},  {"-2", 1, 1},    {"100", 3, 3},
    };
    for (const process_case& row : cases) {
        SCOPED_TRACE(std::string("setting ") + (row.setting ? row.setting : "unset") + ", " +
                     std::to_string(row.cpus) + " CPUs");
        if (row.cpus > usable) {
            continue;  // not as many CPUs to narrow down to
        }
        cpu_set_t allowed = every;
        if (row.cpus > 0) {
            CPU_ZERO(&allowed);
            int taken = 0;
            for (int cpu = 0; cpu < CPU_SETSIZE && taken < row.cpus; ++cpu) {
                if (CPU_ISSET(cpu, &every)) {
                    CPU_SET(cpu, &allowed);
                    ++taken;
                }
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
        int threads = 0;
        {
            const scoped_environment setting("BRISEL_THREADS", row.setting);
            threads = decoding_threads();
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof every, &every), 0);
        EXPECT_EQ(threads, row.expected > 0 ? row.expected : all);
    }
}

}  // namespace
