// SPDX-License-Identifier: MIT
// libtrel's entry points: device choice, the OpenCL path, the fallback to
// the CPU path and the colour modes. No exception leaves this file.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cl_handles.h"
#include "cpu_filter.h"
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
std::vector<std::pair<cl_platform_id, cl_device_id>> all_devices() {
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

const char* const kernel_names[] = {"clear_sums", "block_rows", "blocks",
                                    "group_rows", "groups",     "finish"};
enum kernel_index { clear_sums, block_rows, blocks, group_rows, groups, finish, kernel_count };

// Sets the arguments of kernel `name` in order.
template <typename... Args>
void set_args(cl_kernel kernel, const char* name, const Args&... args) {
    cl_uint index = 0;
    const auto set = [&](const auto& arg) {
        const cl_int code = clSetKernelArg(kernel, index, sizeof arg, &arg);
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

// The filter on one OpenCL device: kernels built once, buffers made once per
// plane size.
class opencl_filter {
public:
    opencl_filter(cl_platform_id platform, cl_device_id device)
        : device_(device),
          name_(info_text(clGetDeviceInfo, device, CL_DEVICE_NAME)),
          bands_(wants_bands(device)) {
        const cl_context_properties properties[] = {
            CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
        cl_int error = CL_SUCCESS;
        context_.reset(clCreateContext(properties, 1, &device, nullptr, nullptr, &error));
        check(error, "clCreateContext");
        cl_bool unified = CL_FALSE;
        clGetDeviceInfo(device, CL_DEVICE_HOST_UNIFIED_MEMORY, sizeof unified, &unified, nullptr);
        unified_ = unified == CL_TRUE;
        queue_.reset(clCreateCommandQueue(context_.get(), device, 0, &error));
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
    }

    bool built() const { return kernels_[finish] != nullptr; }

    // Lets the kernels and buffers go, keeping the device's context and
    // queues: build() makes the kernels again.
    void release() {
        for (kernel_ptr& kernel : kernels_) kernel.reset();
        program_.reset();
        for (buffer_ptr* buffer :
             {&plane_, &estimate_, &change_sum_, &weight_sum_, &result_, &guide_})
            buffer->reset();
        row_scratch_.reset();
        width_ = height_ = 0;
    }

    // `guide` as for cpu_filter::run.
    void run(float* plane, int width, int height, int levels, float threshold, bool clamped,
             const float* guide) {
        const std::size_t count = static_cast<std::size_t>(width) * height;
        const std::size_t bytes = count * sizeof(float);
        // Every buffer the call uses is made before any command is queued,
        // so that a shortage of memory stops it before any work.
        if (width != width_ || height != height_) make_buffers(width, height, bytes);
        if (guide && !guide_)
            guide_ = make_buffer(CL_MEM_READ_ONLY, bytes, "clCreateBuffer(guide)");
        buffer_ptr wrapped;
        try {
            const cl_mem input = take_plane(plane, count, wrapped);
            const cl_mem match = guide ? take_guide(guide, bytes) : input;
            run_passes(input, match, width, height, levels, threshold, clamped);
            check(clFinish(queue_.get()), "clFinish(the kernels)");
        } catch (...) {
            // No command may still read the caller's plane once this call
            // has gone on to the CPU path and returned.
            clFinish(queue_.get());
            throw;
        }
        give_result(plane, count);
    }

    const std::string& device_name() const { return name_; }

private:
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
    // estimate (clearing the sums for the next pass) or the result.
    void run_passes(cl_mem input, cl_mem guide, int width, int height, int levels, float threshold,
                    bool clamped) {
        const std::size_t count = static_cast<std::size_t>(width) * height;
        const float sigma2 = trel_noise_variance(threshold);
        const float garrote2 = garrote_gain * garrote_gain * sigma2;
        const int pass_count = passes(levels);
        set_args(kernels_[clear_sums].get(), kernel_names[clear_sums], change_sum_.get(),
                 weight_sum_.get());
        launch(clear_sums, 1, &count, nullptr);
        for (int pass = 1; pass <= pass_count; ++pass) {
            if (matches_blocks(levels, pass)) {
                run_groups(input, guide, width, height, sigma2);
            } else {
                run_blocks(input, pass, width, height, pass > 1 ? sigma2 : garrote2);
            }
            const bool last = pass == pass_count;
            set_args(kernels_[finish].get(), kernel_names[finish], input, change_sum_.get(),
                     weight_sum_.get(), last ? result_.get() : estimate_.get(),
                     cl_int{last && clamped}, cl_int{!last});
            launch(finish, 1, &count, nullptr);
        }
    }

    // The blocks of garrote or Wiener pass `pass`, phase by phase.
    void run_blocks(cl_mem input, int pass, int width, int height, float parameter) {
        const cl_int wiener = pass > 1;
        const cl_mem estimate = wiener ? estimate_.get() : input;
        const cl_int step = static_cast<cl_int>(trel_pass_step(pass));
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
                         change_sum_.get(), weight_sum_.get(), row_scratch_.get());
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
                         change_sum_.get(), weight_sum_.get());
                launch(blocks, 2, area, nullptr);
            }
        }
    }

    // The block-matching pass's groups, phase by phase, guided by the
    // estimate.
    void run_groups(cl_mem input, cl_mem guide, int width, int height, float sigma2) {
        const long columns = trel_block_count(width, trel_match_step);
        const long rows = trel_block_count(height, trel_match_step);
        const auto per_phase = [](long references, cl_int phase) {
            return static_cast<std::size_t>(std::max<long>(
                0, (references - phase + trel_group_phases - 1) / trel_group_phases));
        };
        for (cl_int phase_y = 0; phase_y < trel_group_phases; ++phase_y) {
            if (bands_) {
                const std::size_t slots = std::min(per_phase(rows, phase_y), row_slots_);
                if (slots == 0) continue;
                set_args(kernels_[group_rows].get(), kernel_names[group_rows], input, guide,
                         estimate_.get(), cl_int{width}, cl_int{height}, phase_y, sigma2,
                         change_sum_.get(), weight_sum_.get(), row_scratch_.get());
                const std::size_t one = 1;
                launch(group_rows, 1, &slots, &one);
                continue;
            }
            for (cl_int phase_x = 0; phase_x < trel_group_phases; ++phase_x) {
                const std::size_t area[2] = {per_phase(columns, phase_x), per_phase(rows, phase_y)};
                if (area[0] == 0 || area[1] == 0) continue;
                set_args(kernels_[groups].get(), kernel_names[groups], input, guide,
                         estimate_.get(), cl_int{width}, cl_int{height}, phase_x, phase_y, sigma2,
                         change_sum_.get(), weight_sum_.get());
                launch(groups, 2, area, nullptr);
            }
        }
    }

    // Queues kernel `k` over `global` work-items in groups of `local` (null:
    // the device's choice).
    void launch(kernel_index k, cl_uint dimensions, const std::size_t* global,
                const std::size_t* local) {
        check(clEnqueueNDRangeKernel(queue_.get(), kernels_[k].get(), dimensions, nullptr, global,
                                     local, 0, nullptr, nullptr),
              std::string("clEnqueueNDRangeKernel(") + kernel_names[k] + ")");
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
        for (buffer_ptr* buffer :
             {&plane_, &estimate_, &change_sum_, &weight_sum_, &result_, &guide_, &row_scratch_})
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
    buffer_ptr guide_;        // made when a guide is first given for the size
    buffer_ptr row_scratch_;  // the rows of blocks' scratch, row_slots_ of them
    std::size_t row_slots_ = 1;
};

void say(const std::string& text) {
    std::fprintf(stderr, "trel: %s\n", text.c_str());
}

// The filter's speed as a user reads it: at most one line a second, the
// first at once, giving the mean time per plane since the line before. A
// change of size, level count or path starts the mean afresh.
class speed_report {
public:
    using clock = std::chrono::steady_clock;

    void add(int width, int height, int levels, const std::string& where, clock::duration took) {
        if (width != width_ || height != height_ || levels != levels_ || where != where_) {
            width_ = width;
            height_ = height;
            levels_ = levels;
            where_ = where;
            start_mean();
        }
        total_ += took;
        ++planes_;
        const clock::time_point now = clock::now();
        if (said_any_ && now - last_line_ < std::chrono::seconds(1)) return;
        const double mean_ms = std::chrono::duration<double, std::milli>(total_).count() / planes_;
        char line[128];
        std::snprintf(line, sizeof line,
                      "%dx%d plane, %d level%s: %.2f ms a plane, mean of %ld, on ", width, height,
                      levels, levels == 1 ? "" : "s", mean_ms, planes_);
        say(line + where);
        said_any_ = true;
        last_line_ = now;
        start_mean();
    }

private:
    void start_mean() {
        total_ = {};
        planes_ = 0;
    }

    bool said_any_ = false;
    clock::time_point last_line_;
    int width_ = 0, height_ = 0, levels_ = 0;
    std::string where_;
    clock::duration total_{};
    long planes_ = 0;
};

struct library {
    std::unique_ptr<opencl_filter> device;  // null: the CPU path
    cpu_filter cpu;
    speed_report speed;
    bool device_chosen = false;  // gpu_init has run
    // Planes of the library's own: gpu_trel_filter_colour's three, or
    // gpu_trel_filter's plane taken into the grey levels.
    std::vector<float> scratch;
    bool said_bad_plane = false;
    bool said_bad_colour = false;
    bool said_fault = false;
    bool said_out_of_memory = false;  // since the last call that filtered
    std::string last_device;          // what filtered the last plane; empty before any
};

std::unique_ptr<library> state;

// Device faults are said once, on the first: what failed, then what became
// of the call. Nothing is allocated, so that a fault met for want of memory
// can be said.
void say_fault_once(const char* what, const char* then) {
    if (state->said_fault) return;
    state->said_fault = true;
    std::fprintf(stderr, "trel: %s; %s\n", what, then);
}

// A call that could not have the memory it needs, said without allocating
// any: once, until a call filters again.
void say_out_of_memory(int32_t width, int32_t height, const char* what) {
    if (state && state->said_out_of_memory) return;
    if (state) state->said_out_of_memory = true;
    std::fprintf(stderr, "trel: not enough memory to filter a %dx%d %s\n", static_cast<int>(width),
                 static_cast<int>(height), what);
}

// Any other exception, which nothing here is known to throw: said the same
// way, so that no call fails in silence.
void say_unexpected(int32_t width, int32_t height, const char* what) {
    std::fprintf(stderr, "trel: an unexpected fault stopped the filtering of a %dx%d %s\n",
                 static_cast<int>(width), static_cast<int>(height), what);
}

// The arguments with which a call filters at all: otherwise it leaves the
// plane alone.
bool filters(int32_t levels, float threshold) {
    return levels > 0 && threshold > 0.0f && !std::isinf(threshold);
}

void say_bad_plane_once() {
    if (state && !state->said_bad_plane) {
        state->said_bad_plane = true;
        say("a plane that is null or has no pixels is left alone");
    }
}

// What a call notes once its result has reached the plane: its speed and
// where it ran. Never throws, so that a shortage of memory met here is not
// taken for a plane left as it was; the note is then left out.
void note_filtered(int width, int height, int levels, const char* where,
                   speed_report::clock::time_point start) noexcept {
    try {
        state->speed.add(width, height, levels, where, speed_report::clock::now() - start);
        state->last_device = where;
    } catch (...) {
        state->last_device.clear();
    }
}

// One plane on the device, or on the CPU path when there is none or it
// fails, its groups matched in `guide` (null: in the plane); its values
// within 0..255, or, unclamped, finite. Throws std::bad_alloc, with the
// plane as it was, when the CPU path's scratch cannot be had.
void filter_plane(float* plane, int width, int height, int levels, float threshold, bool clamped,
                  const float* guide = nullptr) {
    const auto start = speed_report::clock::now();
    if (state->device && state->device->built()) {
        try {
            state->device->run(plane, width, height, levels, threshold, clamped, guide);
            note_filtered(width, height, levels, state->device->device_name().c_str(), start);
            return;
        } catch (const fault_after_result& error) {
            say_fault_once(error.what(),
                           "the result had already reached the whole plane and stands");
            note_filtered(width, height, levels, state->device->device_name().c_str(), start);
            return;
        } catch (const std::bad_alloc&) {
            say_fault_once("not enough memory for the OpenCL path",
                           "this call is finished on the CPU");
        } catch (const std::exception& error) {
            say_fault_once(error.what(), "this call is finished on the CPU");
        }
    }
    state->cpu.run(plane, width, height, levels, threshold, clamped, guide);
    note_filtered(width, height, levels, "the CPU", start);
}

}  // namespace

#define TREL_EXPORT __attribute__((visibility("default")))

extern "C" {

TREL_EXPORT void gpu_init(int32_t device) {
    try {
        if (state && state->device_chosen) return;
        if (!state) state = std::make_unique<library>();
        state->device_chosen = true;
        const auto devices = all_devices();
        if (devices.empty()) {
            say("no OpenCL device; filtering runs on the CPU");
            return;
        }
        if (device < 0 || static_cast<std::size_t>(device) >= devices.size()) {
            say("no OpenCL device " + std::to_string(device) + " (there are " +
                std::to_string(devices.size()) + "); filtering runs on the CPU");
            return;
        }
        const auto [platform, id] = devices[static_cast<std::size_t>(device)];
        state->device = std::make_unique<opencl_filter>(platform, id);
        say("filtering on OpenCL device " + std::to_string(device) + ", " +
            state->device->device_name() + " (" +
            info_text(clGetPlatformInfo, platform, CL_PLATFORM_NAME) + ")");
    } catch (const std::exception& error) {
        if (state) state->device.reset();
        say(std::string(error.what()) + "; filtering runs on the CPU");
    } catch (...) {
        state.reset();
    }
}

TREL_EXPORT void gpu_trel_init(void) {
    if (!state || !state->device || state->device->built()) return;
    try {
        state->device->build();
    } catch (const std::exception& error) {
        state->device.reset();
        say(std::string(error.what()) + "; filtering runs on the CPU");
    } catch (...) {
        state->device.reset();
    }
}

TREL_EXPORT void gpu_trel_filter(float* plane, int32_t width, int32_t height, int32_t levels,
                                 float threshold) {
    try {
        if (!plane || width <= 0 || height <= 0) {
            say_bad_plane_once();
            return;
        }
        if (!filters(levels, threshold)) return;
        if (!state) state = std::make_unique<library>();  // before set-up: the CPU path
        levels = std::min(levels, max_levels);
        const std::size_t count = static_cast<std::size_t>(width) * height;
        if (within_grey_levels(plane, count)) {
            filter_plane(plane, width, height, levels, threshold, true);
        } else {
            // Taken into the grey levels in scratch of the library's, which
            // reaches the plane once filtered: a shortage of memory leaves
            // the plane as it was.
            std::vector<float>& taken = state->scratch;
            taken.resize(count);
            take_grey_levels(plane, count, taken.data());
            filter_plane(taken.data(), width, height, levels, threshold, true);
            std::copy(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(count), plane);
        }
        state->said_out_of_memory = false;
    } catch (const std::bad_alloc&) {
        say_out_of_memory(width, height, "plane; it is left as it was");
    } catch (...) {
        say_unexpected(width, height, "plane; it is left as it was");
    }
}

TREL_EXPORT void gpu_trel_filter_colour(float* red, float* green, float* blue, int32_t width,
                                        int32_t height, int32_t levels, float threshold,
                                        int32_t colour) {
    try {
        if (!red || !green || !blue || width <= 0 || height <= 0) {
            say_bad_plane_once();
            return;
        }
        if (colour != TREL_COLOUR_RGB && colour != TREL_COLOUR_OPPONENT) {
            if (state && !state->said_bad_colour) {
                state->said_bad_colour = true;
                say("colour mode " + std::to_string(colour) + " is none of trel's; left alone");
            }
            return;
        }
        if (!filters(levels, threshold)) return;
        if (!state) state = std::make_unique<library>();
        levels = std::min(levels, max_levels);
        const std::size_t count = static_cast<std::size_t>(width) * height;
        // The three planes are taken into the grey levels and filtered in
        // scratch of the library's, and reach the caller's together, so
        // that a shortage of memory leaves all three as they were.
        std::vector<float>& channels = state->scratch;
        channels.resize(3 * count);
        float* const planes[3] = {channels.data(), channels.data() + count,
                                  channels.data() + 2 * count};
        const bool opponent = colour == TREL_COLOUR_OPPONENT;
        if (opponent) {
            to_opponent(red, green, blue, planes, count);
        } else {
            take_grey_levels(red, count, planes[0]);
            take_grey_levels(green, count, planes[1]);
            take_grey_levels(blue, count, planes[2]);
        }
        // In opponent colours the colour differences match their blocks in
        // the luminance, before it is filtered.
        const float* const guide = opponent && matches_blocks(levels, 3) ? planes[0] : nullptr;
        filter_plane(planes[1], width, height, levels, threshold, !opponent, guide);
        filter_plane(planes[2], width, height, levels, threshold, !opponent, guide);
        filter_plane(planes[0], width, height, levels, threshold, !opponent);
        if (opponent) {
            from_opponent(planes, red, green, blue, count);
        } else {
            std::copy(planes[0], planes[0] + count, red);
            std::copy(planes[1], planes[1] + count, green);
            std::copy(planes[2], planes[2] + count, blue);
        }
        state->said_out_of_memory = false;
    } catch (const std::bad_alloc&) {
        say_out_of_memory(width, height, "picture; its planes are left as they were");
    } catch (...) {
        say_unexpected(width, height, "picture; its planes are left as they were");
    }
}

TREL_EXPORT const char* gpu_trel_device(void) {
    static const char* const cpu = "the CPU";
    if (!state) return cpu;
    if (!state->last_device.empty()) return state->last_device.c_str();
    return state->device && state->device->built() ? state->device->device_name().c_str() : cpu;
}

TREL_EXPORT void gpu_trel_dinit(void) {
    if (!state) return;
    // The device stays chosen, so that gpu_trel_init builds for it again.
    if (state->device) state->device->release();
    state->last_device.clear();
    std::vector<float>().swap(state->scratch);
}

TREL_EXPORT void gpu_dinit(void) {
    state.reset();
}

}  // extern "C"
