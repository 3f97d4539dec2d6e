// SPDX-License-Identifier: MIT
// The engine behind libtrel's entry points: device choice, the OpenCL path,
// the fallback to the CPU path, the colour modes and pictures of bytes.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cl_handles.h"
#include "cpu_filter.h"
#include "device_choice.h"
#include "engine.h"
#include "trel.h"

namespace trel {
extern const char* const kernel_source;  // kernels.cl, compiled in
}

namespace {

using namespace trel;

// The name of an OpenCL error code, for the codes a filter call can meet.
const char* error_name(cl_int code) {
    switch (code) {
        case CL_DEVICE_NOT_AVAILABLE: return "CL_DEVICE_NOT_AVAILABLE";
        case CL_MEM_OBJECT_ALLOCATION_FAILURE: return "CL_MEM_OBJECT_ALLOCATION_FAILURE";
        case CL_OUT_OF_RESOURCES: return "CL_OUT_OF_RESOURCES";
        case CL_OUT_OF_HOST_MEMORY: return "CL_OUT_OF_HOST_MEMORY";
        case CL_BUILD_PROGRAM_FAILURE: return "CL_BUILD_PROGRAM_FAILURE";
        case CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST:
            return "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST";
        case CL_INVALID_VALUE: return "CL_INVALID_VALUE";
        case CL_INVALID_CONTEXT: return "CL_INVALID_CONTEXT";
        case CL_INVALID_COMMAND_QUEUE: return "CL_INVALID_COMMAND_QUEUE";
        case CL_INVALID_MEM_OBJECT: return "CL_INVALID_MEM_OBJECT";
        case CL_INVALID_PROGRAM_EXECUTABLE: return "CL_INVALID_PROGRAM_EXECUTABLE";
        case CL_INVALID_KERNEL_NAME: return "CL_INVALID_KERNEL_NAME";
        case CL_INVALID_KERNEL: return "CL_INVALID_KERNEL";
        case CL_INVALID_ARG_INDEX: return "CL_INVALID_ARG_INDEX";
        case CL_INVALID_ARG_VALUE: return "CL_INVALID_ARG_VALUE";
        case CL_INVALID_ARG_SIZE: return "CL_INVALID_ARG_SIZE";
        case CL_INVALID_KERNEL_ARGS: return "CL_INVALID_KERNEL_ARGS";
        case CL_INVALID_WORK_DIMENSION: return "CL_INVALID_WORK_DIMENSION";
        case CL_INVALID_WORK_GROUP_SIZE: return "CL_INVALID_WORK_GROUP_SIZE";
        case CL_INVALID_GLOBAL_WORK_SIZE: return "CL_INVALID_GLOBAL_WORK_SIZE";
        case CL_INVALID_BUFFER_SIZE: return "CL_INVALID_BUFFER_SIZE";
        case CL_INVALID_EVENT: return "CL_INVALID_EVENT";
        case CL_INVALID_OPERATION: return "CL_INVALID_OPERATION";
        default: return nullptr;
    }
}

// A failed OpenCL call, named by the call (with the kernel where one is
// involved) and by its error: "clEnqueueNDRangeKernel(finish) failed with
// OpenCL error -5 (CL_OUT_OF_RESOURCES)".
struct cl_failure : std::runtime_error {
    cl_failure(const std::string& call, cl_int code)
        : std::runtime_error(
              call + " failed with OpenCL error " + std::to_string(code) +
              (error_name(code) ? std::string(" (") + error_name(code) + ")" : std::string())) {}
};

void check(cl_int code, const std::string& call) {
    if (code != CL_SUCCESS) throw cl_failure(call, code);
}

// A fault reported once the result had reached the whole plane: the call's
// work was done, so its result stands. Its text is kept without allocating,
// so that it is thrown as it is even when memory is short: anything else
// would send the plane to the CPU path to be filtered a second time.
struct fault_after_result : std::exception {
    explicit fault_after_result(const char* what) noexcept {
        std::snprintf(text_, sizeof text_, "%s", what);
    }
    const char* what() const noexcept override { return text_; }

private:
    char text_[256];
};

// A text property of an OpenCL object (clGetDeviceInfo, clGetPlatformInfo).
template <typename Object, typename Info, typename Query>
std::string info_text(Query query, Object object, Info what) {
    std::size_t size = 0;
    query(object, what, 0, nullptr, &size);
    std::string text(size, '\0');
    query(object, what, size, text.data(), nullptr);
    return text.c_str();
}

// Every device of every platform: GPUs first, then the others, each group in
// platform order, then device order.
std::vector<std::pair<cl_platform_id, cl_device_id>> list_devices() {
    cl_uint platform_count = 0;
    if (clGetPlatformIDs(0, nullptr, &platform_count) != CL_SUCCESS || platform_count == 0)
        return {};
    std::vector<cl_platform_id> platforms(platform_count);
    clGetPlatformIDs(platform_count, platforms.data(), nullptr);
    std::vector<std::pair<cl_platform_id, cl_device_id>> devices;
    for (cl_platform_id platform : platforms) {
        cl_uint count = 0;
        if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &count) != CL_SUCCESS)
            continue;
        std::vector<cl_device_id> ids(count);
        clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, count, ids.data(), nullptr);
        for (cl_device_id id : ids) devices.emplace_back(platform, id);
    }
    const auto is_gpu = [](const std::pair<cl_platform_id, cl_device_id>& d) {
        cl_device_type type = 0;
        clGetDeviceInfo(d.second, CL_DEVICE_TYPE, sizeof type, &type, nullptr);
        return (type & CL_DEVICE_TYPE_GPU) != 0;
    };
    std::stable_partition(devices.begin(), devices.end(), is_gpu);
    return devices;
}

// The devices, listed once a process: the ICD loader and PoCL set up their
// platforms on the first listing, and contexts made on several threads at
// once crashed inside it when each listed them for itself. The first caller
// lists them while the others wait.
const std::vector<std::pair<cl_platform_id, cl_device_id>>& all_devices() {
    static const std::vector<std::pair<cl_platform_id, cl_device_id>> devices = list_devices();
    return devices;
}

const char* const kernel_names[] = {"clear_sums",      "block_rows", "blocks", "match_rows",
                                    "match",           "group_rows", "groups", "temporal_match",
                                    "temporal_groups", "finish"};
enum kernel_index {
    clear_sums,
    block_rows,
    blocks,
    match_rows,
    match,
    group_rows,
    groups,
    temporal_match,
    temporal_groups,
    finish,
    kernel_count
};

// A kernel's argument of local memory, `bytes` of it for each work-group.
struct local_memory {
    std::size_t bytes;
};

// Sets the arguments of kernel `name` in order.
template <typename... Args>
void set_args(cl_kernel kernel, const char* name, const Args&... args) {
    cl_uint index = 0;
    const auto set = [&](const auto& arg) {
        cl_int code = CL_SUCCESS;
        if constexpr (std::is_same_v<std::decay_t<decltype(arg)>, local_memory>) {
            code = clSetKernelArg(kernel, index, arg.bytes, nullptr);
        } else {
            code = clSetKernelArg(kernel, index, sizeof arg, &arg);
        }
        check(code, std::string("clSetKernelArg(") + name + ", " + std::to_string(index) + ")");
        ++index;
    };
    (set(args), ...);
}

// How a device runs a pass. CPU devices take a row of blocks a work-item, as
// the CPU path takes them on each core; other devices a block a work-item,
// the shape a GPU wants. TREL_KERNELS=bands or =pixels overrides the choice.
bool wants_bands(cl_device_id device) {
    if (const char* chosen = std::getenv("TREL_KERNELS")) {
        if (std::strcmp(chosen, "bands") == 0) return true;
        if (std::strcmp(chosen, "pixels") == 0) return false;
    }
    cl_device_type type = 0;
    clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof type, &type, nullptr);
    return (type & CL_DEVICE_TYPE_CPU) != 0;
}

// Whether a device keeps each kernel's time for the debug log: asked for with
// TREL_PROFILE=1, since a profiling queue slows PoCL by several milliseconds
// a plane.
bool wants_profile(const logger& log) {
    const char* asked = std::getenv("TREL_PROFILE");
    return log.wants(TREL_LOG_DEBUG) && asked && std::strcmp(asked, "1") == 0;
}

}  // namespace

namespace trel {

// The filter on one OpenCL device: kernels built once, buffers made once per
// plane size.
class opencl_filter {
public:
    // `profiled`: each kernel's time on the device is kept (profile_line).
    opencl_filter(cl_platform_id platform, cl_device_id device, bool profiled)
        : device_(device),
          name_(info_text(clGetDeviceInfo, device, CL_DEVICE_NAME)),
          bands_(wants_bands(device)),
          profiled_(profiled) {
        const cl_context_properties properties[] = {
            CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
        cl_int error = CL_SUCCESS;
        context_.reset(clCreateContext(properties, 1, &device, nullptr, nullptr, &error));
        check(error, "clCreateContext");
        cl_bool unified = CL_FALSE;
        clGetDeviceInfo(device, CL_DEVICE_HOST_UNIFIED_MEMORY, sizeof unified, &unified, nullptr);
        unified_ = unified == CL_TRUE;
        queue_.reset(clCreateCommandQueue(context_.get(), device,
                                          profiled ? CL_QUEUE_PROFILING_ENABLE : 0, &error));
        check(error, "clCreateCommandQueue");
        // A device that shares host memory copies the result out in slices
        // on a queue that runs them side by side, where it can.
        cl_command_queue_properties can = 0;
        clGetDeviceInfo(device, CL_DEVICE_QUEUE_PROPERTIES, sizeof can, &can, nullptr);
        if (unified_ && (can & CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE)) {
            result_queue_.reset(clCreateCommandQueue(
                context_.get(), device, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, &error));
            check(error, "clCreateCommandQueue(out of order)");
        }
        cl_uint units = 1;
        clGetDeviceInfo(device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units, nullptr);
        band_count_ = std::max<cl_uint>(units, 1);
        cl_uint alignment_bits = 0;
        clGetDeviceInfo(device, CL_DEVICE_MEM_BASE_ADDR_ALIGN, sizeof alignment_bits,
                        &alignment_bits, nullptr);
        base_alignment_ = std::max<std::size_t>(alignment_bits / 8, alignof(float));
        clGetDeviceInfo(device, CL_DEVICE_LOCAL_MEM_SIZE, sizeof local_bytes_, &local_bytes_,
                        nullptr);
        std::size_t sizes_bytes = 0;
        clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_ITEM_SIZES, 0, nullptr, &sizes_bytes);
        std::vector<std::size_t> sizes(std::max<std::size_t>(sizes_bytes / sizeof(std::size_t), 2),
                                       1);
        clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizes.size() * sizeof(std::size_t),
                        sizes.data(), nullptr);
        most_items_[0] = sizes[0];
        most_items_[1] = sizes[1];
    }

    void build() {
        cl_int error = CL_SUCCESS;
        const char* source = kernel_source;
        program_.reset(clCreateProgramWithSource(context_.get(), 1, &source, nullptr, &error));
        check(error, "clCreateProgramWithSource");
        if (clBuildProgram(program_.get(), 1, &device_, "-cl-std=CL1.2", nullptr, nullptr) !=
            CL_SUCCESS) {
            std::size_t size = 0;
            clGetProgramBuildInfo(program_.get(), device_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
            std::string log(size, '\0');
            clGetProgramBuildInfo(program_.get(), device_, CL_PROGRAM_BUILD_LOG, size, log.data(),
                                  nullptr);
            throw std::runtime_error("the kernels did not build: " + std::string(log.c_str()));
        }
        for (int k = 0; k < kernel_count; ++k) {
            kernels_[k].reset(clCreateKernel(program_.get(), kernel_names[k], &error));
            check(error, std::string("clCreateKernel(") + kernel_names[k] + ")");
        }
        if (!bands_) choose_match_tile();
    }

    bool built() const { return kernels_[finish] != nullptr; }

    // Lets the kernels and buffers go, keeping the device's context and
    // queues: build() makes the kernels again.
    void release() {
        for (kernel_ptr& kernel : kernels_) kernel.reset();
        program_.reset();
        for (buffer_ptr* buffer : {&plane_, &estimate_, &change_sum_, &weight_sum_, &result_,
                                   &guide_, &lists_, &halves_})
            buffer->reset();
        row_scratch_.reset();
        matched_ = false;
        width_ = height_ = 0;
        release_temporal();
    }

    // The temporal filter's groups of picture `current` of `guides`
    // (`count` planes one after the other), following `motion` (as
    // temporal_filter::motion gives it), kept on the device for
    // run_temporal.
    void match_temporal(const float* guides, int count, int current, int width, int height,
                        float threshold, const int* motion) {
        make_temporal_buffers(count, width, height);
        check(clEnqueueWriteBuffer(queue_.get(), temporal_motion_.get(), CL_FALSE, 0,
                                   temporal_motion_bytes(count, width, height), motion, 0, nullptr,
                                   nullptr),
              "clEnqueueWriteBuffer(the window's motion)");
        const std::size_t bytes = static_cast<std::size_t>(width) * height * sizeof(float);
        check(clEnqueueWriteBuffer(queue_.get(), temporal_window_.get(), CL_TRUE, 0,
                                   bytes * static_cast<std::size_t>(count), guides, 0, nullptr,
                                   nullptr),
              "clEnqueueWriteBuffer(the window to match in)");
        const float tau = trel_temporal_tau(trel_noise_variance(threshold));
        set_args(kernels_[temporal_match].get(), kernel_names[temporal_match],
                 temporal_window_.get(), cl_int{width}, cl_int{height}, cl_int{count},
                 cl_int{current}, tau, temporal_motion_.get(), temporal_groups_.get());
        const std::size_t area[2] = {
            static_cast<std::size_t>(trel_block_count(width, trel_match_step)),
            static_cast<std::size_t>(trel_block_count(height, trel_match_step))};
        launch(temporal_match, 2, area, nullptr);
        check(clFinish(queue_.get()), "clFinish(the temporal matching)");
        take_profile();
    }

    // Picture `current` of `window` filtered with the groups match_temporal
    // found, guided by `estimates`, into `out` (width x height floats),
    // clamped where `clamped`; `spectrum` as for run.
    void run_temporal(const float* window, const float* estimates, int count, int current,
                      int width, int height, int radius, float threshold, const float* spectrum,
                      bool clamped, float* out) {
        const std::size_t size = static_cast<std::size_t>(width) * height;
        const std::size_t bytes = size * sizeof(float);
        take_spectrum(spectrum);
        try {
            const std::size_t all = bytes * static_cast<std::size_t>(count);
            check(clEnqueueWriteBuffer(queue_.get(), temporal_window_.get(), CL_FALSE, 0, all,
                                       window, 0, nullptr, nullptr),
                  "clEnqueueWriteBuffer(the window)");
            check(clEnqueueWriteBuffer(queue_.get(), temporal_estimates_.get(), CL_FALSE, 0, all,
                                       estimates, 0, nullptr, nullptr),
                  "clEnqueueWriteBuffer(the window's estimates)");
            check(clEnqueueCopyBuffer(queue_.get(), temporal_window_.get(), plane_.get(),
                                      bytes * static_cast<std::size_t>(current), 0, bytes, 0,
                                      nullptr, nullptr),
                  "clEnqueueCopyBuffer(the filtered picture)");
            set_args(kernels_[clear_sums].get(), kernel_names[clear_sums], change_sum_.get(),
                     weight_sum_.get());
            launch(clear_sums, 1, &size, nullptr);
            const cl_int phases = static_cast<cl_int>(trel_temporal_phases(radius));
            const long columns = trel_block_count(width, trel_match_step);
            const long rows = trel_block_count(height, trel_match_step);
            const auto per_phase = [&](long references, cl_int phase) {
                return static_cast<std::size_t>(
                    std::max<long>(0, (references - phase + phases - 1) / phases));
            };
            const float sigma2 = trel_noise_variance(threshold);
            for (cl_int phase_y = 0; phase_y < phases; ++phase_y)
                for (cl_int phase_x = 0; phase_x < phases; ++phase_x) {
                    const std::size_t area[2] = {per_phase(columns, phase_x),
                                                 per_phase(rows, phase_y)};
                    if (area[0] == 0 || area[1] == 0) continue;
                    set_args(kernels_[temporal_groups].get(), kernel_names[temporal_groups],
                             temporal_window_.get(), temporal_estimates_.get(), cl_int{width},
                             cl_int{height}, cl_int{current}, phases, phase_x, phase_y, sigma2,
                             spectrum_[0], spectrum_[1], spectrum_[2], spectrum_[3],
                             temporal_groups_.get(), change_sum_.get(), weight_sum_.get());
                    launch(temporal_groups, 2, area, nullptr);
                }
            set_args(kernels_[finish].get(), kernel_names[finish], plane_.get(), change_sum_.get(),
                     weight_sum_.get(), result_.get(), cl_int{clamped}, cl_int{0});
            launch(finish, 1, &size, nullptr);
            check(clEnqueueReadBuffer(queue_.get(), result_.get(), CL_TRUE, 0, bytes, out, 0,
                                      nullptr, nullptr),
                  "clEnqueueReadBuffer(the window's result)");
            take_profile();
        } catch (...) {
            // No command may still read the caller's memory once this call
            // has gone on to the CPU path.
            clFinish(queue_.get());
            throw;
        }
    }

    // The kernels' spectrum arguments for `spectrum` (cpu_filter::run's).
    void take_spectrum(const float* spectrum) {
        float table[trel_block_area];
        spectrum_table(spectrum, table);
        for (int i = 0; i < 4; ++i) std::memcpy(&spectrum_[i], table + 16 * i, sizeof spectrum_[i]);
    }

    // `guide` and `spectrum` as for cpu_filter::run. Where `matched_before`,
    // the blocks match in what the call before matched in (the same values,
    // of the same size): its matching is kept, where that call ran here and
    // matched, rather than made again.
    void run(float* plane, int width, int height, int levels, float threshold, bool clamped,
             const float* guide, const float* spectrum, bool matched_before) {
        const std::size_t count = static_cast<std::size_t>(width) * height;
        const std::size_t bytes = count * sizeof(float);
        const bool matching = matches_any(levels);
        const bool keeps =
            matching && matched_before && matched_ && width == width_ && height == height_;
        matched_ = false;
        // Every buffer the call uses is made before any command is queued,
        // so that a shortage of memory stops it before any work.
        if (width != width_ || height != height_) make_buffers(width, height, bytes);
        if (guide && !guide_)
            guide_ = make_buffer(CL_MEM_READ_ONLY, bytes, "clCreateBuffer(guide)");
        if (matching) make_matching_buffers(width, height);
        take_spectrum(spectrum);
        buffer_ptr wrapped;
        try {
            const cl_mem input = take_plane(plane, count, wrapped);
            const cl_mem match_in = keeps ? nullptr : guide ? take_guide(guide, bytes) : input;
            run_passes(input, match_in, width, height, levels, threshold, clamped);
            check(clFinish(queue_.get()), "clFinish(the kernels)");
            take_profile();
        } catch (...) {
            // No command may still read the caller's plane once this call
            // has gone on to the CPU path and returned.
            clFinish(queue_.get());
            throw;
        }
        matched_ = matching;
        give_result(plane, count);
    }

    const std::string& device_name() const { return name_; }

    // The speed line has noted the commands run since it noted the last;
    // `afresh`: its mean starts with them, and so does the profile.
    void noted(bool afresh) {
        for (int k = 0; k < kernel_count; ++k) {
            if (afresh) profile_[k] = since_noted_[k];
            since_noted_[k] = {};
        }
    }

    // Where a profiled device's time went since the line before, a plane of
    // `planes` at a time: "KERNEL MS (RUNS), ..." for each kernel that ran,
    // in milliseconds a plane and runs a plane; empty when not profiled or
    // nothing ran.
    std::string profile_line(long planes) {
        std::string line;
        for (int k = 0; k < kernel_count; ++k) {
            if (profile_[k].runs == 0) continue;
            char part[96];
            const double each = 1.0 / static_cast<double>(std::max(planes, 1L));
            std::snprintf(part, sizeof part, "%s%s %.2f ms (%.3g)", line.empty() ? "" : ", ",
                          kernel_names[k], profile_[k].nanoseconds * 1e-6 * each,
                          static_cast<double>(profile_[k].runs) * each);
            line += part;
            profile_[k] = {};
        }
        return line;
    }

private:
    // The kernels' times of the commands run since the last call, added up
    // by kernel.
    void take_profile() {
        for (const auto& [k, event] : profiled_runs_) {
            cl_ulong start = 0, end = 0;
            if (clGetEventProfilingInfo(event.get(), CL_PROFILING_COMMAND_START, sizeof start,
                                        &start, nullptr) != CL_SUCCESS ||
                clGetEventProfilingInfo(event.get(), CL_PROFILING_COMMAND_END, sizeof end, &end,
                                        nullptr) != CL_SUCCESS)
                continue;
            for (kernel_time* time : {&profile_[k], &since_noted_[k]}) {
                time->nanoseconds += static_cast<double>(end - start);
                ++time->runs;
            }
        }
        profiled_runs_.clear();
    }

    // The plane as the kernels read it. A device that shares host memory
    // reads it where it lies when its address suits the device; otherwise,
    // and on other devices, it is copied into a buffer kept for the size.
    cl_mem take_plane(float* plane, std::size_t count, buffer_ptr& wrapped) {
        const std::size_t bytes = count * sizeof(float);
        if (unified_ && reinterpret_cast<std::uintptr_t>(plane) % base_alignment_ == 0) {
            cl_int error = CL_SUCCESS;
            wrapped.reset(clCreateBuffer(context_.get(), CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR,
                                         bytes, plane, &error));
            check(error, "clCreateBuffer(the caller's plane)");
            return wrapped.get();
        }
        check(clEnqueueWriteBuffer(queue_.get(), plane_.get(), CL_FALSE, 0, bytes, plane, 0,
                                   nullptr, nullptr),
              "clEnqueueWriteBuffer(plane)");
        return plane_.get();
    }

    // The guide in its buffer, made the first time one is given for the size.
    cl_mem take_guide(const float* guide, std::size_t bytes) {
        check(clEnqueueWriteBuffer(queue_.get(), guide_.get(), CL_FALSE, 0, bytes, guide, 0,
                                   nullptr, nullptr),
              "clEnqueueWriteBuffer(guide)");
        return guide_.get();
    }

    // The result lies in a buffer of its own and reaches the plane only once
    // everything else has run, so a failure before then leaves the plane
    // untouched. A failure reported while it arrives is looked into: when
    // every command that writes the plane has completed, the plane is whole
    // and the result stands; otherwise none has run (a slice that fails to
    // queue fails them all) and the plane is as it was.
    void give_result(float* plane, std::size_t count) {
        std::vector<event_ptr> writes;
        try {
            if (result_queue_) {
                read_in_slices(plane, count, writes);
            } else {
                writes.reserve(1);
                enqueue_write(writes, "clEnqueueReadBuffer(result)", [&](cl_event* done) {
                    return clEnqueueReadBuffer(queue_.get(), result_.get(), CL_TRUE, 0,
                                               count * sizeof(float), plane, 0, nullptr, done);
                });
            }
        } catch (const std::exception& error) {
            clFinish(queue_.get());
            if (result_queue_) clFinish(result_queue_.get());
            if (!writes.empty() && std::all_of(writes.begin(), writes.end(), completed))
                throw fault_after_result(error.what());
            throw;
        }
    }

    // Runs `enqueue`, a command that writes the caller's plane, and keeps its
    // event in `writes` (reserved beforehand) even when the call fails.
    template <typename Enqueue>
    static void enqueue_write(std::vector<event_ptr>& writes, const char* call, Enqueue enqueue) {
        cl_event done = nullptr;
        const cl_int code = enqueue(&done);
        if (done) writes.emplace_back(done);
        check(code, call);
    }

    static bool completed(const event_ptr& event) {
        cl_int status = CL_QUEUED;
        return clGetEventInfo(event.get(), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status,
                              &status, nullptr) == CL_SUCCESS &&
               status == CL_COMPLETE;
    }

    // A device that shares host memory copies the result out in slices, side
    // by side. No slice starts before all are queued: should one fail to
    // queue, the gate fails and so do the others.
    void read_in_slices(float* plane, std::size_t count, std::vector<event_ptr>& writes) {
        cl_int error = CL_SUCCESS;
        const event_ptr gate(clCreateUserEvent(context_.get(), &error));
        check(error, "clCreateUserEvent");
        cl_event gate_event = gate.get();
        const std::size_t slice =
            std::max<std::size_t>((count + band_count_ - 1) / band_count_, 1 << 16);
        writes.reserve((count + slice - 1) / slice);
        try {
            for (std::size_t begin = 0; begin < count; begin += slice) {
                const std::size_t length = std::min(slice, count - begin);
                enqueue_write(writes, "clEnqueueReadBuffer(slice)", [&](cl_event* done) {
                    return clEnqueueReadBuffer(result_queue_.get(), result_.get(), CL_FALSE,
                                               begin * sizeof(float), length * sizeof(float),
                                               plane + begin, 1, &gate_event, done);
                });
            }
        } catch (...) {
            clSetUserEventStatus(gate_event, CL_INVALID_OPERATION);
            throw;
        }
        check(clSetUserEventStatus(gate_event, CL_COMPLETE), "clSetUserEventStatus(slices)");
        check(clFinish(result_queue_.get()), "clFinish(the result's slices)");
    }

    // The passes as the CPU path runs them: the sums cleared, then each pass
    // adds up its blocks (or groups) phase by phase and finishes into the
    // estimate (clearing the sums for the next pass) or the result. The
    // first block-matching pass matches in `guide`, or where that is null
    // takes the lists the call before left; any later one takes its lists.
    void run_passes(cl_mem input, cl_mem guide, int width, int height, int levels, float threshold,
                    bool clamped) {
        const std::size_t count = static_cast<std::size_t>(width) * height;
        const float sigma2 = trel_noise_variance(threshold);
        const float garrote2 = garrote_gain * garrote_gain * sigma2;
        const level_plan& plan = plan_for(levels);
        const int pass_count = plan.count;
        // One matching serves every matched pass: it keeps as many nearest
        // blocks as the largest group, whose first are the smaller groups'.
        int listed = 0;
        for (int pass = 0; pass < pass_count; ++pass)
            if (plan.pass[pass].kind == pass_kind::matched)
                listed = std::max(listed, plan.pass[pass].group);
        set_args(kernels_[clear_sums].get(), kernel_names[clear_sums], change_sum_.get(),
                 weight_sum_.get());
        launch(clear_sums, 1, &count, nullptr);
        for (int pass = 1; pass <= pass_count; ++pass) {
            const pass_plan& planned = plan.pass[pass - 1];
            if (planned.kind == pass_kind::matched) {
                run_groups(input, guide, width, height, planned.group, listed, sigma2);
                guide = nullptr;
            } else {
                const bool wiener = planned.kind == pass_kind::wiener;
                run_blocks(input, wiener, planned.step, width, height, wiener ? sigma2 : garrote2);
            }
            const bool last = pass == pass_count;
            set_args(kernels_[finish].get(), kernel_names[finish], input, change_sum_.get(),
                     weight_sum_.get(), last ? result_.get() : estimate_.get(),
                     cl_int{last && clamped}, cl_int{!last});
            launch(finish, 1, &count, nullptr);
        }
    }

    // The blocks of a garrote or (where `is_wiener`) Wiener pass, `block_step`
    // pixels apart, phase by phase.
    void run_blocks(cl_mem input, bool is_wiener, long block_step, int width, int height,
                    float parameter) {
        const cl_int wiener = is_wiener;
        const cl_mem estimate = wiener ? estimate_.get() : input;
        const cl_int step = static_cast<cl_int>(block_step);
        const cl_int phases = static_cast<cl_int>(trel_block_phases(step));
        const long block_columns = trel_block_count(width, step);
        const long block_rows_count = trel_block_count(height, step);
        const auto per_phase = [&](long blocks) {
            return static_cast<std::size_t>((blocks + phases - 1) / phases);
        };
        for (cl_int phase_y = 0; phase_y < phases; ++phase_y) {
            if (bands_) {
                const std::size_t rows =
                    std::min(per_phase(block_rows_count - phase_y), row_slots_);
                if (rows == 0) continue;
                set_args(kernels_[block_rows].get(), kernel_names[block_rows], input, estimate,
                         wiener, cl_int{width}, cl_int{height}, step, phase_y, parameter,
                         spectrum_[0], spectrum_[1], spectrum_[2], spectrum_[3], change_sum_.get(),
                         weight_sum_.get(), row_scratch_.get());
                // A work-group a work-item, so that the device spreads the
                // rows over all its cores.
                const std::size_t one = 1;
                launch(block_rows, 1, &rows, &one);
                continue;
            }
            for (cl_int phase_x = 0; phase_x < phases; ++phase_x) {
                const std::size_t area[2] = {per_phase(block_columns - phase_x),
                                             per_phase(block_rows_count - phase_y)};
                if (area[0] == 0 || area[1] == 0) continue;
                set_args(kernels_[blocks].get(), kernel_names[blocks], input, estimate, wiener,
                         cl_int{width}, cl_int{height}, step, phase_x, phase_y, parameter,
                         spectrum_[0], spectrum_[1], spectrum_[2], spectrum_[3], change_sum_.get(),
                         weight_sum_.get());
                launch(blocks, 2, area, nullptr);
            }
        }
    }

    // The block-matching pass's groups of `size` blocks: the references
    // matched in `guide` (null: the lists kept), `listed` blocks a
    // reference, then their groups phase by phase, guided by the estimate.
    void run_groups(cl_mem input, cl_mem guide, int width, int height, int size, int listed,
                    float sigma2) {
        const long columns = trel_block_count(width, trel_match_step);
        const long rows = trel_block_count(height, trel_match_step);
        if (guide) match_references(guide, width, height, listed);
        const auto per_phase = [](long references, cl_int phase) {
            return static_cast<std::size_t>(std::max<long>(
                0, (references - phase + trel_group_phases - 1) / trel_group_phases));
        };
        for (cl_int phase_y = 0; phase_y < trel_group_phases; ++phase_y) {
            if (bands_) {
                const std::size_t slots = std::min(per_phase(rows, phase_y), row_slots_);
                if (slots == 0) continue;
                set_args(kernels_[group_rows].get(), kernel_names[group_rows], input,
                         estimate_.get(), lists_.get(), cl_int{width}, cl_int{height}, phase_y,
                         cl_int{size}, cl_int{listed}, sigma2, spectrum_[0], spectrum_[1],
                         spectrum_[2], spectrum_[3], change_sum_.get(), weight_sum_.get());
                const std::size_t one = 1;
                launch(group_rows, 1, &slots, &one);
                continue;
            }
            for (cl_int phase_x = 0; phase_x < trel_group_phases; ++phase_x) {
                const std::size_t area[2] = {per_phase(columns, phase_x), per_phase(rows, phase_y)};
                if (area[0] == 0 || area[1] == 0) continue;
                set_args(kernels_[groups].get(), kernel_names[groups], input, estimate_.get(),
                         lists_.get(), cl_int{width}, cl_int{height}, phase_x, phase_y,
                         cl_int{size}, cl_int{listed}, sigma2, spectrum_[0], spectrum_[1],
                         spectrum_[2], spectrum_[3], change_sum_.get(), weight_sum_.get());
                // A work-group a group: a work-item's private blocks (a group's
                // of 16 and their estimates, 8 KiB) would overflow PoCL's stack
                // in the work-groups it would choose.
                const std::size_t one[2] = {1, 1};
                launch(groups, 2, area, one);
            }
        }
    }

    // The side of the matching's work-groups, in references: the largest
    // square that the kernel's work-group size, the device's work-item sizes
    // and its local memory (less what the kernel holds of its own) allow,
    // down to a reference alone.
    void choose_match_tile() {
        std::size_t group = 1;
        cl_ulong own = 0;
        clGetKernelWorkGroupInfo(kernels_[match].get(), device_, CL_KERNEL_WORK_GROUP_SIZE,
                                 sizeof group, &group, nullptr);
        clGetKernelWorkGroupInfo(kernels_[match].get(), device_, CL_KERNEL_LOCAL_MEM_SIZE,
                                 sizeof own, &own, nullptr);
        for (std::size_t side = 16; side >= 1; side /= 2) {
            if (side * side <= group && side <= most_items_[0] && side <= most_items_[1] &&
                own + match_tile_bytes(side) <= local_bytes_) {
                match_tile_ = side;
                return;
            }
        }
        throw std::runtime_error("the matching's smallest work-group does not fit the device");
    }

    // The pixels of a tile of side x side references and their candidates.
    static std::size_t match_tile_across(std::size_t side) {
        return trel_match_step * (side - 1) + trel_block + 2 * trel_match_radius;
    }
    static std::size_t match_tile_bytes(std::size_t side) {
        return match_tile_across(side) * match_tile_across(side) * sizeof(float);
    }

    // Every reference's `listed` nearest blocks in `guide`, into the lists: on CPU
    // devices a run of rows a work-item, as many runs as row slots; on
    // others a tile of references a work-group.
    void match_references(cl_mem guide, int width, int height, int listed) {
        const long rows = trel_block_count(height, trel_match_step);
        if (bands_) {
            const long slots = std::min<long>(static_cast<long>(row_slots_), rows);
            const cl_int rows_each = static_cast<cl_int>((rows + slots - 1) / slots);
            const std::size_t runs = static_cast<std::size_t>((rows + rows_each - 1) / rows_each);
            set_args(kernels_[match_rows].get(), kernel_names[match_rows], guide, cl_int{width},
                     cl_int{height}, rows_each, cl_int{listed}, lists_.get(), row_scratch_.get(),
                     halves_.get());
            const std::size_t one = 1;
            launch(match_rows, 1, &runs, &one);
            return;
        }
        const cl_int across = static_cast<cl_int>(match_tile_across(match_tile_));
        set_args(kernels_[match].get(), kernel_names[match], guide, cl_int{width}, cl_int{height},
                 cl_int{listed}, lists_.get(), local_memory{match_tile_bytes(match_tile_)}, across,
                 across);
        const auto tiles = [&](long references) {
            return (static_cast<std::size_t>(references) + match_tile_ - 1) / match_tile_ *
                   match_tile_;
        };
        const std::size_t area[2] = {tiles(trel_block_count(width, trel_match_step)), tiles(rows)};
        const std::size_t tile[2] = {match_tile_, match_tile_};
        launch(match, 2, area, tile);
    }

    // Queues kernel `k` over `global` work-items in groups of `local` (null:
    // the device's choice).
    void launch(kernel_index k, cl_uint dimensions, const std::size_t* global,
                const std::size_t* local) {
        cl_event done = nullptr;
        const cl_int code =
            clEnqueueNDRangeKernel(queue_.get(), kernels_[k].get(), dimensions, nullptr, global,
                                   local, 0, nullptr, profiled_ ? &done : nullptr);
        event_ptr kept(done);
        check(code, std::string("clEnqueueNDRangeKernel(") + kernel_names[k] + ")");
        if (kept) profiled_runs_.emplace_back(k, std::move(kept));
    }

    // A buffer with its memory had at once. A device that shares host
    // memory is asked to take it from the host now (CL_MEM_ALLOC_HOST_PTR),
    // which PoCL's CPU device does and reports a shortage of; otherwise
    // PoCL takes it when the first command uses the buffer and, with none
    // to be had, aborts the process.
    buffer_ptr make_buffer(cl_mem_flags flags, std::size_t bytes, const char* call) {
        cl_int error = CL_SUCCESS;
        buffer_ptr buffer(clCreateBuffer(context_.get(),
                                         flags | (unified_ ? CL_MEM_ALLOC_HOST_PTR : 0), bytes,
                                         nullptr, &error));
        check(error, call);
        return buffer;
    }

    // The buffers for a size, kept only once all are made: a shortage lets
    // go of those already made, for the CPU path to use the memory.
    void make_buffers(int width, int height, std::size_t bytes) {
        width_ = height_ = 0;
        matched_ = false;
        for (buffer_ptr* buffer : {&plane_, &estimate_, &change_sum_, &weight_sum_, &result_,
                                   &guide_, &row_scratch_, &lists_, &halves_})
            buffer->reset();
        buffer_ptr made[5];
        for (buffer_ptr& buffer : made)
            buffer = make_buffer(CL_MEM_READ_WRITE, bytes, "clCreateBuffer(scratch)");
        if (bands_) {
            // Rows of blocks at once, each with its scratch: one for each
            // core (on PoCL faster than more, each taking fewer rows), within
            // 64 MiB of scratch.
            const std::size_t row_bytes = static_cast<std::size_t>(trel_row_scratch(width)) * 4;
            row_slots_ = std::clamp<std::size_t>((std::size_t{64} << 20) / row_bytes, 1,
                                                 std::size_t{band_count_});
            row_scratch_ = make_buffer(CL_MEM_READ_WRITE, row_slots_ * row_bytes,
                                       "clCreateBuffer(the rows' scratch)");
        }
        plane_ = std::move(made[0]);
        estimate_ = std::move(made[1]);
        change_sum_ = std::move(made[2]);
        weight_sum_ = std::move(made[3]);
        result_ = std::move(made[4]);
        width_ = width;
        height_ = height;
    }

    // The block-matching pass's lists and, on CPU devices, each row slot's
    // bottom halves; made the first time a call matches for the size.
    void make_matching_buffers(int width, int height) {
        if (!lists_)
            lists_ = make_buffer(CL_MEM_READ_WRITE,
                                 static_cast<std::size_t>(
                                     trel_block_count(width, trel_match_step) *
                                     trel_block_count(height, trel_match_step) * trel_most_group) *
                                     sizeof(float),
                                 "clCreateBuffer(the matching's lists)");
        if (bands_ && !halves_)
            halves_ = make_buffer(
                CL_MEM_READ_WRITE,
                row_slots_ * static_cast<std::size_t>(trel_match_halves(width)) * sizeof(float),
                "clCreateBuffer(the matching's halves)");
    }

    // The temporal filter's buffers, for `count` planes of width x height:
    // the window, its estimates and the groups; kept while they are large
    // enough.
    void make_temporal_buffers(int count, int width, int height) {
        const std::size_t bytes = static_cast<std::size_t>(width) * height * sizeof(float);
        if (width != width_ || height != height_) make_buffers(width, height, bytes);
        const std::size_t window_bytes = bytes * static_cast<std::size_t>(count);
        const std::size_t group_bytes =
            static_cast<std::size_t>(trel_block_count(width, trel_match_step) *
                                     trel_block_count(height, trel_match_step) *
                                     trel_temporal_entries) *
            sizeof(cl_int);
        const std::size_t motion_bytes = temporal_motion_bytes(count, width, height);
        if (temporal_window_ && window_bytes <= temporal_window_bytes_ &&
            group_bytes <= temporal_group_bytes_ && motion_bytes <= temporal_motion_bytes_)
            return;
        release_temporal();
        buffer_ptr window = make_buffer(CL_MEM_READ_ONLY, window_bytes, "clCreateBuffer(window)");
        buffer_ptr estimates =
            make_buffer(CL_MEM_READ_ONLY, window_bytes, "clCreateBuffer(window's estimates)");
        buffer_ptr groups = make_buffer(CL_MEM_READ_WRITE, group_bytes, "clCreateBuffer(groups)");
        buffer_ptr motion = make_buffer(CL_MEM_READ_ONLY, motion_bytes, "clCreateBuffer(motion)");
        temporal_window_ = std::move(window);
        temporal_estimates_ = std::move(estimates);
        temporal_groups_ = std::move(groups);
        temporal_motion_ = std::move(motion);
        temporal_window_bytes_ = window_bytes;
        temporal_group_bytes_ = group_bytes;
        temporal_motion_bytes_ = motion_bytes;
    }

    static std::size_t temporal_motion_bytes(int count, int width, int height) {
        return static_cast<std::size_t>(2 * count * trel_temporal_tiles(width) *
                                        trel_temporal_tiles(height)) *
               sizeof(cl_int);
    }

    void release_temporal() {
        temporal_window_.reset();
        temporal_estimates_.reset();
        temporal_groups_.reset();
        temporal_motion_.reset();
        temporal_window_bytes_ = temporal_group_bytes_ = temporal_motion_bytes_ = 0;
    }

    cl_device_id device_;
    std::string name_;
    bool bands_;
    bool unified_ = false;
    cl_uint band_count_ = 1;
    context_ptr context_;
    queue_ptr queue_;
    queue_ptr result_queue_;  // null: the result comes back in one piece on queue_
    program_ptr program_;
    kernel_ptr kernels_[kernel_count];
    int width_ = 0;
    int height_ = 0;
    std::size_t base_alignment_ = 4096;
    buffer_ptr plane_, estimate_, change_sum_, weight_sum_, result_;
    buffer_ptr guide_;             // made when a guide is first given for the size
    buffer_ptr lists_, halves_;    // made when a call first matches for the size
    bool matched_ = false;         // the lists hold the last call's matching
    cl_float16 spectrum_[4] = {};  // the noise's (spectrum_table), the kernels' arguments
    buffer_ptr row_scratch_;       // the rows of blocks' scratch, row_slots_ of them
    buffer_ptr temporal_window_, temporal_estimates_, temporal_groups_, temporal_motion_;
    std::size_t temporal_window_bytes_ = 0, temporal_group_bytes_ = 0, temporal_motion_bytes_ = 0;
    std::size_t row_slots_ = 1;
    cl_ulong local_bytes_ = 0;
    std::size_t most_items_[2] = {1, 1};  // work-items a work-group along x and y
    std::size_t match_tile_ = 1;          // the matching's work-groups' side, on other devices
    bool profiled_;
    std::vector<std::pair<kernel_index, event_ptr>> profiled_runs_;  // not yet taken
    struct kernel_time {
        double nanoseconds = 0.0;
        long runs = 0;
    } profile_[kernel_count], since_noted_[kernel_count];
};

void logger::say(int level, const char* format, ...) const {
    if (!wants(level)) return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (callback_) {
        callback_(user_, level, text);
    } else {
        std::fprintf(stderr, "trel: %s\n", text);
    }
}

float* float_scratch::get(std::size_t count) {
    if (count > capacity_ || !data_) {
        constexpr std::size_t page = 4096;
        if (count > (SIZE_MAX - page) / sizeof(float)) throw std::bad_alloc();
        const std::size_t bytes =
            std::max<std::size_t>(page, (count * sizeof(float) + page - 1) / page * page);
        std::unique_ptr<float, free_memory> made(
            static_cast<float*>(std::aligned_alloc(page, bytes)));
        if (!made) throw std::bad_alloc();
        data_ = std::move(made);
        capacity_ = bytes / sizeof(float);
    }
    return data_.get();
}

void float_scratch::release() {
    data_.reset();
    capacity_ = 0;
}

namespace {

// How long the CPU path's threads look for the next pass before they sleep
// (worker_pool::set_spin), measured on a busy 15-core machine: 5 ms kept the
// filter at the pace of OpenMP's threads, which look a while too; 1 ms lost
// a fifth of it.
constexpr std::chrono::microseconds cpu_path_spin(5000);

}  // namespace

engine::engine(const logger& log, unsigned threads) : log_(log), pool_(threads) {
    pool_.set_spin(cpu_path_spin);
    if (pool_.size() < threads) {
        log_.say(TREL_LOG_WARN, "%u threads asked for, %u started", threads, pool_.size());
    }
    log_.say(TREL_LOG_DEBUG, "the CPU path runs its %s build on %u threads",
             instruction_set_name(fastest_instruction_set()), pool_.size());
}

engine::~engine() = default;

int engine::choose_device(std::int32_t asked) {
    if (device_chosen_) return device_ || asked == TREL_DEVICE_AUTO ? TREL_OK : TREL_FALLBACK;
    device_chosen_ = true;
    try {
        const auto devices = all_devices();
        std::vector<device_kind> kinds;
        for (const auto& d : devices) {
            cl_device_type type = 0;
            clGetDeviceInfo(d.second, CL_DEVICE_TYPE, sizeof type, &type, nullptr);
            kinds.push_back((type & CL_DEVICE_TYPE_CPU) != 0 ? device_kind::host_cpu
                                                             : device_kind::other);
        }
        const std::int32_t index = device_to_take(asked, kinds);
        if (asked == TREL_DEVICE_AUTO) {
            if (index == TREL_DEVICE_CPU) {
                log_.say(TREL_LOG_DEBUG,
                         "no OpenCL device but on the CPUs (%zu in all); filtering on the "
                         "library's CPU path, the faster there",
                         devices.size());
                return TREL_OK;
            }
            log_.say(TREL_LOG_DEBUG, "OpenCL device %d is the first that is not a CPU; taken",
                     static_cast<int>(index));
        }
        if (devices.empty()) {
            log_.say(TREL_LOG_WARN, "no OpenCL device; filtering runs on the CPU");
            return TREL_FALLBACK;
        }
        if (index < 0 || static_cast<std::size_t>(index) >= devices.size()) {
            log_.say(TREL_LOG_WARN,
                     "no OpenCL device %d (there are %zu); filtering runs on the CPU",
                     static_cast<int>(index), devices.size());
            return TREL_FALLBACK;
        }
        const auto [platform, id] = devices[static_cast<std::size_t>(index)];
        device_ = std::make_unique<opencl_filter>(platform, id, wants_profile(log_));
        log_.say(TREL_LOG_INFO, "filtering on OpenCL device %d, %s (%s)", static_cast<int>(index),
                 device_->device_name().c_str(),
                 info_text(clGetPlatformInfo, platform, CL_PLATFORM_NAME).c_str());
        return TREL_OK;
    } catch (const std::exception& error) {
        device_.reset();
        log_.say(TREL_LOG_WARN, "%s; filtering runs on the CPU", error.what());
        return TREL_FALLBACK;
    }
}

int engine::build() {
    if (!device_) return TREL_FALLBACK;
    if (device_->built()) return TREL_OK;
    try {
        device_->build();
        // The device computes on the cores the threads would look on.
        pool_.set_spin(std::chrono::microseconds(0));
        return TREL_OK;
    } catch (const std::exception& error) {
        device_.reset();
        log_.say(TREL_LOG_WARN, "%s; filtering runs on the CPU", error.what());
        return TREL_FALLBACK;
    }
}

void engine::release_kernels() {
    if (device_) device_->release();
    pool_.set_spin(cpu_path_spin);
    last_device_.clear();
    scratch_.release();
    gathered_.release();
}

void engine::match_on_device(const float* guides, long count, long current, long width, long height,
                             float threshold) {
    device_->match_temporal(guides, static_cast<int>(count), static_cast<int>(current),
                            static_cast<int>(width), static_cast<int>(height), threshold,
                            temporal_.motion());
}

void engine::filter_on_device(const float* window, const float* estimates, long count, long current,
                              long width, long height, int radius, float threshold,
                              const float* spectrum, bool clamped, float* out) {
    device_->run_temporal(window, estimates, static_cast<int>(count), static_cast<int>(current),
                          static_cast<int>(width), static_cast<int>(height), radius, threshold,
                          spectrum, clamped, out);
}

void engine::estimate_on_device(float* plane, long width, long height, float threshold, int levels,
                                const float* spectrum) {
    device_->run(plane, static_cast<int>(width), static_cast<int>(height), levels, threshold, false,
                 nullptr, spectrum, false);
}

const char* engine::built_device_name() const {
    return device_->device_name().c_str();
}

bool engine::device_built() const {
    return device_ && device_->built();
}

const char* engine::device_name() const {
    if (!last_device_.empty()) return last_device_.c_str();
    return device_ && device_->built() ? device_->device_name().c_str() : "the CPU";
}

// Device faults: the first an engine meets is a warning, those after it
// are for debugging, so that a device that fails every call does not fill
// the log.
void engine::say_fault(const char* what, const char* then) {
    log_.say(said_fault_ ? TREL_LOG_DEBUG : TREL_LOG_WARN, "%s; %s", what, then);
    said_fault_ = true;
}

void engine::note_speed(long width, long height, int levels, const char* where,
                        std::chrono::steady_clock::duration took) {
    // Never throws: a shortage of memory here leaves the line out, not the
    // plane's result.
    try {
        last_device_ = where;
        speed_state& s = speed_;
        if (width != s.width || height != s.height || levels != s.levels || s.where != where) {
            s.width = width;
            s.height = height;
            s.levels = levels;
            s.where = where;
            s.total = {};
            s.planes = 0;
        }
        if (device_) device_->noted(s.planes == 0);
        s.total += took;
        ++s.planes;
        const auto now = std::chrono::steady_clock::now();
        if (!log_.wants(TREL_LOG_DEBUG) ||
            (s.said_any && now - s.last_line < std::chrono::seconds(1)))
            return;
        const double mean_ms =
            std::chrono::duration<double, std::milli>(s.total).count() / s.planes;
        log_.say(TREL_LOG_DEBUG, "%ldx%ld plane, %d level%s: %.2f ms a plane, mean of %ld, on %s",
                 width, height, levels, levels == 1 ? "" : "s", mean_ms, s.planes, where);
        if (device_) {
            const std::string profile = device_->profile_line(s.planes);
            if (!profile.empty())
                log_.say(TREL_LOG_DEBUG, "the device's kernels a plane: %s", profile.c_str());
        }
        s.said_any = true;
        s.last_line = now;
        s.total = {};
        s.planes = 0;
    } catch (...) {
        last_device_.clear();
    }
}

int engine::run_plane(float* plane, long width, long height, int levels, float threshold,
                      bool clamped, const float* guide, const float* spectrum,
                      bool matched_before) {
    const auto start = std::chrono::steady_clock::now();
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    if (device_ && device_->built()) {
        try {
            device_->run(plane, w, h, levels, threshold, clamped, guide, spectrum, matched_before);
            note_speed(width, height, levels, device_->device_name().c_str(),
                       std::chrono::steady_clock::now() - start);
            return TREL_OK;
        } catch (const fault_after_result& error) {
            say_fault(error.what(), "the result had already reached the whole plane and stands");
            note_speed(width, height, levels, device_->device_name().c_str(),
                       std::chrono::steady_clock::now() - start);
            return TREL_OK;
        } catch (const std::bad_alloc&) {
            say_fault("not enough memory for the OpenCL path", "this call is finished on the CPU");
        } catch (const std::exception& error) {
            say_fault(error.what(), "this call is finished on the CPU");
        }
        cpu_.run(pool_, plane, w, h, levels, threshold, clamped, guide, spectrum);
        note_speed(width, height, levels, "the CPU", std::chrono::steady_clock::now() - start);
        return TREL_FALLBACK;
    }
    cpu_.run(pool_, plane, w, h, levels, threshold, clamped, guide, spectrum);
    note_speed(width, height, levels, "the CPU", std::chrono::steady_clock::now() - start);
    return TREL_OK;
}

namespace {

// The worse of two results: a fallback outweighs success.
int combined(int a, int b) {
    return std::max(a, b);
}

// Copies `rows` rows of `width` floats between planes of any strides, on the
// pool.
void copy_rows(worker_pool& pool, const float* from, std::size_t from_stride, float* to,
               std::size_t to_stride, long width, long rows) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t rows_a_task = std::max<std::size_t>(1, copy_grain / w);
    pool.run_ranges(static_cast<std::size_t>(rows), rows_a_task,
                    [&](std::size_t begin, std::size_t end, unsigned) {
                        for (std::size_t y = begin; y < end; ++y)
                            std::copy(from + y * from_stride, from + y * from_stride + w,
                                      to + y * to_stride);
                    });
}

}  // namespace

bool colour_noise::filters(int channel, bool opponent) const {
    if (model) return scale > 0.0f;
    return thresholds[opponent ? 0 : channel] > 0.0f;
}

int engine::run_planes(const cpu_filter::plane_job* jobs, int count, long width, long height,
                       int levels, bool clamped) {
    if (device_ && device_->built()) {
        // Planes that match in the same plane, which none of the jobs before
        // them has changed, share the device's matching.
        int result = TREL_OK;
        int shared_from = 0;
        for (int j = 0; j < count; ++j) {
            const float* const matched_in = jobs[j].guide ? jobs[j].guide : jobs[j].plane;
            const float* const before =
                j > 0 ? (jobs[j - 1].guide ? jobs[j - 1].guide : jobs[j - 1].plane) : nullptr;
            if (matched_in != before) shared_from = j;
            bool unchanged = true;
            for (int i = shared_from; i < j; ++i)
                unchanged = unchanged && jobs[i].plane != matched_in;
            result = combined(
                result, run_plane(jobs[j].plane, width, height, levels, jobs[j].threshold, clamped,
                                  jobs[j].guide, jobs[j].spectrum, j > shared_from && unchanged));
        }
        return result;
    }
    const auto start = std::chrono::steady_clock::now();
    cpu_.run(pool_, jobs, count, static_cast<int>(width), static_cast<int>(height), levels,
             clamped);
    const auto each = (std::chrono::steady_clock::now() - start) / count;
    for (int j = 0; j < count; ++j) note_speed(width, height, levels, "the CPU", each);
    return TREL_OK;
}

int engine::run_colour(float* const planes[3], long width, long height, int levels,
                       const colour_noise& noise, bool opponent) {
    // A scale of 0 leaves the planes as they are, not as the colour
    // transform and back would round them.
    if (noise.model)
        return noise.filters(0, opponent) ? run_modelled(planes, width, height, levels,
                                                         *noise.model, noise.scale, opponent)
                                          : TREL_OK;
    const float* const thresholds = noise.thresholds;
    if (!opponent) {
        cpu_filter::plane_job jobs[3];
        int count = 0;
        for (int c = 0; c < 3; ++c) {
            if (thresholds[c] > 0.0f) jobs[count++] = {planes[c], thresholds[c], nullptr, nullptr};
        }
        return count ? run_planes(jobs, count, width, height, levels, true) : TREL_OK;
    }
    if (!(thresholds[0] > 0.0f)) return TREL_OK;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    float* const channels = scratch_.get(3 * count);
    float* const transformed[3] = {channels, channels + count, channels + 2 * count};
    to_opponent(pool_, planes[0], planes[1], planes[2], transformed, count);
    // The colour differences match their blocks in the luminance, before
    // it is filtered.
    const float* const guide = matches_any(levels) ? transformed[0] : nullptr;
    const float threshold = thresholds[0];
    const cpu_filter::plane_job jobs[3] = {{transformed[1], threshold, guide, nullptr},
                                           {transformed[2], threshold, guide, nullptr},
                                           {transformed[0], threshold, nullptr, nullptr}};
    const int result = run_planes(jobs, 3, width, height, levels, false);
    from_opponent(pool_, transformed, planes[0], planes[1], planes[2], count);
    return result;
}

int engine::filter_plane(float_plane plane, long width, long height, int levels, float threshold) {
    if (!(threshold > 0.0f)) return TREL_OK;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t count = w * static_cast<std::size_t>(height);
    if (plane.stride == w && within_grey_levels(pool_, plane.data, count))
        return run_plane(plane.data, width, height, levels, threshold, true);
    // Taken into the grey levels in scratch of the library's, filtered, and
    // put back only once filtered, so that a shortage of memory leaves the
    // plane as it was.
    float* const gathered = gathered_.get(count);
    take_grey_levels(pool_, plane.data, plane.stride, w, static_cast<std::size_t>(height),
                     gathered);
    const int result = run_plane(gathered, width, height, levels, threshold, true);
    copy_rows(pool_, gathered, static_cast<std::size_t>(width), plane.data, plane.stride, width,
              height);
    return result;
}

int engine::filter_colour(const float_plane planes[3], long width, long height, int levels,
                          const colour_noise& noise, bool opponent) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t count = w * static_cast<std::size_t>(height);
    // Which planes change: in opponent colours all three or none.
    bool filters[3];
    for (int c = 0; c < 3; ++c) filters[c] = noise.filters(c, opponent);
    if (!filters[0] && !filters[1] && !filters[2]) return TREL_OK;
    const bool contiguous = planes[0].stride == w && planes[1].stride == w && planes[2].stride == w;
    if (opponent && contiguous) {
        // The transform reads the caller's planes and writes them back only
        // once the three are filtered.
        float* const direct[3] = {planes[0].data, planes[1].data, planes[2].data};
        return run_colour(direct, width, height, levels, noise, true);
    }
    // The planes are filtered in scratch of the library's and reach the
    // caller's together, so that a shortage of memory leaves all three as
    // they were.
    float* const copies = gathered_.get(3 * count);
    float* const copied[3] = {copies, copies + count, copies + 2 * count};
    for (int c = 0; c < 3; ++c) {
        if (filters[c])
            take_grey_levels(pool_, planes[c].data, planes[c].stride, w,
                             static_cast<std::size_t>(height), copied[c]);
    }
    const int result = run_colour(copied, width, height, levels, noise, opponent);
    for (int c = 0; c < 3; ++c) {
        if (filters[c])
            copy_rows(pool_, copied[c], w, planes[c].data, planes[c].stride, width, height);
    }
    return result;
}

int engine::filter_bytes(const byte_picture& in, const byte_picture& out, bool alpha, long width,
                         long height, int levels, const colour_noise& noise, bool opponent) {
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    float* const floats = gathered_.get(3 * count);
    float* const planes[3] = {floats, floats + count, floats + 2 * count};
    bytes_to_planes(pool_, in, width, height, planes);
    const int result = run_colour(planes, width, height, levels, noise, opponent);
    const float* const filtered[3] = {planes[0], planes[1], planes[2]};
    planes_to_bytes(pool_, filtered, width, height, out, alpha ? &in : nullptr);
    return result;
}

}  // namespace trel
