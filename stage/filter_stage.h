// SPDX-License-Identifier: MIT
// The filter stage of the filtered rendering: an RGB24 frame through the
// filter library, one colour channel at a time (the default) or as the
// library's opponent colours. It knows nothing of the window, so
// brisel-frames runs exactly the same stage.
//
// The library must have been set up (gpu_init, gpu_trel_init); otherwise it
// filters on its CPU path. Any thread: each stage's calls into the library
// take filter_library_mutex, so stages on several threads take turns there.
// The conversions around the library run on every CPU the calling thread
// may use, on threads each rgb_frame_filter keeps for them; they sleep
// while the library runs, so they take no core from it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

// The filter library takes one caller at a time: it keeps one set of state
// and buffers for the whole process. Every call into it that the filter
// stage makes holds this mutex, from the first plane of a picture to the
// last, so the three planes of one picture go through back to back: the
// library keeps its device buffers for one plane size, and two streams of
// different sizes taking turns plane by plane would remake them at every
// call. Waiting for it is waiting for another picture's filter. Code
// that calls the library itself (gpu_init, gpu_trel_dinit and so on) while
// a filter stage may be running on another thread must hold it too.
extern std::mutex filter_library_mutex;

// One value for each colour channel: red, green, blue.
using channel_values = std::array<float, 3>;

// How the stage hands a picture's colours to the library: red, green and
// blue one by one, each through gpu_trel_filter; or the three together
// through gpu_trel_filter_colour's opponent colours (luminance and two
// colour differences, filtered alike and transformed back).
enum class filter_colour { rgb, opponent };

// "rgb" and "opponent", as brisel-frames and the view's info line say them.
const char* filter_colour_name(filter_colour colour);

// The filter stage with buffers kept from one call to the next, so that a
// stream of pictures of one size allocates once. One thread at a time.
class rgb_frame_filter {
public:
    rgb_frame_filter();
    ~rgb_frame_filter();  // joins its threads
    rgb_frame_filter(rgb_frame_filter&&) noexcept;
    rgb_frame_filter& operator=(rgb_frame_filter&&) noexcept;

    // Same contract as filter_rgb_frame below. Throws std::bad_alloc when its buffers cannot be
    // had.
    void filter(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                std::uint64_t height, std::int32_t levels, float threshold,
                filter_colour colour = filter_colour::rgb);
    // The same with a threshold of each channel's own (red, green, blue);
    // with the opponent colours, their root mean square serves the three.
    void filter(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                std::uint64_t height, std::int32_t levels, const channel_values& thresholds,
                filter_colour colour = filter_colour::rgb);
    // Frees the buffers (they are made again on the next call).
    void release();
    // What filtered the last picture's planes, as the library names it
    // (gpu_trel_device); empty before the first picture.
    const std::string& device() const { return device_; }

private:
    class pass_workers;

    struct free_memory {
        void operator()(void* memory) const { std::free(memory); }
    };
    // Runs work(first, count) for every block of a picture of `pixels`.
    template <typename Work>
    void for_each_block(std::uint64_t pixels, const Work& work);
    void filter_opponent(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                         std::uint64_t height, std::int32_t levels, float threshold);

    // One channel as floats (three, for the opponent colours), on a page
    // boundary so that a device sharing host memory reads it where it lies
    // instead of copying it.
    std::unique_ptr<float[], free_memory> plane_;
    // Two channels of bytes: the ones waiting for the plane, then the ones
    // already filtered.
    std::unique_ptr<std::uint8_t[]> channels_;
    std::uint64_t capacity_ = 0;  // pixels the buffers have room for
    std::string device_;
    bool three_planes_ = false;  // plane_ holds three channels' floats
    // Made at the first picture of more than one block of pixels, one thread
    // fewer than the CPUs the caller may use; kept until destruction.
    std::unique_ptr<pass_workers> workers_;
};

// Fills `output` (width x height x 3 bytes) with `input` (an RGB24 frame of
// that size) after passing each colour channel, as a plane of floats,
// through the filter library with `levels` and `threshold`, which are handed
// over as they stand: one by one with filter_colour::rgb, the three at once
// in the library's opponent colours with filter_colour::opponent. Filtered values become bytes by
// truncation toward zero, keeping the low 8 bits: 256.0 gives 0, -1.0 gives 255; not a number and
// magnitudes of 2^63 or more give 0. Every byte of `output` is written, so it need not be cleared
// first; it may be `input` itself, which is read whole before the first byte is written. Makes its
// buffers and threads afresh at every call, as a temporary rgb_frame_filter (which a stream of
// pictures should keep instead); throws std::bad_alloc, with `output`
// untouched, when the buffers cannot be had.
void filter_rgb_frame(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                      std::uint64_t height, std::int32_t levels, float threshold,
                      filter_colour colour = filter_colour::rgb);

// The standard deviation, in grey levels, of white noise in each colour
// channel of `rgb` (an RGB24 frame of width x height), the threshold the
// filter wants for it. Estimated from the finest detail band: the channel
// less its first a trous smoothing (the B3 spline, [1 4 6 4 1] / 16 each way),
// over the pixels two or more from every edge; the median absolute deviation
// of that detail, divided by 0.6745 (a Gaussian's MAD in standard
// deviations) and by 0.8908 (the band's gain for white noise), is the
// estimate. Edges and texture are few of the detail's values, and the
// median does not see them; a clean picture estimates near 0. Exact: the
// detail takes its values in 1/256 steps, counted in a histogram. A frame
// narrower or lower than 5 pixels gives 0s. Any thread: it reads `rgb`
// only, on the calling thread alone, some 10 ms for a 1920x1080 frame.
// Throws std::bad_alloc when its buffers cannot be had.
channel_values estimate_noise(const std::uint8_t* rgb, std::uint64_t width, std::uint64_t height);

// The byte a filtered value becomes, as filter_rgb_frame stores it.
std::uint8_t filtered_byte(float value);

// Asks an OpenCL driver that runs on the CPU (PoCL) to keep each of its
// worker threads on one core, unless the environment already says or the
// calling thread may not run on every online CPU (PoCL would pin threads to
// CPUs outside its set): the filter's bands of rows then stay in a core's
// cache from one level to the next. Call first thing in main, before any
// thread exists, since it sets an environment variable.
void prefer_pinned_filter_threads();
