/* The filter library's entry points, as Brisel calls them.
 *
 * libtrel filters one plane of floats in place with an undecimated ("a
 * trous") wavelet shrinkage: `levels` B3-spline levels, each detail band
 * softly thresholded with a locally adaptive BayesShrink threshold for white
 * noise of standard deviation `threshold` grey levels. It runs on an OpenCL
 * device when one can be had and on its own CPU path otherwise; both give
 * the same result to within 1e-3.
 *
 * Call order: gpu_init, gpu_trel_init, any number of gpu_trel_filter (and
 * gpu_trel_device), gpu_trel_dinit, gpu_dinit. Calls out of that order do
 * nothing harmful. Nothing returns a result and nothing throws; faults are said once on
 * standard error and the CPU path takes over.
 *
 * Thread-safety: none. Call from one thread (Brisel's GUI thread).
 */
#ifndef BRISEL_GPU_TREL_H
#define BRISEL_GPU_TREL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Picks OpenCL device `device` among every device of every platform, GPUs
 * first, then the others, in a stable order. Says on standard error which
 * device and platform it took, or that there is no such device, or no
 * OpenCL, and that filtering runs on the CPU. */
void gpu_init(int32_t device);

/* Builds the filter's kernels for the chosen device, once. A build failure
 * leaves filtering on the CPU path, said once. */
void gpu_trel_init(void);

/* Filters `plane` (width x height floats, row by row, values 0 to 255) in
 * place; the result is clamped to 0..255. The library keeps no reference to
 * the plane. levels <= 0, or a threshold <= 0, infinite or not a number:
 * the plane is left as it is; levels above 16 count as 16. A null plane or
 * a size <= 0 is left alone, and said once. The plane is either fully
 * filtered or untouched, never half. */
void gpu_trel_filter(float* plane, int32_t width, int32_t height, int32_t levels, float threshold);

/* Names what filtered the last plane: the OpenCL device's name, or "the
 * CPU" for the CPU path (a device fault sends a call there); before any
 * plane, what the next one will run on. Never null; the text is the
 * library's and stays valid until the next call into it. */
const char* gpu_trel_device(void);

/* Releases the filter's kernels and buffers. */
void gpu_trel_dinit(void);

/* Releases the device. */
void gpu_dinit(void);

#ifdef __cplusplus
}
#endif

#endif
