// SPDX-License-Identifier: MIT
#include "filter_stage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "trel.h"

namespace {

// libtrel 0's rule, which the stage keeps: a threshold that is not above 0
// and finite leaves its channel alone, as a threshold of 0 does in libtrel 1.
float taken_threshold(float threshold) {
    return threshold > 0.0f && !std::isinf(threshold) ? threshold : 0.0f;
}

// A result of the library's as the stage's callers take it.
void check(int result) {
    if (result == TREL_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
    if (result < 0) {
        throw std::runtime_error(std::string("the filter library failed: ") +
                                 trel_strerror(result));
    }
}

// A size as the library takes it; larger ones cannot be had.
std::int32_t library_size(std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::bad_alloc();
    return static_cast<std::int32_t>(size);
}

}  // namespace

rgb_frame_filter::rgb_frame_filter(filter_stage_options options) : options_(options) {
    // A device's kernels are built now, before the first picture waits for
    // them; a context on the CPU path is made when a picture needs it.
    if (options_.device == TREL_DEVICE_CPU) return;
    try {
        context();
    } catch (const std::exception&) {
        // Made at the first picture instead.
    }
}

rgb_frame_filter::~rgb_frame_filter() = default;
rgb_frame_filter::rgb_frame_filter(rgb_frame_filter&&) noexcept = default;
rgb_frame_filter& rgb_frame_filter::operator=(rgb_frame_filter&&) noexcept = default;

trel_context* rgb_frame_filter::context() {
    if (!context_) {
        trel_options options;
        trel_options_default(&options);
        options.device = options_.device;
        options.log_level = options_.log_level;
        options.threads = options_.threads;
        trel_context* made = nullptr;
        // A device that cannot be had leaves the context on the CPU path,
        // as the library's log says.
        const int result = trel_context_create(&options, &made);
        context_.reset(made);
        check(result);
    }
    return context_.get();
}

const char* filter_colour_name(filter_colour colour) {
    return colour == filter_colour::opponent ? "opponent" : "rgb";
}

void rgb_frame_filter::filter(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                              std::uint64_t height, std::int32_t levels, float threshold,
                              filter_colour colour) {
    filter(output, input, width, height, levels, channel_values{threshold, threshold, threshold},
           colour);
}

namespace {

// The library's parameters for the stage's levels, thresholds and colours.
trel_params stage_params(std::int32_t levels, const channel_values& thresholds,
                         filter_colour colour) {
    trel_params params;
    trel_params_default(&params);
    params.levels = std::min(levels, std::int32_t{16});
    if (colour == filter_colour::opponent) {
        // One threshold for the three opponent channels: the root mean
        // square of the channels', the noise of the luminance channel when
        // the channels' noises are independent.
        params.colour = TREL_COLOUR_OPPONENT;
        params.threshold = taken_threshold(
            std::sqrt((thresholds[0] * thresholds[0] + thresholds[1] * thresholds[1] +
                       thresholds[2] * thresholds[2]) /
                      3.0f));
    } else {
        params.use_channel_thresholds = 1;
        for (int c = 0; c < 3; ++c) params.channel_thresholds[c] = taken_threshold(thresholds[c]);
    }
    return params;
}

}  // namespace

void rgb_frame_filter::filter(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                              std::uint64_t height, std::int32_t levels,
                              const channel_values& thresholds, filter_colour colour) {
    filter_window(output, &input, 1, 0, width, height, levels, thresholds, colour, 0);
}

void rgb_frame_filter::filter_window(std::uint8_t* output, const std::uint8_t* const* pictures,
                                     std::size_t count, std::size_t current, std::uint64_t width,
                                     std::uint64_t height, std::int32_t levels, float threshold,
                                     filter_colour colour, std::int32_t radius) {
    filter_window(output, pictures, count, current, width, height, levels,
                  channel_values{threshold, threshold, threshold}, colour, radius);
}

void rgb_frame_filter::filter_window(std::uint8_t* output, const std::uint8_t* const* pictures,
                                     std::size_t count, std::size_t current, std::uint64_t width,
                                     std::uint64_t height, std::int32_t levels,
                                     const channel_values& thresholds, filter_colour colour,
                                     std::int32_t radius) {
    if (current >= count) throw std::invalid_argument("the window does not hold its picture");
    if (radius < 0 || radius > TREL_MAX_RADIUS)
        throw std::invalid_argument("the radius is not 0 to " + std::to_string(TREL_MAX_RADIUS));
    if (width == 0 || height == 0) return;
    const std::int32_t w = library_size(width), h = library_size(height);
    if (width > std::numeric_limits<std::size_t>::max() / 3 / height) throw std::bad_alloc();
    const trel_params params = [&] {
        trel_params p = stage_params(levels, thresholds, colour);
        p.radius = radius;
        return p;
    }();
    const std::size_t row = 3 * static_cast<std::size_t>(width);
    const std::uint8_t* const input = pictures[current];
    if (levels <= 0) {
        // No pass at all: the picture as it is.
        if (output != input) std::memmove(output, input, row * height);
        return;
    }
    // The neighbours the radius takes, of those handed over.
    const std::size_t side = static_cast<std::size_t>(radius);
    const std::size_t first = current > side ? current - side : 0;
    const std::size_t end = std::min(count, current + side + 1);
    const std::vector<std::size_t> strides(end - first, row);
    check(trel_filter_packed_window(context(), &params, w, h, TREL_FORMAT_RGB24, pictures + first,
                                    strides.data(), static_cast<std::int32_t>(end - first),
                                    static_cast<std::int32_t>(current - first), output, row));
    device_ = trel_context_device(context_.get());
}

void rgb_frame_filter::filter(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                              std::uint64_t height, std::int32_t levels,
                              const trel_noise_model& model, float scale) {
    if (width == 0 || height == 0) return;
    const std::int32_t w = library_size(width), h = library_size(height);
    if (width > std::numeric_limits<std::size_t>::max() / 3 / height) throw std::bad_alloc();
    trel_params params;
    trel_params_default(&params);
    params.levels = std::min(levels, std::int32_t{16});
    params.colour = model.colour;
    params.use_noise_model = 1;
    params.noise_model = model;
    params.noise_scale = taken_threshold(scale);
    const std::size_t row = 3 * static_cast<std::size_t>(width);
    if (levels <= 0) {
        if (output != input) std::memmove(output, input, row * height);
        return;
    }
    check(trel_filter_packed(context(), &params, w, h, TREL_FORMAT_RGB24, input, row, output, row));
    device_ = trel_context_device(context_.get());
}

int rgb_frame_filter::estimate_model(const std::uint8_t* const* pictures, std::size_t count,
                                     std::uint64_t width, std::uint64_t height,
                                     filter_colour colour, trel_noise_model& model) {
    const std::int32_t w = library_size(width), h = library_size(height);
    if (width > std::numeric_limits<std::size_t>::max() / 3) throw std::bad_alloc();
    std::vector<trel_packed_picture> given;
    for (std::size_t i = 0; i < count; ++i)
        given.push_back(
            {w, h, TREL_FORMAT_RGB24, pictures[i], 3 * static_cast<std::size_t>(width)});
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::bad_alloc();
    const int result = trel_estimate_noise_model(
        context(), colour == filter_colour::opponent ? TREL_COLOUR_OPPONENT : TREL_COLOUR_RGB,
        given.data(), static_cast<std::int32_t>(count), &model);
    if (result != TREL_ERROR_NOT_ESTIMABLE) check(result);
    return result;
}

void rgb_frame_filter::release() {
    context_.reset();
}

bool rgb_frame_filter::on_cpu_path() {
    if (options_.device == TREL_DEVICE_CPU) return true;
    try {
        // The library names its CPU path so (trel_context_device).
        return std::strcmp(trel_context_device(context()), "the CPU") == 0;
    } catch (const std::exception&) {
        return true;
    }
}

void filter_rgb_frame(std::uint8_t* output, const std::uint8_t* input, std::uint64_t width,
                      std::uint64_t height, std::int32_t levels, float threshold,
                      filter_colour colour, filter_stage_options options) {
    rgb_frame_filter(options).filter(output, input, width, height, levels, threshold, colour);
}

channel_values estimate_noise(const std::uint8_t* rgb, std::uint64_t width, std::uint64_t height) {
    if (width < 5 || height < 5) return {0.0f, 0.0f, 0.0f};
    const std::int32_t w = library_size(width), h = library_size(height);
    trel_options options;
    trel_options_default(&options);
    options.device = TREL_DEVICE_CPU;
    options.threads = 1;
    trel_context* made = nullptr;
    check(trel_context_create(&options, &made));
    const trel_context_ptr context(made);
    channel_values sigma{};
    check(trel_estimate_noise(context.get(), w, h, TREL_FORMAT_RGB24, rgb,
                              3 * static_cast<std::size_t>(width), sigma.data()));
    return sigma;
}

void prefer_pinned_filter_threads() {
    // PoCL pins its worker i to CPU i whatever the process may use, so
    // pinning is asked for only when the process may use CPUs 0 to n-1, all
    // of them: a program restricted to some cores (taskset, a cpuset) must
    // not have its filter threads moved onto others.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0 || online > CPU_SETSIZE || CPU_COUNT(&allowed) != online) return;
    for (long cpu = 0; cpu < online; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) return;
    }
    setenv("POCL_AFFINITY", "1", 0);
}
