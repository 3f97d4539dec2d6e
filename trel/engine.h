// SPDX-License-Identifier: MIT
// The filter library's working part, in C++, behind both of its C
// interfaces: a context of libtrel 1 holds one engine, and the entry
// points of libtrel 0 hold one for the process. An engine has its log, its
// worker threads, its device (or none) and its scratch; it shares nothing
// with another engine. Internal to libtrel.
//
// Threads: one thread at a time calls an engine. Arguments reach it checked
// (the C layers check them): sizes within the address space, levels 1 to
// 16, thresholds finite and 0 or more.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "cpu_filter.h"
#include "pixels.h"
#include "temporal_filter.h"
#include "trel.h"
#include "worker_pool.h"

namespace trel {

// Where an engine's messages go: the caller's callback, or standard error
// as "trel: MESSAGE" lines, for the levels up to `level`.
class logger {
public:
    logger(trel_log_callback callback, void* user, int level)
        : callback_(callback), user_(user), level_(level) {}

    bool wants(int level) const { return level <= level_ && level > TREL_LOG_NONE; }
    // Formats and passes on one message, without allocating, so that a
    // shortage of memory can be said; a message longer than 1 KiB is cut.
    void say(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    trel_log_callback callback_;
    void* user_;
    int level_;
};

// Floats of the library's own on a page boundary, so that a device sharing
// host memory reads them where they lie; kept for the largest count asked.
class float_scratch {
public:
    // Room for `count` floats, not cleared; throws std::bad_alloc, keeping
    // what it had, when it cannot be had.
    float* get(std::size_t count);
    void release();

private:
    struct free_memory {
        void operator()(float* memory) const { std::free(memory); }
    };
    std::unique_ptr<float, free_memory> data_;
    std::size_t capacity_ = 0;
};

// A plane of floats: its first value and the floats from one row to the
// next.
struct float_plane {
    float* data;
    std::size_t stride;
};

class opencl_filter;

// What the planes of a colour call are filtered for: a threshold each (in
// opponent colours thresholds[0] for the three), or, where `model` is
// given, that noise model (noise_model.h) times `scale`.
struct colour_noise {
    float thresholds[3] = {0.0f, 0.0f, 0.0f};
    const trel_noise_model* model = nullptr;
    float scale = 1.0f;

    // Whether channel c changes; in opponent colours all three or none.
    bool filters(int channel, bool opponent) const;
    // Channel c's noise as one threshold and a spectrum (null: white), for a
    // model flat in brightness in that channel (window_takes) or for
    // thresholds (modelled.cpp).
    void channel(int c, bool opponent, float& threshold, const float*& spectrum) const;
    // Whether the window calls take this noise: thresholds, or a model
    // flat in brightness in every channel.
    bool window_takes() const;
};

class engine {
public:
    // An engine on the CPU path with `threads` threads (the caller's
    // included). Throws std::bad_alloc.
    engine(const logger& log, unsigned threads);
    ~engine();
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    // Takes OpenCL device `asked` (trel_options' count), saying which at
    // TREL_LOG_INFO; TREL_FALLBACK, said at TREL_LOG_WARN, when it cannot be
    // had. TREL_DEVICE_AUTO: the device device_to_take picks, or none (the
    // CPU path, TREL_OK), the choice said at TREL_LOG_DEBUG. Once: a device
    // taken stays until the engine goes.
    int choose_device(std::int32_t asked);
    bool on_device() const { return device_ != nullptr; }
    // Builds the kernels for the device taken, once; TREL_FALLBACK (said)
    // when they do not build, which lets the device go.
    int build();
    // Lets the kernels, the device's buffers and the scratch go; the device
    // stays taken, and build() makes the kernels again. Until then the CPU
    // path filters.
    void release_kernels();
    bool device_chosen() const { return device_chosen_; }
    // Whether a device's kernels are built, so that filtering runs there.
    bool device_built() const;

    // What filtered the last plane, or, before any, what the next will run
    // on: the device's name or "the CPU".
    const char* device_name() const;
    const logger& log() const { return log_; }
    worker_pool& pool() { return pool_; }

    // Each filters width x height pixels and returns TREL_OK, or
    // TREL_FALLBACK when the CPU path did a device's work; throws
    // std::bad_alloc, leaving the pictures untouched, when memory cannot be
    // had. A threshold of 0 leaves its plane untouched. Planes whose stride
    // is not their width are filtered in scratch.
    int filter_plane(float_plane plane, long width, long height, int levels, float threshold);
    // Three planes, red, green and blue: one by one, each with its own
    // threshold, or as opponent colours with thresholds[0]; or for a model.
    int filter_colour(const float_plane planes[3], long width, long height, int levels,
                      const colour_noise& noise, bool opponent);
    // A plane for a model's first channel times `scale`, in place.
    int filter_plane_modelled(float_plane plane, long width, long height, int levels,
                              const trel_noise_model& model, float scale);
    // Channels of bytes, into `out` (which may be `in`), as filter_colour
    // filters their values; with `alpha`, packed RGBA's alpha copied.
    int filter_bytes(const byte_picture& in, const byte_picture& out, bool alpha, long width,
                     long height, int levels, const colour_noise& noise, bool opponent);
    // The temporal filter, radius 1 to TREL_MAX_RADIUS, on a window of
    // `count` pictures (more than one) of which `current` is filtered, as
    // filter_bytes and filter_colour filter one: bytes into `out` (alpha,
    // where asked, copied from pictures[current]); or `channels` (1 or 3)
    // planes a picture, planes[i * channels + c], the current picture's
    // filtered in place (one plane: the noise of channel 0, no colour mode).
    // A model must be flat in brightness in every channel filtered
    // (window_takes).
    int filter_bytes_window(const byte_picture* pictures, long count, long current,
                            const byte_picture& out, bool alpha, long width, long height,
                            int levels, const colour_noise& noise, bool opponent, int radius);
    int filter_planes_window(const float_plane* planes, int channels, long count, long current,
                             long width, long height, int levels, const colour_noise& noise,
                             bool opponent, int radius);
    void estimate_noise(const byte_picture& picture, long width, long height, float sigma[3]) {
        estimator_.estimate(picture, width, height, sigma);
    }

private:
    // A contiguous plane on the device or, when there is none or it fails,
    // on the CPU path.
    // `spectrum`: a model channel's (trel_noise_model's order), null for
    // white noise. `matched_before`: the blocks match in the values the call
    // before matched in, so that a device may keep that matching.
    int run_plane(float* plane, long width, long height, int levels, float threshold, bool clamped,
                  const float* guide = nullptr, const float* spectrum = nullptr,
                  bool matched_before = false);
    // Contiguous planes, in place: on the device one by one (run_plane), on
    // the CPU path side by side.
    int run_planes(const cpu_filter::plane_job* jobs, int count, long width, long height,
                   int levels, bool clamped);
    // Three contiguous planes, in place.
    int run_colour(float* const planes[3], long width, long height, int levels,
                   const colour_noise& noise, bool opponent);
    // Three contiguous planes for a model (modelled.cpp), in place.
    int run_modelled(float* const planes[3], long width, long height, int levels,
                     const trel_noise_model& model, float scale, bool opponent);
    // A contiguous plane for channel `channel` of a model, each place's
    // brightness read in `brightness` (a plane of grey levels of the same
    // size; null: the plane itself), clamped to 0..255 where `clamped`.
    int run_plane_modelled(float* plane, long width, long height, int levels,
                           const trel_noise_model& model, int channel, float scale,
                           const float* brightness, bool clamped, const float* guide);
    // The window's `channels` windows of planes (channel c's at
    // window + c * count * width * height) filtered into result[c], each a
    // plane of its own; the window's planes are scratch.
    int run_window(float* window, int channels, long count, long current, long width, long height,
                   int levels, const colour_noise& noise, bool opponent, int radius,
                   float* const result[3]);
    // A window's estimates, on the device where `on_device`: the first two
    // passes over picture `current`, as the spatial filter guides its
    // matching pass, the garrote alone over the others; `spectrum` as for
    // run_plane.
    void estimate_window(const float* window, long count, long current, long width, long height,
                         float threshold, const float* spectrum, float* estimates, bool on_device);
    // The temporal filter's steps on the device (trel.cpp), which throw as
    // the OpenCL path does.
    void match_on_device(const float* guides, long count, long current, long width, long height,
                         float threshold);
    void filter_on_device(const float* window, const float* estimates, long count, long current,
                          long width, long height, int radius, float threshold,
                          const float* spectrum, bool clamped, float* out);
    void estimate_on_device(float* plane, long width, long height, float threshold, int levels,
                            const float* spectrum);
    const char* built_device_name() const;
    void note_speed(long width, long height, int levels, const char* where,
                    std::chrono::steady_clock::duration took);
    void say_fault(const char* what, const char* then);

    logger log_;
    worker_pool pool_;
    std::unique_ptr<opencl_filter> device_;  // null: the CPU path
    bool device_chosen_ = false;
    bool said_fault_ = false;  // the first device fault is a warning, later ones debug
    cpu_filter cpu_;
    noise_estimator estimator_;
    float_scratch scratch_;     // the colour modes' three planes
    float_scratch gathered_;    // planes whose stride is not their width, or bytes as floats
    float_scratch noise_maps_;  // a model's brightness and gains over a plane
    temporal_filter temporal_;
    float_scratch window_;            // a window's pictures as floats
    float_scratch window_result_;     // the filtered picture of a window
    float_scratch window_estimates_;  // a window's pictures after the first two passes
    std::string last_device_;         // what filtered the last plane; empty before any

    // The speed line: at most one a second, the first at once, the mean
    // time a plane since the line before; a change of size, level count or
    // path starts the mean afresh.
    struct speed_state {
        bool said_any = false;
        std::chrono::steady_clock::time_point last_line;
        long width = 0, height = 0;
        int levels = 0;
        std::string where;
        std::chrono::steady_clock::duration total{};
        long planes = 0;
    } speed_;
};

}  // namespace trel
