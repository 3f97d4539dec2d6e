// SPDX-License-Identifier: MIT
// The filter library when the device fails during a call: the call is
// finished on the CPU path from the untouched plane, or, when the fault comes
// once the device's result has reached the whole plane, that result stands;
// the fault is said once, and later calls use the device again. The faults come from an OpenCL
// layer (OPENCL_LAYERS, set by CTest) that fails one chosen call.
//
// And when memory runs out, on either path: the planes are left untouched
// and that is said, and the process goes on. Large allocations fail where
// alloc_fault is preloaded (LD_PRELOAD, set by CTest but in the sanitizer
// builds). Both through libtrel 0's entry points and through a libtrel 1
// context, whose calls return what happened.

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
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

// `count` copies of `source` one after the other, placed so: a plane, or a
// picture's three.
struct placed_planes {
    placed_planes(const plane& source, placement where, int count)
        : length(source.size()),
          memory(static_cast<float*>(std::aligned_alloc(
                     4096, ((count * length + 1) * sizeof(float) + 4095) / 4096 * 4096)),
                 &std::free),
          first(memory.get() + (where == placement::in_place ? 0 : 1)) {
        for (int c = 0; c < count; ++c) std::copy(source.begin(), source.end(), first + c * length);
    }
    plane part(int c) const { return plane(first + c * length, first + (c + 1) * length); }

    std::size_t length;
    std::unique_ptr<float[], decltype(&std::free)> memory;
    float* first;
};

// `source` filtered in a plane placed so.
plane filter_placed(const plane& source, placement where, int width, int height, int levels,
                    float threshold) {
    const placed_planes placed(source, where, 1);
    gpu_trel_filter(placed.first, width, height, levels, threshold);
    return placed.part(0);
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
        // The block-matching pass's matching, after the garrote's two
        // and the Wiener pass's four, each pass finished; then its first
        // phase.
        {"clEnqueueNDRangeKernel:10", placement::copied, "clEnqueueNDRangeKernel\\(match_rows\\)",
         4},
        {"clEnqueueNDRangeKernel:11", placement::copied, "clEnqueueNDRangeKernel\\(group_rows\\)",
         4},
        {"clCreateBuffer:1", placement::copied, "clCreateBuffer\\(scratch\\)"},
        {"clCreateBuffer:6", placement::copied, "clCreateBuffer\\(the rows' scratch\\)"},
        {"clCreateBuffer:7", placement::copied, "clCreateBuffer\\(the matching's lists\\)", 4},
        {"clCreateBuffer:8", placement::copied, "clCreateBuffer\\(the matching's halves\\)", 4},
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

// Large allocations failing in this process, through alloc_fault's
// setting, where the file is preloaded.
class allocation_faults {
public:
    allocation_faults()
        : set_(reinterpret_cast<set_function>(dlsym(RTLD_DEFAULT, "brisel_alloc_fault_set"))) {}
    bool available() const { return set_ != nullptr; }
    // Allocations of more than `above` bytes fail once `after` of them have
    // been made.
    void fail_above(std::size_t above, long long after) const { set_(above, after); }
    void stop() const { set_(SIZE_MAX, 0); }

private:
    using set_function = void (*)(std::size_t, long long);
    set_function set_;
};

// What a libtrel 1 context's log received.
struct log_lines {
    std::vector<std::pair<int, std::string>> lines;
    static void take(void* user, int32_t level, const char* text) {
        static_cast<log_lines*>(user)->lines.emplace_back(level, text);
    }
    // The text of the lines at `level`, one a line.
    std::string at(int level) const {
        std::string text;
        for (const auto& [l, line] : lines)
            if (l == level) text += line + "\n";
        return text;
    }
};

struct context_deleter {
    void operator()(trel_context* context) const { trel_context_destroy(&context); }
};
using context_ptr = std::unique_ptr<trel_context, context_deleter>;

// A libtrel 1 context on `device`, logging everything into `log`; null
// when there is no such device.
context_ptr logged_context(int32_t device, log_lines& log) {
    trel_options options;
    trel_options_default(&options);
    options.device = device;
    options.threads = 2;
    options.log = log_lines::take;
    options.log_user = &log;
    options.log_level = TREL_LOG_DEBUG;
    trel_context* made = nullptr;
    const int result = trel_context_create(&options, &made);
    context_ptr context(made);
    return result == TREL_OK ? std::move(context) : nullptr;
}

// A device that fails during libtrel 1's call: the call returns
// TREL_FALLBACK with the CPU path's result, warns the first time in the
// context and says the later ones for debugging only; the next call
// without a fault runs on the device again.
TEST(TrelApiFault, ADeviceFaultIsAFallbackWithTheCpuPathsResult) {
    log_lines log;
    const context_ptr context = logged_context(0, log);
    if (!context) GTEST_SKIP() << "no OpenCL device";
    const std::string device = trel_context_device(context.get());
    trel_params params;
    trel_params_default(&params);
    params.levels = 3;
    const plane source = noisy_plane(64, 48, 128, 12, 7);
    const plane cpu_result = on_cpu(source, 64, 48, 3, params.threshold);
    const auto filter = [&] {
        placed_planes p(source, placement::copied, 1);
        const int result =
            trel_filter_plane(context.get(), &params, 64, 48, p.first, sizeof(float) * 64);
        return std::pair{result, p.part(0)};
    };
    setenv("BRISEL_CL_FAULT", "clEnqueueNDRangeKernel:1+", 1);
    log.lines.clear();
    const auto [first, first_plane] = filter();
    const auto [second, second_plane] = filter();
    unsetenv("BRISEL_CL_FAULT");
    EXPECT_EQ(first, TREL_FALLBACK);
    EXPECT_EQ(second, TREL_FALLBACK);
    EXPECT_EQ(first_plane, cpu_result);
    EXPECT_EQ(second_plane, cpu_result);
    const std::regex fault(
        "clEnqueueNDRangeKernel\\(clear_sums\\) failed with OpenCL error -5 "
        "\\(CL_OUT_OF_RESOURCES\\); this call is finished on the CPU\n");
    const std::string warned = log.at(TREL_LOG_WARN);
    EXPECT_TRUE(std::regex_match(warned, fault)) << "warned once: " << warned;
    EXPECT_NE(log.at(TREL_LOG_DEBUG).find("this call is finished on the CPU"), std::string::npos)
        << "the second fault, for debugging";
    EXPECT_EQ(log.at(TREL_LOG_ERROR), "");
    const auto [again, again_plane] = filter();
    EXPECT_EQ(again, TREL_OK);
    EXPECT_LE(max_difference(again_plane, cpu_result), 1e-3f);
    EXPECT_EQ(trel_context_device(context.get()), device);
}

// What a libtrel 1 call is given when memory runs short.
enum class api_call { plane, plane_apart, rgb24, opponent_rgba };

struct api_memory_case {
    const char* name;
    int32_t device;
    api_call call;
    long long after;      // allocations larger than a plane made before they fail
    const char* warning;  // what the device's fault says first; null: no device
};

// Short of memory, a libtrel 1 call returns TREL_ERROR_OUT_OF_MEMORY, says
// so in the context's log, leaves its pictures as they were, and the
// context filters once memory is to be had again.
TEST(TrelApiFault, ShortOfMemoryACallReturnsItsCodeAndLeavesThePicture) {
    const allocation_faults faults;
    if (!faults.available())
        GTEST_SKIP() << "alloc_fault is not preloaded (the sanitizers' allocators stand alone)";
    constexpr int width = 160, height = 120;
    const std::vector<api_memory_case> cases = {
        {"a plane's scratch on the CPU path", TREL_DEVICE_CPU, api_call::plane, 0, nullptr},
        {"a plane whose rows lie apart, gathered", TREL_DEVICE_CPU, api_call::plane_apart, 0,
         nullptr},
        {"an RGB24 picture's planes", TREL_DEVICE_CPU, api_call::rgb24, 0, nullptr},
        {"the opponent colours' planes, for RGBA", TREL_DEVICE_CPU, api_call::opponent_rgba, 1,
         nullptr},
        {"the device's buffers, then the CPU path's scratch", 0, api_call::plane, 0,
         "clCreateBuffer(scratch) failed"},
    };
    for (const api_memory_case& row : cases) {
        SCOPED_TRACE(row.name);
        log_lines log;
        const context_ptr context = logged_context(row.device, log);
        if (!context) GTEST_SKIP() << "no OpenCL device";
        trel_params params;
        trel_params_default(&params);
        params.levels = 4;
        if (row.call == api_call::opponent_rgba) params.colour = TREL_COLOUR_OPPONENT;
        const plane source = noisy_plane(width, 2 * height, 128, 12, 9);
        const std::vector<std::uint8_t> bytes(source.begin(), source.end());
        const std::size_t plane_bytes = sizeof(float) * width * height;
        // Each call on fresh copies of its picture, which it returns.
        const auto call = [&](bool short_of_memory) {
            plane floats = source;
            std::vector<std::uint8_t> in = bytes, out(bytes.size(), 0x5a);
            if (short_of_memory) faults.fail_above(plane_bytes / 4 - 1, row.after);
            int result = TREL_ERROR_INTERNAL;
            switch (row.call) {
                case api_call::plane:
                    result = trel_filter_plane(context.get(), &params, width, height, floats.data(),
                                               sizeof(float) * width);
                    break;
                case api_call::plane_apart:
                    result = trel_filter_plane(context.get(), &params, width / 2, height,
                                               floats.data(), sizeof(float) * width);
                    break;
                case api_call::rgb24:
                    result =
                        trel_filter_packed(context.get(), &params, width / 3, height,
                                           TREL_FORMAT_RGB24, in.data(), width, out.data(), width);
                    break;
                case api_call::opponent_rgba:
                    result =
                        trel_filter_packed(context.get(), &params, width / 4, height,
                                           TREL_FORMAT_RGBA, in.data(), width, in.data(), width);
                    break;
            }
            faults.stop();
            return std::tuple{result, floats, in, out};
        };
        log.lines.clear();
        const auto [result, floats, in, out] = call(true);
        EXPECT_STREQ(trel_result_name(result), "TREL_ERROR_OUT_OF_MEMORY");
        EXPECT_EQ(floats, source) << "the plane untouched";
        EXPECT_EQ(in, bytes) << "the input untouched";
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0x5a; }))
            << "the output untouched";
        EXPECT_NE(log.at(TREL_LOG_ERROR).find("not enough memory; the picture is left as it was"),
                  std::string::npos)
            << log.at(TREL_LOG_ERROR);
        if (row.warning) {
            EXPECT_NE(log.at(TREL_LOG_WARN).find(row.warning), std::string::npos)
                << log.at(TREL_LOG_WARN);
        }
        const auto [then, floats_then, in_then, out_then] = call(false);
        EXPECT_GE(then, 0) << trel_result_name(then);
        EXPECT_TRUE(floats_then != source || in_then != bytes || out_then != out) << "filtered";
    }
}

// What a call is given.
enum class given { plane, plane_out_of_range, rgb, opponent };

struct memory_case {
    const char* name;
    bool on_device;  // OpenCL device 0, a block a work-item; or the CPU path
    given what;
    long long after;      // allocations larger than a plane made before they fail
    placement where;      // of a plane
    const char* failing;  // the device's call the fault names; null: none said
};

// Whatever large allocation fails, of the library's scratch, of the
// device's buffers or of PoCL's own memory for them, the call leaves its
// planes as they were and says so, and the next call with memory to spare
// filters; regression rows: the OpenCL path aborted the process inside PoCL
// ("Assertion `p->mem_ptr != NULL' failed") and the CPU path said nothing.
TEST(TrelMemoryFault, ShortOfMemoryACallLeavesItsPlanesAndSaysSo) {
    const allocation_faults faults;
    if (!faults.available())
        GTEST_SKIP() << "alloc_fault is not preloaded (the sanitizers' allocators stand alone)";
    constexpr int width = 320, height = 240, levels = 4;
    constexpr float threshold = 10.0f;
    constexpr placement copied = placement::copied, in_place = placement::in_place;
    const char* const scratch = "clCreateBuffer\\(scratch\\)";
    const std::vector<memory_case> cases = {
        {"the CPU path's first scratch plane", false, given::plane, 0, copied, nullptr},
        {"the CPU path's third scratch plane", false, given::plane, 2, copied, nullptr},
        {"the copy of a plane with values outside the grey levels", false,
         given::plane_out_of_range, 0, copied, nullptr},
        {"the CPU path's scratch, for a plane with values outside the grey levels", false,
         given::plane_out_of_range, 1, copied, nullptr},
        {"a picture's scratch", false, given::rgb, 0, copied, nullptr},
        {"the CPU path's scratch, for a picture in opponent colours", false, given::opponent, 1,
         copied, nullptr},
        {"the device's first buffer", true, given::plane, 0, copied, scratch},
        {"the device's last buffer", true, given::plane, 4, copied, scratch},
        {"the device's first buffer, for a plane read in place", true, given::plane, 0, in_place,
         scratch},
        {"the device's buffers, for a plane with values outside the grey levels", true,
         given::plane_out_of_range, 1, copied, scratch},
        {"the device's buffers, for a picture", true, given::rgb, 3, copied, scratch},
        // After the picture's scratch and the device's five buffers.
        {"the guide's buffer, for a picture in opponent colours", true, given::opponent, 6, copied,
         "clCreateBuffer\\(guide\\)"},
    };
    for (const memory_case& row : cases) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStderr();
        if (row.on_device) setenv("TREL_KERNELS", "pixels", 1);
        gpu_init(row.on_device ? 0 : 1000);
        unsetenv("TREL_KERNELS");
        gpu_trel_init();
        const std::string set_up = testing::internal::GetCapturedStderr();
        if (row.on_device && set_up.find("filtering on OpenCL device 0") == std::string::npos) {
            gpu_dinit();
            GTEST_SKIP() << "no OpenCL device: " << set_up;
        }
        plane source = noisy_plane(width, height, 128, 12, 7);
        if (row.what == given::plane_out_of_range) {
            source[100] = -40.0f;
            source[2000] = 300.0f;
        }
        const bool picture = row.what == given::rgb || row.what == given::opponent;
        const int count = picture ? 3 : 1;
        const std::size_t plane_bytes = source.size() * sizeof(float);
        const auto call = [&](float* p) {
            if (picture) {
                gpu_trel_filter_colour(
                    p, p + source.size(), p + 2 * source.size(), width, height, levels, threshold,
                    row.what == given::rgb ? TREL_COLOUR_RGB : TREL_COLOUR_OPPONENT);
            } else {
                gpu_trel_filter(p, width, height, levels, threshold);
            }
        };

        placed_planes short_of_memory(source, row.where, count);
        testing::internal::CaptureStderr();
        faults.fail_above(plane_bytes - 1, row.after);
        call(short_of_memory.first);
        faults.stop();
        const std::string said = testing::internal::GetCapturedStderr();
        for (int c = 0; c < count; ++c)
            EXPECT_EQ(short_of_memory.part(c), source) << "plane " << c << " untouched";
        const std::string shortage =
            picture ? "trel: not enough memory to filter a 320x240 picture; its planes are left as "
                      "they were\n"
                    : "trel: not enough memory to filter a 320x240 plane; it is left as it was\n";
        EXPECT_NE(said.find(shortage), std::string::npos) << said;
        if (row.failing) {
            EXPECT_TRUE(std::regex_search(
                said, std::regex(std::string("trel: ") + row.failing +
                                 " failed with OpenCL error -[0-9]+ \\((CL_OUT_OF_HOST_MEMORY|"
                                 "CL_MEM_OBJECT_ALLOCATION_FAILURE)\\); this call is finished "
                                 "on the CPU\n")))
                << said;
        } else {
            EXPECT_EQ(said.find("OpenCL"), std::string::npos) << said;
        }

        // With memory to spare again, the same call filters.
        placed_planes spared(source, row.where, count);
        testing::internal::CaptureStderr();
        call(spared.first);
        const std::string said_then = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said_then.find("not enough memory"), std::string::npos) << said_then;
        if (!picture) {
            plane clamped = source;
            for (float& v : clamped) v = std::clamp(v, 0.0f, 255.0f);
            EXPECT_LE(
                max_difference(spared.part(0), on_cpu(clamped, width, height, levels, threshold)),
                1e-3f);
        }
        EXPECT_GT(max_difference(spared.part(count - 1), source), 1.0f) << "filtered";
        gpu_trel_dinit();
        gpu_dinit();
    }
}

// A shortage is said on the first call it stops, not on every one after,
// and again once a call in between has filtered. A larger plane than any
// before needs new scratch.
TEST(TrelMemoryFault, SaysAShortageOnceUntilACallFiltersAgain) {
    const allocation_faults faults;
    if (!faults.available())
        GTEST_SKIP() << "alloc_fault is not preloaded (the sanitizers' allocators stand alone)";
    testing::internal::CaptureStderr();
    gpu_init(1000);
    testing::internal::GetCapturedStderr();
    const auto said_in = [&](int width, bool short_of_memory) {
        const plane source = noisy_plane(width, 48, 128, 12, 3);
        plane p = source;
        testing::internal::CaptureStderr();
        if (short_of_memory) faults.fail_above(source.size() * sizeof(float) - 1, 0);
        gpu_trel_filter(p.data(), width, 48, 2, 10.0f);
        faults.stop();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p == source, short_of_memory) << "filtered only with memory to spare";
        return said.find("trel: not enough memory to filter a " + std::to_string(width) +
                         "x48 plane") != std::string::npos;
    };
    EXPECT_TRUE(said_in(64, true)) << "the first shortage";
    EXPECT_FALSE(said_in(64, true)) << "the same shortage, once said";
    EXPECT_FALSE(said_in(64, false)) << "filtered";
    EXPECT_TRUE(said_in(128, true)) << "a shortage after a call that filtered";
    gpu_dinit();
}

}  // namespace
