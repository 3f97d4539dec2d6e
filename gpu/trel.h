/* SPDX-License-Identifier: MIT */
/* libtrel: a denoiser for pictures, as a C library that programs hold.
 *
 * The filter. libtrel removes white Gaussian noise of standard deviation
 * `threshold` grey levels from a plane of floats, by shrinking the 2-D DCT
 * of overlapping 8x8 blocks and putting the blocks back together as a
 * weighted mean. The first pass shrinks each coefficient of a block every 4
 * pixels with a non-negative garrote; each later pass, an empirical Wiener
 * filter over a block every 2 pixels, scales the noisy coefficients by what
 * the pass before estimated of their signal. `levels` sets the passes: 1
 * the garrote alone, 2 one Wiener pass after it, 3 two (a Wiener pass costs
 * about twice the garrote's). From 4 levels on the third pass matches
 * blocks instead: each block of a grid every 4 pixels is filtered together
 * with the 7 blocks of the noisy plane most like it within 4 pixels, by a
 * Wiener filter in a 3-D transform of the group; it keeps texture the
 * others blur, at about three times the cost of 3 levels. The filter is at
 * its best, or within a few hundredths of a decibel of it, when `threshold`
 * is the noise's true standard deviation. It runs on an OpenCL device when
 * one can be had and on its own CPU path otherwise; both give the same
 * result to within 1e-3 of a grey level.
 *
 * Objects. Everything starts from a trel_context, made by
 * trel_context_create with its options (the device, the worker threads,
 * the log) and freed by trel_context_destroy. A context holds the device's
 * kernels, its scratch buffers (kept from one call to the next, so that a
 * stream of pictures of one size allocates once) and its worker threads;
 * the filter calls take a context, the filter's parameters
 * (struct trel_params, filled by trel_params_default first) and the
 * caller's pictures, which the library reads and writes during the call
 * only and never keeps.
 *
 * Threads. The library has no global mutable state: distinct contexts share
 * nothing that changes, so several contexts may be used at the same time on
 * different threads without any lock. One context is used by one thread at
 * a time: its calls may come from any thread, one after the other (the
 * caller orders them, as with a mutex or a queue). A call made on a context
 * while another call on it is under way on another thread is refused with
 * TREL_ERROR_BUSY where the library sees it, which it does not always: do
 * not rely on it. The functions that take no context (trel_version,
 * trel_params_default, trel_options_default, trel_result_name,
 * trel_strerror) may be called from any thread at any time.
 *
 * Results. Every call that can fail returns an int: TREL_OK (0) when it did
 * what it was asked, TREL_FALLBACK (positive) when it did it on the CPU path
 * instead of the device asked for, and a negative TREL_ERROR_* code when it
 * did nothing: the caller's pictures are then untouched. A picture is
 * always either fully filtered or untouched, never half. The code's reason
 * in words goes to the context's log before the call returns, at level
 * TREL_LOG_ERROR; a fallback at TREL_LOG_WARN the first time in a context
 * and at TREL_LOG_DEBUG after, so that a device that fails every call does
 * not fill the log. A null context (TREL_ERROR_NULL_POINTER),
 * TREL_ERROR_INVALID_CONTEXT and TREL_ERROR_BUSY are not logged: the log
 * belongs to the context's own calls. No call throws, aborts or exits, out
 * of memory included.
 *
 * Out of memory. The scratch a call needs is had before it writes to the
 * caller's pictures, and a device's buffers are made before any work is
 * queued; on a device that shares host memory (PoCL's CPU device) their
 * memory is had then too, elsewhere the device may find it short once work
 * is queued. When the device's buffers cannot be had, the CPU path takes
 * over (TREL_FALLBACK); when the CPU path's scratch cannot be had either,
 * the call returns TREL_ERROR_OUT_OF_MEMORY with the pictures untouched and
 * lets go of the scratch it had.
 *
 * Log. Nothing is printed unless asked for: the context's log callback
 * receives the messages of its level and the more severe ones; with no
 * callback they go to standard error as "trel: MESSAGE" lines, and the
 * default level is TREL_LOG_ERROR, so by default errors alone are written.
 * At TREL_LOG_INFO the log names the device a context runs on; at
 * TREL_LOG_DEBUG it adds, at most once a second, the mean time a plane
 * took since the line before.
 */
#ifndef BRISEL_GPU_TREL_H
#define BRISEL_GPU_TREL_H

#include <stddef.h>
#include <stdint.h>

/* The library's version, as its package and pkg-config file give it: a
 * program built against one major version runs with any library of the
 * same major version (the soname's number), whose minor version is at
 * least the one it was built against. */
#define TREL_VERSION_MAJOR 1
#define TREL_VERSION_MINOR 1
#define TREL_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library the program runs with, as
 * (major << 16) | (minor << 8) | patch. Any thread. */
uint32_t trel_version(void);

/* Result codes. */
#define TREL_OK 0
/* Done, on the library's CPU path rather than on the OpenCL device the
 * context was made for: the device could not be had, or it failed during
 * this call and the CPU path did the call's work again from the start. The
 * result is the one the device gives to within 1e-3 (for bytes: the same
 * truncation of values that may differ by that much). */
#define TREL_FALLBACK 1
/* A pointer the call needs is null. */
#define TREL_ERROR_NULL_POINTER (-1)
/* The context is not a live context: destroyed already, or never made by
 * trel_context_create (as far as the library can tell: a context's memory
 * taken again by another context looks live). */
#define TREL_ERROR_INVALID_CONTEXT (-2)
/* The context is in a call on another thread (see Threads above). */
#define TREL_ERROR_BUSY (-3)
/* A width or height below 1, or a picture too large to address. */
#define TREL_ERROR_INVALID_SIZE (-4)
/* A stride smaller than a row, a float plane's stride or address that is
 * not a whole number of floats, or a picture whose rows reach beyond the
 * address space. */
#define TREL_ERROR_INVALID_STRIDE (-5)
/* A field of struct trel_params or struct trel_options out of its range,
 * or a struct whose `size` is not one the library knows. */
#define TREL_ERROR_INVALID_PARAMS (-6)
/* A pixel format that the call does not take. */
#define TREL_ERROR_INVALID_FORMAT (-7)
/* A colour mode that is none of TREL_COLOUR_*. */
#define TREL_ERROR_INVALID_COLOUR (-8)
/* Pictures that overlap where they may not (see each call). */
#define TREL_ERROR_OVERLAP (-9)
/* Memory for the call's scratch, or for the context, could not be had. */
#define TREL_ERROR_OUT_OF_MEMORY (-10)
/* A fault inside the library that none of the codes above names (a bug of
 * the library's); caught, with the pictures untouched. */
#define TREL_ERROR_INTERNAL (-11)

/* The noise estimator found too little to measure: a picture smaller than
 * a few 8x8 blocks, or one whose blocks are clipped at 0 or 255 or exactly
 * flat, so that there is no noise to see (trel_estimate_noise_model). */
#define TREL_ERROR_NOT_ESTIMABLE (-12)

/* The code's name, "TREL_ERROR_BUSY" for TREL_ERROR_BUSY; "TREL_UNKNOWN"
 * for a value that is no code. Never null; a static string. Any thread. */
const char* trel_result_name(int result);
/* What the code means, in a few words ("the context is in use on another
 * thread"). Never null; a static string. Any thread. */
const char* trel_strerror(int result);

/* Log levels, the most severe first. */
#define TREL_LOG_NONE 0  /* nothing at all */
#define TREL_LOG_ERROR 1 /* a call that failed, with its reason */
#define TREL_LOG_WARN 2  /* work done on the CPU path instead of the device */
#define TREL_LOG_INFO 3  /* the device a context runs on */
#define TREL_LOG_DEBUG 4 /* the filter's speed, once a second */

/* Receives one message of `level` (one line, without its newline, in
 * UTF-8; valid during the call only) and the `log_user` given with it in
 * struct trel_options. Called during a call on the context that logs, on
 * the thread that made that call, never from the library's own threads and
 * never after trel_context_destroy has returned. It must not call into the
 * same context. */
typedef void (*trel_log_callback)(void* user, int32_t level, const char* message);

/* The `device` that asks for the library's CPU path. */
#define TREL_DEVICE_CPU (-1)
/* The `device` that leaves the choice to the library: the first OpenCL
 * device that is not a CPU (a GPU, GPUs coming first), and the library's
 * CPU path where every device runs on the host's CPUs (PoCL) or there is
 * none, since the CPU path is the faster there. The choice is said at
 * TREL_LOG_DEBUG. */
#define TREL_DEVICE_AUTO (-2)

/* How a context is made. Fill with trel_options_default, then change the
 * fields wanted: fields added by later versions then keep their defaults. */
struct trel_options {
    /* sizeof(struct trel_options), set by trel_options_default. */
    size_t size;
    /* The OpenCL device to filter on, counted among every device of every
     * platform, GPUs first, then the others, in a stable order; or
     * TREL_DEVICE_CPU, or TREL_DEVICE_AUTO (the default). A device named
     * by its number is taken even when it runs on the CPUs. */
    int32_t device;
    /* The threads the CPU path and the conversions of pixels run on,
     * the calling thread included, from 1 to 1024; 0 (the default): the
     * number the environment variable TREL_THREADS holds, when it holds
     * one from 1 to 1024, otherwise as many as the CPUs the process may run
     * on when the context is made. The context starts them when it is made
     * and joins them when it is destroyed; they sleep between calls. An
     * OpenCL device runs threads of its own (PoCL: POCL_MAX_PTHREAD_COUNT). */
    int32_t threads;
    /* Where messages go; null (the default): standard error. */
    trel_log_callback log;
    /* Handed to `log` as it stands. Default null. */
    void* log_user;
    /* The least severe level logged, TREL_LOG_NONE to TREL_LOG_DEBUG.
     * Default TREL_LOG_ERROR. */
    int32_t log_level;
};

/* Fills `options` with the defaults above. Null: nothing. Any thread. */
void trel_options_default(struct trel_options* options);

/* A context: see Objects and Threads above. Opaque. */
typedef struct trel_context trel_context;

/* Makes a context with `options` (null: the defaults) and stores it in
 * `*context`, which the caller owns and frees with trel_context_destroy.
 * Finds and sets up the device (its kernels are built here, which takes
 * a moment the first time on a machine) and starts the worker threads.
 * Returns TREL_OK; TREL_FALLBACK, with a context on the CPU path, when the
 * device asked for cannot be had (no OpenCL, no such device, kernels that
 * do not build); or an error with `*context` set to null: null `context`,
 * bad options, no memory. Fewer threads than asked for, when the system
 * starts no more, are not a failure (said at TREL_LOG_WARN). Any thread. */
int trel_context_create(const struct trel_options* options, trel_context** context);

/* Joins the context's threads, frees everything it holds and sets
 * `*context` to null. Null `context` or `*context`, or a context that is
 * not live: nothing. Not while a call on the context is under way. */
void trel_context_destroy(trel_context** context);

/* What filtered the context's last picture: the OpenCL device's name, or
 * "the CPU" for the CPU path; before any picture, what the next one will
 * run on. Never null: "" for a null context, one that is not live or one
 * in a call on another thread. The text is the context's and stays valid
 * until the next call on it. */
const char* trel_context_device(trel_context* context);

/* The colour modes of the colour calls. */
#define TREL_COLOUR_RGB 0      /* red, green and blue filtered one by one */
#define TREL_COLOUR_OPPONENT 1 /* luminance and two colour differences */

/* The brightness levels of a noise model: dark, mid and bright, at the
 * middles of the thirds of 0..255. */
#define TREL_NOISE_LEVELS 3
#define TREL_NOISE_LEVEL_AT(i) (42.5f + 85.0f * (float)(i))

/* A model of the noise of a picture: what trel_estimate_noise_model finds
 * and what the filter takes (trel_params' noise_model). */
struct trel_noise_model {
    /* The colour space the channels are in, TREL_COLOUR_RGB or
     * TREL_COLOUR_OPPONENT (the planes the filter works on). */
    int32_t colour;
    /* Each channel's noise deviation in grey levels at the brightness
     * levels TREL_NOISE_LEVEL_AT(i): dark, mid and bright. In between
     * the deviation goes linearly from one to the next, and beyond the
     * ends it stays. Brightness is, in RGB, the channel's own local
     * mean; in opponent colours the local grey level (r + g + b) / 3
     * for all three. Finite and 0 or more. */
    float sigma[3][TREL_NOISE_LEVELS];
    /* Each channel's noise power in each coefficient of the 8x8 DCT
     * (orthonormal), relative to the mean over the 63 AC coefficients,
     * row (vertical frequency) by row: spectrum[c][8 v + u]. All 1 for
     * white noise; the DC entry, which the filter passes unchanged, is
     * not used. Finite and above 0, or the model is refused. */
    float spectrum[3][64];
    /* How sure the estimator is, 0 to 1: the flat blocks it measured on
     * over the 512 it would want, at most 1. 1 for a model given. */
    float confidence;
    /* The flat blocks the estimate was made from; 0 for a model given. */
    int32_t blocks;
};

/* What the filter does. Fill with trel_params_default, then change the
 * fields wanted: fields added by later versions then keep their defaults,
 * which leave the filter as this version has it. */
struct trel_params {
    /* sizeof(struct trel_params), set by trel_params_default. A program
     * built against libtrel 1.0's header hands that header's size, and the
     * fields added since keep their defaults for it. */
    size_t size;
    /* The passes, 1 to 16 (4 and more alike); see the filter above.
     * Default 3. */
    int32_t levels;
    /* The noise's standard deviation in grey levels (0 to 255 the range of
     * a plane), finite and 0 or more; 0 leaves the picture as it is. Every
     * other threshold filters, down to the smallest denormal: where its
     * square is 0 in single precision (below about 1e-19) the gains'
     * divisors have a floor of 1e-30, so the result stays finite, and such
     * a threshold leaves the picture all but unchanged, as any threshold far
     * below a grey level does. Default 10. */
    float threshold;
    /* How the colour calls take the channels: TREL_COLOUR_RGB, each channel
     * as trel_filter_plane takes a plane, or TREL_COLOUR_OPPONENT: the
     * channels' orthonormal opponent-colour transform, (r + g + b) / sqrt 3,
     * (r - b) / sqrt 2 and (r - 2g + b) / sqrt 6, which keeps the noise's
     * standard deviation in each, is filtered without clamping and
     * transformed back, so that noise of the three channels alike is told
     * from detail that they share; from 4 levels on, the two colour
     * differences match their blocks in the noisy luminance. Not used by
     * trel_filter_plane. Default TREL_COLOUR_RGB. */
    int32_t colour;
    /* Non-zero: the colour calls take each channel's own noise,
     * channel_thresholds (red, green, blue; each as `threshold`), in place
     * of `threshold`; with TREL_COLOUR_OPPONENT the three planes take their
     * root mean square, sqrt((r^2 + g^2 + b^2) / 3) in single precision.
     * Default 0: every channel's noise is `threshold`. */
    int32_t use_channel_thresholds;
    float channel_thresholds[3];
    /* Added in libtrel 1.1. The pictures before and after the one filtered
     * that the window calls (trel_filter_packed_window and the others) take
     * into its filter, 0 to TREL_MAX_RADIUS: 0 (the default) filters each
     * picture on its own, exactly as the calls without a window do. From 1
     * on, the filter is temporal: each reference block of the block-matching
     * grid gathers, besides the 7 blocks nearest to it in its own picture,
     * the blocks of the window's other pictures nearest to it, searched
     * within 4 pixels of a followed place, where the picture next to it
     * (towards the filtered one) had its best match moved on by the coarse
     * motion of its 64-pixel tile (estimated on the pictures made 4 times
     * smaller, up to 32 pixels a picture), and within 4 pixels of its own
     * place (2 beside a followed place that is another), so that motion is
     * followed outwards one picture at a time; a block of another
     * picture is taken only when its mean squared distance to the reference
     * is below 3 sigma^2 (sigma the threshold), so that a scene cut or
     * motion beyond the search leaves the picture to itself. The group,
     * the 16 nearest blocks where 8 or more of other pictures are near
     * enough and the 8 nearest otherwise, is shrunk in its 3-D transform by
     * the Wiener filter that estimates of the window's pictures guide (of
     * the filtered one, its first two passes, the garrote and a Wiener
     * pass; of the others, the garrote): where no other
     * picture's block is near enough, the picture comes out as at 4 levels
     * (to within the order of the sums). `levels` does not change this
     * filter. Radius 1 costs some 2.3 times radius 0 at 4 levels, radius 2
     * some 3.3 times. The calls without a window do not read this field. */
    int32_t radius;

    /* Added in libtrel 1.1: the noise model (struct trel_noise_model,
     * above). Non-zero: the colour calls, trel_filter_plane and the window
     * calls filter for
     * `noise_model` instead of `threshold` and channel_thresholds: each
     * plane of the model's colour space (which must be `colour`, or
     * TREL_ERROR_INVALID_PARAMS) with its own noise. A plane whose deviation
     * changes with brightness is first scaled, place by place, by its
     * largest deviation over its deviation at the local brightness (the
     * mean of the 8x8 window about each pixel), so that its noise is even,
     * filtered for that largest deviation and scaled back; the garrote's
     * and the Wiener passes' noise power in each coefficient is the
     * deviation squared times the plane's spectrum there. The library's
     * calibration of threshold against deviation is folded in (measured on
     * photographs: the best of a grid at 4 levels is at the deviation
     * itself), so that a model of the true noise is where the filter is at
     * its best. A white model, flat in brightness, of deviation t filters
     * exactly as `threshold` t does. trel_filter_plane takes the model's
     * first channel, and so does trel_filter_plane_window. The window calls
     * with more than one picture take a model flat in brightness in every
     * channel (its spectrum any), and refuse one whose deviation changes
     * with brightness with TREL_ERROR_INVALID_PARAMS. Default 0. */
    int32_t use_noise_model;
    /* How much stronger than the model the filter works, a factor on every
     * deviation, finite and 0 or more (0 leaves the picture as it is).
     * Default 1. */
    float noise_scale;
    /* The model, as trel_estimate_noise_model makes it or a program reads
     * it. Default: white noise of deviation 10 in RGB, flat in brightness
     * (trel_noise_model_default). */
    struct trel_noise_model noise_model;
};

/* The largest radius (see struct trel_params). */
#define TREL_MAX_RADIUS 3

/* Fills `params` with the defaults above. Null: nothing. Any thread. A
 * program built against libtrel 1.0 reaches that version's function, which
 * fills the fields of its header's struct alone. */
void trel_params_default(struct trel_params* params);

/* Fills `model` with white noise of deviation `sigma` in every channel of
 * `colour` at every brightness, spectrum flat, confidence 1 and blocks 0.
 * Null: nothing. Any thread. */
void trel_noise_model_default(struct trel_noise_model* model, int32_t colour, float sigma);

/* Filters `plane`, width x height floats, row r starting `stride` bytes
 * after row r - 1, in place. Values are grey levels, 0 to 255; values
 * outside are taken as the nearest end, values that are not a number as 0;
 * the result lies within 0..255. `stride` is at least width x 4 and a
 * multiple of 4, and `plane` is aligned to a float; the bytes between rows
 * are neither read nor written. `params->colour` is not used. Returns a
 * result code (see Results); on an error the plane is untouched. */
int trel_filter_plane(trel_context* context, const struct trel_params* params, int32_t width,
                      int32_t height, float* plane, size_t stride);

/* Filters a colour picture given as three planes of floats, planes[0] red,
 * planes[1] green and planes[2] blue, each as trel_filter_plane takes one,
 * with its own stride, strides[c]; in place, as `params->colour` says. The
 * three planes do not overlap each other (TREL_ERROR_OVERLAP). The three
 * are either all filtered or, on an error, all untouched. */
int trel_filter_colour(trel_context* context, const struct trel_params* params, int32_t width,
                       int32_t height, float* const planes[3], const size_t strides[3]);

/* The library's byte rule: 8-bit channels become floats of the same value,
 * and filtered values, which lie within 0..255, become bytes by truncation
 * toward zero (254.99 gives 254). */

/* Filters a colour picture given as three planes of bytes (as VapourSynth's
 * RGB24 holds one): in[c] with stride in_strides[c] bytes, into out[c] with
 * out_strides[c], c being red, green and blue, as trel_filter_colour filters
 * three float planes of the same values, and the byte rule above. Each
 * out[c] is either in[c] with the same stride (in place) or overlaps no
 * plane of `in`; the three of `out` do not overlap each other
 * (TREL_ERROR_OVERLAP). On an error `out` is untouched. */
int trel_filter_colour8(trel_context* context, const struct trel_params* params, int32_t width,
                        int32_t height, const uint8_t* const in[3], const size_t in_strides[3],
                        uint8_t* const out[3], const size_t out_strides[3]);

/* Packed 8-bit pixel formats. */
#define TREL_FORMAT_RGB24 0 /* 3 bytes a pixel: red, green, blue */
#define TREL_FORMAT_RGBA 1  /* 4 bytes a pixel: red, green, blue, alpha */

/* Filters a picture of packed pixels, rows of width pixels in `format`, row
 * r of `in` starting in_stride bytes after row r - 1, into `out` (stride
 * out_stride); the colour channels as trel_filter_colour8 filters them,
 * alpha copied unchanged. `out` is either `in` with the same stride (in
 * place) or does not overlap it (TREL_ERROR_OVERLAP). Strides are at least
 * a row's bytes. On an error `out` is untouched. */
int trel_filter_packed(trel_context* context, const struct trel_params* params, int32_t width,
                       int32_t height, int32_t format, const uint8_t* in, size_t in_stride,
                       uint8_t* out, size_t out_stride);

/* The window calls (libtrel 1.1): picture `current` of a window of `count`
 * pictures of one size, in time order, filtered with the others as
 * `params->radius` says (see struct trel_params). The window holds the
 * filtered picture and at most `radius` pictures before it and as many after
 * it: fewer at a clip's ends, where the filter uses what there is. A radius
 * of 0, or a window of one picture, filters pictures[current] exactly as the
 * call without a window does. Bad window: `count` below 1, `current`
 * outside 0..count - 1, more than `radius` pictures on either side of it, or
 * `pictures`, `strides` or one of the pictures null:
 * TREL_ERROR_INVALID_PARAMS (TREL_ERROR_NULL_POINTER for a null array or
 * picture). The library cannot tell pictures of different sizes apart (one
 * width and height is passed): the caller refuses such a window. The
 * pictures are read during the call only; on an error `out` is untouched.
 * The scratch grows with the window: some 12 floats a pixel for each of its
 * pictures. */

/* Packed pixels (as trel_filter_packed takes them), all of `format`:
 * picture i at pictures[i], with its own stride strides[i]. The result goes
 * to `out` (out_stride), which is either pictures[current] with the same
 * stride (in place) or overlaps no picture of the window
 * (TREL_ERROR_OVERLAP); with RGBA, alpha is copied from pictures[current]. */
int trel_filter_packed_window(trel_context* context, const struct trel_params* params,
                              int32_t width, int32_t height, int32_t format,
                              const uint8_t* const pictures[], const size_t strides[],
                              int32_t count, int32_t current, uint8_t* out, size_t out_stride);

/* Three planes of bytes a picture (as trel_filter_colour8 takes them):
 * pictures[i][c] with stride strides[i][c]; the result into out[c]
 * (out_strides[c]), each either pictures[current][c] with the same stride
 * or overlapping no plane of the window, the three not overlapping each
 * other (TREL_ERROR_OVERLAP). */
int trel_filter_colour8_window(trel_context* context, const struct trel_params* params,
                               int32_t width, int32_t height, const uint8_t* const (*pictures)[3],
                               const size_t (*strides)[3], int32_t count, int32_t current,
                               uint8_t* const out[3], const size_t out_strides[3]);

/* One plane of floats a picture (as trel_filter_plane takes one): pictures[i]
 * with stride strides[i]; pictures[current] is filtered in place, and
 * overlaps no other picture of the window (TREL_ERROR_OVERLAP); the others
 * are only read. */
int trel_filter_plane_window(trel_context* context, const struct trel_params* params, int32_t width,
                             int32_t height, float* const pictures[], const size_t strides[],
                             int32_t count, int32_t current);

/* Three planes of floats a picture (as trel_filter_colour takes them):
 * pictures[i][c] with strides[i][c]; pictures[current]'s three are filtered
 * in place, and overlap each other or any other plane of the window nowhere
 * (TREL_ERROR_OVERLAP). */
int trel_filter_colour_window(trel_context* context, const struct trel_params* params,
                              int32_t width, int32_t height, float* const (*pictures)[3],
                              const size_t (*strides)[3], int32_t count, int32_t current);

/* Estimates the standard deviation, in grey levels, of white noise in each
 * colour channel of a picture of packed pixels (`format`, `stride` as for
 * trel_filter_packed), the threshold the filter wants for it, into
 * sigma[0] (red), sigma[1] (green) and sigma[2] (blue). Estimated from the
 * finest detail band: the channel less its first a trous smoothing (the B3
 * spline, [1 4 6 4 1] / 16 each way), over the pixels two or more from
 * every edge; the median absolute deviation of that detail, divided by
 * 0.6745 (a Gaussian's MAD in standard deviations) and by 0.8908 (the
 * band's gain for white noise), is the estimate. Edges and texture are few
 * of the detail's values, and the median does not see them; a clean picture
 * estimates near 0. Exact: the detail takes its values in 1/256 steps,
 * counted in a histogram. A picture narrower or lower than 5 pixels gives
 * 0s. Reads the picture on the calling thread only (some 10 ms for
 * 1920x1080). On an error `sigma` is untouched. */
int trel_estimate_noise(trel_context* context, int32_t width, int32_t height, int32_t format,
                        const uint8_t* pixels, size_t stride, float sigma[3]);

/* A picture of packed pixels as trel_filter_packed takes one, for the
 * calls that read several. */
struct trel_packed_picture {
    int32_t width, height, format;
    const uint8_t* pixels;
    size_t stride;
};

/* Estimates the noise model (struct trel_noise_model) of `count` pictures
 * (1 or more, of any sizes, all of one noise: the pictures of a clip),
 * into `model`, for the colour space `colour` (TREL_COLOUR_*). Measured on
 * the flat blocks of the pictures alone: each picture's 8x8 blocks, side by
 * side, are transformed in that colour space, those with a pixel at 0 or
 * 255 in any channel (clipped noise reads low) left out. In each channel a
 * block counts as flat when its AC power, each coefficient divided by the
 * model's noise power there, lies below what noise alone gives at its
 * median plus half a standard deviation, so that texture and edges are not
 * taken for noise; the two coefficients of a brightness ramp, (1, 0) and
 * (0, 1), which smooth gradients fill, are not measured but carried on from
 * their row and column. Deviations on a ladder of twice the model's levels,
 * half as far apart, are fitted to those blocks' power in the finer
 * coefficients (u + v of 6 or more, corrected for the cut), the spectrum to
 * each coefficient's median power over them, and the blocks are chosen
 * again, 16 times, from a first guess made of the quietest tenth of each
 * level's blocks; the model's levels are then fitted to the ladder at every
 * block's brightness. Levels few blocks reach take their neighbours'
 * deviation. More pictures give a steadier
 * estimate. The estimate reads within some 10 to 20 % of white noise on
 * photographs (texture that looks like noise reads as noise); noise a codec
 * has partly removed (x264) is not modelled well. Returns TREL_OK, or
 * TREL_ERROR_NOT_ESTIMABLE with `model` untouched when the pictures hold
 * fewer than 32 unclipped blocks, or fewer than 16 flat blocks with any AC
 * power in every channel (a flat or clipped picture, whose noise cannot be
 * seen), said at TREL_LOG_ERROR; other errors as trel_estimate_noise's.
 * Reads the pictures on the calling thread (some 100 ms for 1920x1080). */
int trel_estimate_noise_model(trel_context* context, int32_t colour,
                              const struct trel_packed_picture* pictures, int32_t count,
                              struct trel_noise_model* model);

/* The entry points of libtrel 0, kept for the programs written for them:
 * a thin layer over one context of the library's own, the only state the
 * library keeps for the whole process. Each call takes a lock of the
 * layer's, so they may be called from any thread; they run one at a time.
 * They give the pictures they always gave and return nothing. They say on
 * standard error, as "trel: " lines, the device they take or that
 * filtering runs on the CPU, the first device fault (the call is then
 * finished on the CPU path), a bad plane or colour mode (once each), and a
 * shortage of memory ("trel: not enough memory to filter a WxH plane; it is
 * left as it was", or "picture; its planes are left as they were"), once
 * until a call filters again; not the filter's speed, which libtrel 1 logs
 * at TREL_LOG_DEBUG alone.
 *
 * Call order: gpu_init, gpu_trel_init, any number of gpu_trel_filter,
 * gpu_trel_filter_colour and gpu_trel_device, gpu_trel_dinit, gpu_dinit.
 * Calls out of that order do nothing harmful; filtering before gpu_init or
 * after gpu_trel_dinit runs on the CPU path. */

/* Picks OpenCL device `device` as trel_options' `device` counts them; when
 * there is no such device, or no OpenCL, filtering runs on the CPU. */
void gpu_init(int32_t device);

/* Builds the filter's kernels for the chosen device, once. A build failure
 * leaves filtering on the CPU path. */
void gpu_trel_init(void);

/* Filters `plane` (width x height floats, row by row) in place as
 * trel_filter_plane does. levels <= 0, or a threshold <= 0, infinite or not
 * a number: the plane is left as it is; levels above 16 count as 16. A null
 * plane or a size <= 0 is left alone. The plane is either fully filtered or
 * untouched, never half. */
void gpu_trel_filter(float* plane, int32_t width, int32_t height, int32_t levels, float threshold);

/* Filters three distinct planes of width x height floats, row by row, in
 * place as trel_filter_colour does with `colour` (TREL_COLOUR_*). levels,
 * threshold and bad planes as for gpu_trel_filter; another colour mode
 * leaves the planes alone. The three are either all fully filtered or all
 * untouched. */
void gpu_trel_filter_colour(float* red, float* green, float* blue, int32_t width, int32_t height,
                            int32_t levels, float threshold, int32_t colour);

/* As trel_context_device, for the layer's context; "the CPU" before
 * gpu_init. The text stays valid until the next call into the layer. */
const char* gpu_trel_device(void);

/* Releases the filter's kernels and buffers; the device stays chosen, and
 * gpu_trel_init builds the kernels for it again. Until then filtering runs
 * on the CPU path. */
void gpu_trel_dinit(void);

/* Releases the device and the layer's context. */
void gpu_dinit(void);

#ifdef __cplusplus
}
#endif

#endif
