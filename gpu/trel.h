/* SPDX-License-Identifier: MIT */
/* The filter library's entry points, as Brisel calls them.
 *
 * libtrel removes white Gaussian noise of standard deviation `threshold`
 * grey levels from a plane of floats, in place, by shrinking the 2-D DCT of
 * overlapping 8x8 blocks and putting the blocks back together as a weighted
 * mean. The first pass shrinks each coefficient of a block every 4 pixels
 * with a non-negative garrote; each later pass, an empirical Wiener filter
 * over a block every 2 pixels, scales the noisy coefficients by what the
 * pass before estimated of their signal. `levels` sets the passes: 1 the
 * garrote alone, 2 one Wiener pass after it, 3 two (a Wiener pass costs
 * about twice the garrote's). From 4 levels on the third pass matches
 * blocks instead: each block of a grid every 4 pixels is filtered together
 * with the 7 blocks of the noisy plane most like it within 4 pixels, by a
 * Wiener filter in a 3-D transform of the group; it keeps texture the
 * others blur, at about three times the cost of 3 levels. The filter is at its
 * best, or within a few hundredths of a decibel of it, when `threshold` is the
 * noise's true standard deviation. It runs on an OpenCL device when one can
 * be had and on its own CPU path otherwise; both give the same result to
 * within 1e-3.
 *
 * Call order: gpu_init, gpu_trel_init, any number of gpu_trel_filter,
 * gpu_trel_filter_colour and gpu_trel_device, gpu_trel_dinit, gpu_dinit.
 * Calls out of that order do nothing harmful. Nothing returns a result and
 * nothing throws; faults are said once on standard error and the CPU path
 * takes over.
 *
 * Out of memory: the scratch a call needs is had before it writes to the
 * caller's planes, and its buffers are made before it queues any work; on a
 * device that shares host memory (PoCL's CPU device) their memory is had
 * then too, elsewhere the device may find it short once work is queued.
 * When the device's buffers cannot be had, the CPU path takes over (said
 * once, as any device fault); when the CPU path's scratch cannot be had
 * either, the planes are left untouched and "trel: not enough memory to
 * filter a WxH plane" (or picture) is said on standard error, once until a
 * call filters again. There is no result to tell the caller by.
 *
 * Thread-safety: none. Call from one thread (Brisel's GUI thread).
 */
#ifndef BRISEL_GPU_TREL_H
#define BRISEL_GPU_TREL_H

#include <stdint.h>

/* The library's version, as its package and pkg-config file give it: a
 * program built against one major version runs with any library of the
 * same major version (the soname's number), whose minor version is at
 * least the one it was built against. */
#define TREL_VERSION_MAJOR 0
#define TREL_VERSION_MINOR 1
#define TREL_VERSION_PATCH 0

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
 * place; the result is finite and within 0..255. Values outside 0..255 are
 * taken as the nearest end, values that are not a number as 0, so that a
 * bad pixel changes no more of the plane than a black or white one would.
 * The library keeps no reference to the plane; one with values outside
 * 0..255 is filtered in a copy, a plane of scratch it holds until
 * gpu_trel_dinit.
 *
 * levels <= 0, or a threshold <= 0, infinite or not a number: the plane is
 * left as it is; levels above 16 count as 16. Every other threshold
 * filters, down to the smallest denormal: where the threshold's square is
 * 0 in single precision (below about 1e-19) the gains' divisors have a
 * floor of 1e-30, so the result stays finite, and such a threshold leaves
 * the plane all but unchanged, as any threshold far below a grey level
 * does. A null plane or a size <= 0 is left alone, and said once. The plane
 * is either fully filtered or untouched, never half. */
void gpu_trel_filter(float* plane, int32_t width, int32_t height, int32_t levels, float threshold);

/* The colour modes of gpu_trel_filter_colour. */
#define TREL_COLOUR_RGB 0      /* red, green and blue filtered one by one */
#define TREL_COLOUR_OPPONENT 1 /* luminance and two colour differences */

/* Filters the three planes of a colour picture (each width x height floats,
 * row by row, values 0 to 255, three distinct planes) in place, each result
 * clamped to 0..255. TREL_COLOUR_RGB gives each plane what gpu_trel_filter
 * gives it. TREL_COLOUR_OPPONENT filters, with the same levels and
 * threshold, the planes of the orthonormal opponent-colour transform,
 * (r + g + b) / sqrt 3, (r - b) / sqrt 2 and (r - 2g + b) / sqrt 6, which
 * keeps the noise's standard deviation in each, without clamping them, then
 * transforms back: noise of the three channels alike is then told from
 * detail that the channels share. From 4 levels on, the two colour
 * differences match their blocks in the noisy luminance, whose structure
 * they share. The library keeps no reference to the
 * planes and holds three planes' worth of scratch for the size until
 * gpu_trel_dinit.
 *
 * levels, threshold, values outside 0..255 and bad planes as for
 * gpu_trel_filter; a colour mode other than the two above leaves the
 * planes alone, said once. The three planes are either all fully filtered
 * or all untouched. */
void gpu_trel_filter_colour(float* red, float* green, float* blue, int32_t width, int32_t height,
                            int32_t levels, float threshold, int32_t colour);

/* Names what filtered the last plane: the OpenCL device's name, or "the
 * CPU" for the CPU path (a device fault sends a call there); before any
 * plane, what the next one will run on. Never null; the text is the
 * library's and stays valid until the next call into it. */
const char* gpu_trel_device(void);

/* Releases the filter's kernels and buffers; the device stays chosen, and
 * gpu_trel_init builds the kernels for it again. Until then filtering runs
 * on the CPU path. */
void gpu_trel_dinit(void);

/* Releases the device. */
void gpu_dinit(void);

#ifdef __cplusplus
}
#endif

#endif
