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

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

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
    // Frees the buffers (they are made again on the next call).
    void release();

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
    bool three_planes_ = false;   // plane_ holds three channels' floats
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

// The byte a filtered value becomes, as filter_rgb_frame stores it.
std::uint8_t filtered_byte(float value);

// Asks an OpenCL driver that runs on the CPU (PoCL) to keep each of its
// worker threads on one core, unless the environment already says or the
// calling thread may not run on every online CPU (PoCL would pin threads to
// CPUs outside its set): the filter's bands of rows then stay in a core's
// cache from one level to the next. Call first thing in main, before any
// thread exists, since it sets an environment variable.
void prefer_pinned_filter_threads();
