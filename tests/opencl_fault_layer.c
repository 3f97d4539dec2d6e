/* SPDX-License-Identifier: MIT */
/* A layer for the OpenCL ICD loader (loaded through OPENCL_LAYERS) that makes
 * one call of one entry point fail as a faulty device would, so that tests
 * can watch the filter library recover.
 *
 * BRISEL_CL_FAULT="<entry point>:<N>" fails the Nth call of that entry point
 * counted from when this plan was first seen, with CL_OUT_OF_RESOURCES, and
 * says so on standard error; "<entry point>:<N>+" fails that call and every
 * later one, as a device that has gone away would. Entry points: clCreateBuffer,
 * clEnqueueWriteBuffer, clEnqueueNDRangeKernel, clFinish,
 * clEnqueueReadBuffer. Every other call, and every call without a plan,
 * goes straight to the device. */
#include <CL/cl_layer.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static struct _cl_icd_dispatch dispatch;
static const struct _cl_icd_dispatch* target;
static char plan_seen[128];
static long calls;

static int fault(const char* entry) {
    const char* plan = getenv("BRISEL_CL_FAULT");
    if (!plan) {
        plan_seen[0] = '\0';
        return 0;
    }
    if (strcmp(plan, plan_seen) != 0) {
        snprintf(plan_seen, sizeof plan_seen, "%s", plan);
        calls = 0;
    }
    const char* colon = strchr(plan, ':');
    const size_t length = colon ? (size_t)(colon - plan) : 0;
    if (!colon || strlen(entry) != length || strncmp(plan, entry, length) != 0) return 0;
    char* end = NULL;
    const long nth = strtol(colon + 1, &end, 10);
    const int onwards = end && *end == '+';
    ++calls;
    if (onwards ? calls < nth : calls != nth) return 0;
    fprintf(stderr, "opencl_fault_layer: failing call %ld of %s\n", calls, entry);
    return 1;
}

static cl_mem CL_API_CALL create_buffer(cl_context context, cl_mem_flags flags, size_t size,
                                        void* host, cl_int* error) {
    if (fault("clCreateBuffer")) {
        if (error) *error = CL_OUT_OF_RESOURCES;
        return NULL;
    }
    return target->clCreateBuffer(context, flags, size, host, error);
}

static cl_int CL_API_CALL write_buffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                                       size_t offset, size_t size, const void* data, cl_uint waits,
                                       const cl_event* wait_list, cl_event* event) {
    if (fault("clEnqueueWriteBuffer")) return CL_OUT_OF_RESOURCES;
    return target->clEnqueueWriteBuffer(queue, buffer, blocking, offset, size, data, waits,
                                        wait_list, event);
}

static cl_int CL_API_CALL run_kernel(cl_command_queue queue, cl_kernel kernel, cl_uint dimensions,
                                     const size_t* offset, const size_t* global,
                                     const size_t* local, cl_uint waits, const cl_event* wait_list,
                                     cl_event* event) {
    if (fault("clEnqueueNDRangeKernel")) return CL_OUT_OF_RESOURCES;
    return target->clEnqueueNDRangeKernel(queue, kernel, dimensions, offset, global, local, waits,
                                          wait_list, event);
}

static cl_int CL_API_CALL finish(cl_command_queue queue) {
    if (fault("clFinish")) return CL_OUT_OF_RESOURCES;
    return target->clFinish(queue);
}

static cl_int CL_API_CALL read_buffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                                      size_t offset, size_t size, void* data, cl_uint waits,
                                      const cl_event* wait_list, cl_event* event) {
    if (fault("clEnqueueReadBuffer")) return CL_OUT_OF_RESOURCES;
    return target->clEnqueueReadBuffer(queue, buffer, blocking, offset, size, data, waits,
                                       wait_list, event);
}

CL_API_ENTRY cl_int CL_API_CALL clGetLayerInfo(cl_layer_info name, size_t size, void* value,
                                               size_t* size_ret) {
    if (name != CL_LAYER_API_VERSION) return CL_INVALID_VALUE;
    const cl_layer_api_version version = CL_LAYER_API_VERSION_100;
    if (size_ret) *size_ret = sizeof version;
    if (value) {
        if (size < sizeof version) return CL_INVALID_VALUE;
        memcpy(value, &version, sizeof version);
    }
    return CL_SUCCESS;
}

CL_API_ENTRY cl_int CL_API_CALL clInitLayer(cl_uint entries, const struct _cl_icd_dispatch* next,
                                            cl_uint* entries_ret,
                                            const struct _cl_icd_dispatch** dispatch_ret) {
    const cl_uint ours = sizeof dispatch / sizeof(void*);
    if (!next || !entries_ret || !dispatch_ret || entries < ours) return CL_INVALID_VALUE;
    target = next;
    dispatch = *next;
    dispatch.clCreateBuffer = create_buffer;
    dispatch.clEnqueueWriteBuffer = write_buffer;
    dispatch.clEnqueueNDRangeKernel = run_kernel;
    dispatch.clFinish = finish;
    dispatch.clEnqueueReadBuffer = read_buffer;
    *entries_ret = ours;
    *dispatch_ret = &dispatch;
    return CL_SUCCESS;
}
