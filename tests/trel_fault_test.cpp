// The filter library when the device fails during a call: the call is
// finished on the CPU path from the untouched plane, the fault is said once,
// and later calls use the device again. The faults come from an OpenCL layer
// (OPENCL_LAYERS, set by CTest) that fails one chosen call.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu_filter.h"
#include "planes.h"
#include "trel.h"

namespace {

using namespace testing_support;

plane on_cpu(plane p, int width, int height, int levels, float threshold) {
    trel::cpu_filter cpu;
    cpu.run(p.data(), width, height, levels, threshold);
    return p;
}

struct fault_case {
    const char* plan;  // BRISEL_CL_FAULT
    const char* when;
    int width, height;  // a new size each row, so the buffers are made anew
};

// Both shapes of kernels a device can run: a band of rows a work-item (one
// kernel a level) and a pixel a work-item (six a level).
struct kernel_shape {
    const char* name;  // TREL_KERNELS
    const char* second_level_kernel;
};

TEST(TrelDeviceFault, ACallThatFailsOnTheDeviceIsFinishedOnTheCpu) {
    for (const kernel_shape shape : {kernel_shape{"bands", "clEnqueueNDRangeKernel:2"},
                                     kernel_shape{"pixels", "clEnqueueNDRangeKernel:9"}}) {
        SCOPED_TRACE(shape.name);
        setenv("TREL_KERNELS", shape.name, 1);
        gpu_init(0);
        gpu_trel_init();
        unsetenv("TREL_KERNELS");
        constexpr int levels = 3;
        constexpr float threshold = 10.0f;
        const std::vector<fault_case> cases = {
            {"clEnqueueNDRangeKernel:1", "the first kernel", 64, 48},
            {shape.second_level_kernel, "a kernel of the second level", 65, 48},
            {"clFinish:1", "waiting for the kernels", 66, 48},
            {"clEnqueueReadBuffer:1", "reading the result back", 67, 48},
            {"clEnqueueReadBuffer:2", "reading back the second slice of a larger result", 512, 300},
            {"clCreateBuffer:2", "making the buffers for a new size", 68, 48},
        };
        bool first = true;
        for (const fault_case& row : cases) {
            SCOPED_TRACE(row.when);
            const plane source = noisy_plane(row.width, row.height, 128, 12, 7);
            plane filtered = source;
            setenv("BRISEL_CL_FAULT", row.plan, 1);
            testing::internal::CaptureStderr();
            gpu_trel_filter(filtered.data(), row.width, row.height, levels, threshold);
            const std::string said = testing::internal::GetCapturedStderr();
            unsetenv("BRISEL_CL_FAULT");

            EXPECT_NE(said.find("opencl_fault_layer: failing call"), std::string::npos)
                << "the layer made the call fail: " << said;
            EXPECT_EQ(said.find("this call is finished on the CPU") != std::string::npos, first)
                << "the fault is said once, on the first: " << said;
            first = false;
            EXPECT_EQ(filtered, on_cpu(source, row.width, row.height, levels, threshold))
                << "the CPU path's result, from the plane as it was";

            // The next call, with nothing failing, runs on the device again.
            plane again = source;
            testing::internal::CaptureStderr();
            gpu_trel_filter(again.data(), row.width, row.height, levels, threshold);
            EXPECT_EQ(testing::internal::GetCapturedStderr().find("fault"), std::string::npos);
            EXPECT_LE(
                max_difference(again, on_cpu(source, row.width, row.height, levels, threshold)),
                1e-3f);
        }
        gpu_trel_dinit();
        gpu_dinit();
    }
}

}  // namespace
