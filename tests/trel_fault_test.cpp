// SPDX-License-Identifier: MIT
// The filter library when the device fails during a call: the call is
// finished on the CPU path from the untouched plane, or, when the fault comes
// once the device's result has reached the whole plane, that result stands;
// the fault is said once, and later calls use the device again. The faults come from an OpenCL
// layer (OPENCL_LAYERS, set by CTest) that fails one chosen call.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_filter.h"
#include "planes.h"
#include "trel.h"
#include "worker_pool.h"

namespace {

using namespace testing_support;

plane on_cpu(plane p, int width, int height, int levels, float threshold) {
    trel::worker_pool pool(2);
    trel::cpu_filter cpu;
    cpu.run(pool, p.data(), width, height, levels, threshold);
    return p;
}

// Where the plane lies: on a page boundary, where a device that shares host
// memory reads and writes it in place, or 4 bytes off one, where it is
// copied in and the result read back.
enum class placement { in_place, copied };

// `source` filtered in a plane placed so, with what the library said.
plane filter_placed(const plane& source, placement where, int width, int height, int levels,
                    float threshold) {
    const std::size_t bytes = (source.size() + 1) * sizeof(float);
    const std::unique_ptr<float[], decltype(&std::free)> memory(
        static_cast<float*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096)), &std::free);
    float* p = memory.get() + (where == placement::in_place ? 0 : 1);
    std::copy(source.begin(), source.end(), p);
    gpu_trel_filter(p, width, height, levels, threshold);
    return plane(p, p + source.size());
}

// What a failed call leaves: the CPU path's result from the plane as it was,
// or, when the fault came once the device's result had reached the whole
// plane, that result.
enum class outcome { cpu_path, device_result };

struct fault_case {
    const char* plan;  // BRISEL_CL_FAULT
    const char* when;
    int width, height;  // a new size, but for one row, so the buffers are made anew
    placement where;
    outcome left;
};

// Both shapes of kernels a device can run: a kernel that clears the sums,
// then for each pass (three for three levels) the blocks' kernels and one to
// finish; a row of blocks a work-item (a kernel for each phase, two in the
// garrote's pass and four in each Wiener pass) and a block a work-item (a
// kernel for each phase each way: 4, then 16 and 16).
struct kernel_shape {
    const char* name;  // TREL_KERNELS
    const char* later_kernel;
    const char* last_kernel;  // of three levels on a plane read in place
};

TEST(TrelDeviceFault, ACallThatFailsOnTheDeviceLeavesAWholeResult) {
    for (const kernel_shape shape :
         {kernel_shape{"bands", "clEnqueueNDRangeKernel:7", "clEnqueueNDRangeKernel:14"},
          kernel_shape{"pixels", "clEnqueueNDRangeKernel:9", "clEnqueueNDRangeKernel:40"}}) {
        SCOPED_TRACE(shape.name);
        setenv("TREL_KERNELS", shape.name, 1);
        gpu_init(0);
        gpu_trel_init();
        unsetenv("TREL_KERNELS");
        constexpr int levels = 3;
        constexpr float threshold = 10.0f;
        constexpr placement copied = placement::copied, in_place = placement::in_place;
        constexpr outcome cpu = outcome::cpu_path, device = outcome::device_result;
        const std::vector<fault_case> cases = {
            {"clEnqueueNDRangeKernel:1", "the first kernel", 64, 48, copied, cpu},
            {shape.later_kernel, "a later kernel", 65, 48, copied, cpu},
            {shape.last_kernel, "the last kernel, on a plane read in place", 70, 20, in_place, cpu},
            {"clFinish:1", "waiting for the kernels", 66, 48, copied, cpu},
            // The result had been read back whole when the wait failed; the
            // CPU path used to filter it a second time.
            {"clFinish:2", "waiting for the result to be read back", 69, 48, copied, device},
            {"clFinish:2", "waiting for the result to reach a plane read in place", 71, 20,
             in_place, device},
            {"clCreateBuffer:1", "taking a plane read in place (the size of the row before)", 71,
             20, in_place, cpu},
            {"clEnqueueReadBuffer:1", "reading the result back", 67, 48, copied, cpu},
            {"clEnqueueReadBuffer:2", "reading back the second slice of a larger result", 512, 300,
             copied, cpu},
            {"clCreateBuffer:2", "making the buffers for a new size", 68, 48, copied, cpu},
        };
        bool first = true;
        for (const fault_case& row : cases) {
            SCOPED_TRACE(row.when);
            const plane source = noisy_plane(row.width, row.height, 128, 12, 7);
            setenv("BRISEL_CL_FAULT", row.plan, 1);
            testing::internal::CaptureStderr();
            const plane filtered =
                filter_placed(source, row.where, row.width, row.height, levels, threshold);
            const std::string said = testing::internal::GetCapturedStderr();
            unsetenv("BRISEL_CL_FAULT");

            EXPECT_NE(said.find("opencl_fault_layer: failing call"), std::string::npos)
                << "the layer made the call fail: " << said;
            EXPECT_EQ(said.find("this call is finished on the CPU") != std::string::npos, first)
                << "the fault is said once, on the first: " << said;
            first = false;

            // The next call, with nothing failing, runs on the device again.
            testing::internal::CaptureStderr();
            const plane again =
                filter_placed(source, row.where, row.width, row.height, levels, threshold);
            EXPECT_EQ(testing::internal::GetCapturedStderr().find("fault"), std::string::npos);
            const plane cpu_result = on_cpu(source, row.width, row.height, levels, threshold);
            EXPECT_LE(max_difference(again, cpu_result), 1e-3f);

            if (row.left == outcome::cpu_path) {
                EXPECT_EQ(filtered, cpu_result)
                    << "the CPU path's result, from the plane as it was";
            } else {
                EXPECT_EQ(filtered, again) << "the device's result, filtered once";
            }
        }
        gpu_trel_dinit();
        gpu_dinit();
    }
}

struct message_case {
    const char* plan;  // BRISEL_CL_FAULT, each a plan of its own
    placement where;
    const char* call;  // how the message names the call that failed
    int levels = 3;
};

// The fault's message names the call that failed, the kernel or the
// buffer where one is involved, and the error; regression rows: a failed
// buffer or kernel was said as "error failed with OpenCL error -5".
TEST(TrelDeviceFault, TheMessageNamesTheCallTheKernelAndTheError) {
    const std::vector<message_case> cases = {
        {"clEnqueueNDRangeKernel:1", placement::copied, "clEnqueueNDRangeKernel\\(clear_sums\\)"},
        {"clEnqueueNDRangeKernel:2", placement::copied, "clEnqueueNDRangeKernel\\(block_rows\\)"},
        // The block-matching pass's first phase, after the garrote's two
        // and the Wiener pass's four, each pass finished.
        {"clEnqueueNDRangeKernel:10", placement::copied, "clEnqueueNDRangeKernel\\(group_rows\\)",
         4},
        {"clCreateBuffer:1", placement::copied, "clCreateBuffer\\(scratch\\)"},
        {"clCreateBuffer:6", placement::copied, "clCreateBuffer\\(the rows' scratch\\)"},
        {"clCreateBuffer:7", placement::in_place, "clCreateBuffer\\(the caller's plane\\)"},
        {"clEnqueueWriteBuffer:1", placement::copied, "clEnqueueWriteBuffer\\(plane\\)"},
        {"clFinish:1", placement::copied, "clFinish\\(the kernels\\)"},
        {"clEnqueueReadBuffer:1", placement::copied, "clEnqueueReadBuffer\\((result|slice)\\)"},
    };
    for (const message_case& row : cases) {
        SCOPED_TRACE(row.plan);
        // A library set up afresh, whose first fault is said.
        testing::internal::CaptureStderr();
        setenv("TREL_KERNELS", "bands", 1);
        gpu_init(0);
        unsetenv("TREL_KERNELS");
        gpu_trel_init();
        const std::string set_up = testing::internal::GetCapturedStderr();
        if (set_up.find("filtering on OpenCL device 0") == std::string::npos) {
            gpu_dinit();
            GTEST_SKIP() << "no OpenCL device: " << set_up;
        }
        const plane source = noisy_plane(64, 48, 128, 12, 7);
        setenv("BRISEL_CL_FAULT", row.plan, 1);
        testing::internal::CaptureStderr();
        filter_placed(source, row.where, 64, 48, row.levels, 10.0f);
        const std::string said = testing::internal::GetCapturedStderr();
        unsetenv("BRISEL_CL_FAULT");
        EXPECT_TRUE(std::regex_search(
            said, std::regex(std::string("trel: ") + row.call +
                             " failed with OpenCL error -5 \\(CL_OUT_OF_RESOURCES\\); this call is "
                             "finished on the CPU")))
            << said;
        gpu_trel_dinit();
        gpu_dinit();
    }
}

}  // namespace
