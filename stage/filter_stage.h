// SPDX-License-Identifier: MIT
// The filter stage of the filtered rendering: an RGB24 frame through the
// filter library, one colour channel at a time (the default) or as the
// library's opponent colours. It knows nothing of the window, so
// brisel-frames runs exactly the same stage.
//
// Each rgb_frame_filter holds a context of the library's own (libtrel 1),
// with its device, its scratch and its threads, so stages on several
// threads run at the same time without a lock between them. The library
// splits the channels, converts the bytes to floats and back and filters
// them, on every CPU the stage's context may use (TREL_THREADS narrows
// them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "trel.h"
#include "trel_handles.h"

// One value for each colour channel: red, green, blue.
using channel_values = std::array<float, 3>;

// How the stage hands a picture's colours to the library: red, green and
// blue one by one; or the three together as the library's opponent colours
// (luminance and two colour differences, filtered alike and transformed
// back).
enum class filter_colour { rgb, opponent };

// "rgb" and "opponent", as brisel-frames and the view's info line say them.
const char* filter_colour_name(filter_colour colour);

// How a stage's context is made: the OpenCL device it filters on (as
// trel_options counts them), TREL_DEVICE_CPU, or TREL_DEVICE_AUTO for the
// library's choice (a GPU, else its CPU path), and how much of the
// library's log reaches standard error ("trel: " lines): TREL_LOG_ERROR
// errors alone, up to TREL_LOG_DEBUG, which adds the filter's speed once a
// second.
struct filter_stage_options {
    std::int32_t device = TREL_DEVICE_CPU;
    std::int32_t log_level = TREL_LOG_ERROR;
    // The threads of the context (trel_options' `threads`); 0: the library's
    // default, every CPU the process may use.
    std::int32_t threads = 0;
};

// The filter stage with its library context kept from one call to the
// next, so that a stream of pictures of one size allocates once. One thread
// at a time.
class rgb_frame_filter {
public:
    // Makes a context for a device at once (its kernels are built then);
    // one on the CPU path, or one that could not be made, at the first
    // picture.
    explicit rgb_frame_filter(filter_stage_options options = {});
    ~rgb_frame_filter();  // the context's threads are joined
    rgb_frame_filter(rgb_frame_filter&&) noexcept;
    rgb_frame_filter& operator=(rgb_frame_filter&&) noexcept;

    // Same contract as filter_rgb_frame below. Throws std::bad_alloc when
    // memory for the context or its buffers cannot be had.
    void filter(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                std::uint64_t height, std::int32_t levels, float threshold,
                filter_colour colour = filter_colour::rgb);
    // The same with a threshold of each channel's own (red, green, blue);
    // with the opponent colours, their root mean square serves the three.
    void filter(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                std::uint64_t height, std::int32_t levels, const channel_values& thresholds,
                filter_colour colour = filter_colour::rgb);
    // Picture `current` of a window of `count` RGB24 pictures of width x
    // height, in time order, filtered with its neighbours (the library's
    // temporal filter, libtrel's trel_filter_packed_window) into `output`:
    // of those handed over, the `radius` (0 to TREL_MAX_RADIUS) before it
    // and after it, fewer where the window holds fewer (a clip's ends). A
    // radius of 0 gives filter()'s picture exactly, whatever the window.
    // `output` is pictures[current] or overlaps no picture of the window;
    // the caller hands pictures of one size only. levels and thresholds as
    // filter() takes them. Throws std::invalid_argument for a radius out of
    // its range or `current` outside the window, std::bad_alloc as filter().
    void filter_window(std::uint8_t* output, const std::uint8_t* const* pictures, std::size_t count,
                       std::size_t current, std::uint64_t width, std::uint64_t height,
                       std::int32_t levels, float threshold, filter_colour colour,
                       std::int32_t radius);
    void filter_window(std::uint8_t* output, const std::uint8_t* const* pictures, std::size_t count,
                       std::size_t current, std::uint64_t width, std::uint64_t height,
                       std::int32_t levels, const channel_values& thresholds, filter_colour colour,
                       std::int32_t radius);
    // The same for a noise model (trel_params' noise_model) times `scale`,
    // in the model's colour space.
    void filter(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                std::uint64_t height, std::int32_t levels, const trel_noise_model& model,
                float scale = 1.0f);
    // Estimates the noise model of `count` RGB24 pictures of width x height
    // (trel_estimate_noise_model) in `colour` into `model`: TREL_OK, or
    // TREL_ERROR_NOT_ESTIMABLE with `model` untouched when they are too
    // small or too flat to tell their noise (the library's log says why).
    // Throws std::bad_alloc, and std::runtime_error on the library's other
    // faults.
    int estimate_model(const std::uint8_t* const* pictures, std::size_t count, std::uint64_t width,
                       std::uint64_t height, filter_colour colour, trel_noise_model& model);
    // Frees the context with its buffers and threads (made again on the
    // next call).
    void release();
    // Whether the context filters on the library's CPU path rather than on
    // an OpenCL device (the context is made now, when there is none; one
    // that cannot be made counts as the CPU path, which its first picture
    // will then say).
    bool on_cpu_path();
    // What filtered the last picture's planes, as the library names it
    // (trel_context_device); empty before the first picture.
    const std::string& device() const { return device_; }

private:
    // The context, made when there is none; throws std::bad_alloc.
    trel_context* context();

    filter_stage_options options_;
    trel_context_ptr context_;
    std::string device_;
};

// Fills `output` (width x height x 3 bytes) with `input` (an RGB24 frame of
// that size) after passing each colour channel, as a plane of floats,
// through the filter library (trel_filter_packed) with `levels` and
// `threshold`: one by one with filter_colour::rgb, the three at once in the
// library's opponent colours with filter_colour::opponent. They are taken
// as libtrel 0 took them: levels of 0 or less, or a threshold of 0 or
// less, infinite or not a number, leave the channels as they are (for the
// opponent colours, the channels' root mean square threshold decides);
// levels above 16 count as 16. Filtered values become bytes by truncation
// toward zero (the library's values lie within 0..255). Every byte of
// `output` is written, so it need not be cleared first; it may be `input`
// itself, which is read whole before the first byte is written. Makes its
// context afresh at every call, as a temporary rgb_frame_filter with
// `options` (which a stream of pictures should keep instead); throws
// std::bad_alloc, with `output` untouched, when memory cannot be had.
void filter_rgb_frame(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                      std::uint64_t height, std::int32_t levels, float threshold,
                      filter_colour colour = filter_colour::rgb, filter_stage_options options = {});

// The standard deviation, in grey levels, of white noise in each colour
// channel of `rgb` (an RGB24 frame of width x height), the threshold the
// filter wants for it: the library's estimate (trel_estimate_noise), made
// in a context of its own on the CPU path. A frame narrower or lower than 5
// pixels gives 0s. Any thread: it reads `rgb` only, on the calling thread
// alone, some 10 ms for a 1920x1080 frame. Throws std::bad_alloc when
// memory cannot be had.
channel_values estimate_noise(const std::uint8_t* rgb, std::uint64_t width, std::uint64_t height);

// Asks an OpenCL driver that runs on the CPU (PoCL) to keep each of its
// worker threads on one core, unless the environment already says or the
// calling thread may not run on every online CPU (PoCL would pin threads to
// CPUs outside its set): the filter's bands of rows then stay in a core's
// cache from one level to the next. Call first thing in main, before any
// thread exists, since it sets an environment variable.
void prefer_pinned_filter_threads();
