// The filter library when the device fails during a call: the call is
// finished on the CPU path from the untouched plane, the fault is said once,
// and later calls use the device again. The faults come from an OpenCL layer
// (OPENCL_LAYERS, set by CTest) that fails one chosen call.

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_filter.h"
#include "trel.h"

namespace {

std::vector<float> noisy_plane(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(128.0f, 12.0f);
    std::vector<float> plane(static_cast<std::size_t>(width) * height);
    for (float& v : plane) v = std::min(255.0f, std::max(0.0f, noise(random)));
    return plane;
}

std::vector<float> on_cpu(std::vector<float> plane, int width, int height, int levels, float threshold) {
    trel::cpu_filter cpu;
    cpu.run(plane.data(), width, height, levels, threshold);
    return plane;
}

struct fault_case {
    const char* plan;  // BRISEL_CL_FAULT
    const char* when;
    int width, height;  // a new size each row, so the buffers are made anew
};

TEST(TrelDeviceFault, ACallThatFailsOnTheDeviceIsFinishedOnTheCpu) {
    gpu_init(0);
    gpu_trel_init();
    constexpr int levels = 3;
    constexpr float threshold = 10.0f;
    const std::vector<fault_case> cases = {
        {"clEnqueueNDRangeKernel:1", "the first kernel", 64, 48},
        {"clEnqueueNDRangeKernel:9", "a kernel of the second level", 65, 48},
        {"clFinish:1", "waiting for the kernels", 66, 48},
        {"clEnqueueReadBuffer:1", "reading the result back", 67, 48},
        {"clCreateBuffer:2", "making the buffers for a new size", 68, 48},
    };
    bool first = true;
    for (const fault_case& row : cases) {
        SCOPED_TRACE(row.when);
        const std::vector<float> source = noisy_plane(row.width, row.height, 7);
        std::vector<float> plane = source;
        setenv("BRISEL_CL_FAULT", row.plan, 1);
        testing::internal::CaptureStderr();
        gpu_trel_filter(plane.data(), row.width, row.height, levels, threshold);
        const std::string said = testing::internal::GetCapturedStderr();
        unsetenv("BRISEL_CL_FAULT");

        EXPECT_NE(said.find("opencl_fault_layer: failing call"), std::string::npos)
            << "the layer made the call fail: " << said;
        EXPECT_EQ(said.find("this call is finished on the CPU") != std::string::npos, first)
            << "the fault is said once, on the first: " << said;
        first = false;
        EXPECT_EQ(plane, on_cpu(source, row.width, row.height, levels, threshold))
            << "the CPU path's result, from the plane as it was";

        // The next call, with nothing failing, runs on the device again.
        std::vector<float> again = source;
        testing::internal::CaptureStderr();
        gpu_trel_filter(again.data(), row.width, row.height, levels, threshold);
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("fault"), std::string::npos);
        const std::vector<float> expected = on_cpu(source, row.width, row.height, levels, threshold);
        for (std::size_t i = 0; i < again.size(); ++i) ASSERT_NEAR(again[i], expected[i], 1e-3) << i;
    }
    gpu_trel_dinit();
    gpu_dinit();
}

}  // namespace
