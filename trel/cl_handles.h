// SPDX-License-Identifier: MIT
// Owning handles for OpenCL objects: each is released exactly once, by the
// unique_ptr that holds it. Internal to libtrel.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <memory>
#include <type_traits>

namespace trel {

struct cl_releaser {
    void operator()(cl_context c) const { clReleaseContext(c); }
    void operator()(cl_command_queue q) const { clReleaseCommandQueue(q); }
    void operator()(cl_program p) const { clReleaseProgram(p); }
    void operator()(cl_kernel k) const { clReleaseKernel(k); }
    void operator()(cl_mem m) const { clReleaseMemObject(m); }
    void operator()(cl_event e) const { clReleaseEvent(e); }
};

template <typename Handle>
using cl_ptr = std::unique_ptr<std::remove_pointer_t<Handle>, cl_releaser>;

using context_ptr = cl_ptr<cl_context>;
using queue_ptr = cl_ptr<cl_command_queue>;
using program_ptr = cl_ptr<cl_program>;
using kernel_ptr = cl_ptr<cl_kernel>;
using buffer_ptr = cl_ptr<cl_mem>;
using event_ptr = cl_ptr<cl_event>;

}  // namespace trel
