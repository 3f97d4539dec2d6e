// SPDX-License-Identifier: MIT
// trel.so: the filter as a frei0r filter plug-in, for FFmpeg's frei0r filter,
// GStreamer's frei0r elements and the video editors built on MLT.
//
// Each picture (RGBA8888, pitch width x 4) goes through libtrel as
// Brisel's filtered rendering goes: its red, green and blue channels one at
// a time (or, with the colour parameter on, the three as opponent colours),
// alpha copied through unchanged. So the plug-in gives exactly the bytes
// brisel-frames gives with the same levels, threshold and colour mode.
//
// Parameters follow frei0r's convention, doubles from 0 to 1, which is what
// the hosts' sliders offer: levels = 1 + round(15 x p) (0 is 1 level, 1 is
// 16), threshold = 100 x p grey levels. Values outside 0..1 are taken as the
// nearest end; a value that is not a number is ignored. colour is a bool
// (a double, on from 0.5; FFmpeg's y and n), off by default. radius =
// round(3 x p), 0 by default: from 1 on each picture is filtered with as
// many pictures before it (the library's time radius, with the past side of
// the window alone, since frei0r hands over one picture at a time). The
// instance keeps those pictures, as they came in; a picture whose time is
// not the next one (time went back, or skipped a picture or more, judged by
// the step between the last two times) starts the history afresh, as does a
// change of the radius downwards, which drops the oldest.
// auto is a bool, off by default: on, each picture is filtered for the
// noise model estimated from it (the library's trel_estimate_noise_model
// in the colour mode; brisel-frames' --noise auto), threshold then scaling
// the model (threshold / 10: 10 grey levels, the default, the model as it
// is), each picture alone whatever the radius; a picture too flat or too
// small to tell its noise from passes through unchanged.
//
// The library: each instance holds a context of its own (libtrel 1), made
// by f0r_construct on the device TREL_DEVICE names (when unset, the
// library's choice, TREL_DEVICE_AUTO; falling back to the library's CPU
// path when there is no such device) and freed by
// f0r_destruct; a host that merely loads the plug-in to list it sets up
// nothing. The library splits the channels, filters them and joins them
// back with alpha, as for brisel-frames. Only errors are said, on
// standard error.
//
// Threads: f0r_construct and f0r_destruct may be called from any thread at
// once; each instance is used by one thread at a time (frei0r's rule), and
// instances on different threads run at once, each in its own context,
// with no lock between them.
//
// Nothing is thrown out of an entry point: a picture that cannot be
// filtered (no memory for the library's buffers) is passed through
// unchanged and that is said once on standard error; an instance that
// cannot be made is a null instance, which hosts report.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

// frei0r.h declares its functions without C linkage of its own.
extern "C" {
#include <frei0r.h>
}

#include "trel.h"
#include "trel_handles.h"

namespace {

constexpr int levels_param = 0;
constexpr int threshold_param = 1;
constexpr int colour_param = 2;  // a bool: off, red, green and blue one by one
constexpr int radius_param = 3;
constexpr int auto_param = 4;  // a bool: off, the threshold

// frei0r's 0..1 for each parameter and back.
std::int32_t levels_from(double p) {
    return 1 + static_cast<std::int32_t>(std::lround(15.0 * p));
}
float threshold_from(double p) {
    return static_cast<float>(100.0 * p);
}

std::int32_t radius_from(double p) {
    return static_cast<std::int32_t>(std::lround(TREL_MAX_RADIUS * p));
}

// Defaults: 3 levels, threshold 10 grey levels.
constexpr double default_levels_p = 2.0 / 15.0;
constexpr double default_threshold_p = 0.1;

std::int32_t wanted_device() {
    const char* text = std::getenv("TREL_DEVICE");
    if (!text || !*text) return TREL_DEVICE_AUTO;
    char* end = nullptr;
    const long device = std::strtol(text, &end, 10);
    if (*end != '\0' || device < 0 || device > INT32_MAX) {
        std::fprintf(stderr,
                     "trel.so: TREL_DEVICE '%s' is not a device number; the library chooses\n",
                     text);
        return TREL_DEVICE_AUTO;
    }
    return static_cast<std::int32_t>(device);
}

// Set on a thread while it estimates a picture's noise: a picture too flat
// to tell is a result, which the library would say as an error.
thread_local bool estimating = false;

// The library's messages, on standard error as it says them itself, but
// for those of an estimate.
void say(void*, std::int32_t, const char* message) {
    if (!estimating) std::fprintf(stderr, "trel: %s\n", message);
}

// One instance: its size, its parameters as the host set them, and its
// context of the library, kept from one picture to the next.
struct instance {
    unsigned width;
    unsigned height;
    double levels_p = default_levels_p;
    double threshold_p = default_threshold_p;
    bool opponent = false;  // the colour parameter
    double radius_p = 0.0;
    bool estimated = false;  // the auto parameter
    trel_context_ptr context;
    bool said_failure = false;
    // The pictures before this one, oldest first, as they came in, the time
    // of the last and the step from the one before it to it.
    std::deque<std::vector<std::uint32_t>> history;
    double last_time = 0.0, step = 0.0;

    void update(double time, const std::uint32_t* in, std::uint32_t* out);
    // Keeps `in` (of time `time`) for the pictures after it, at most
    // `radius` of them.
    void remember(double time, const std::uint32_t* in, std::size_t radius);
    // The picture unfiltered, and why said once.
    void pass_through(const std::uint32_t* in, std::uint32_t* out, const char* why);
};

void instance::pass_through(const std::uint32_t* in, std::uint32_t* out, const char* why) {
    if (!said_failure) {
        std::fprintf(stderr, "trel.so: %s a %ux%u picture; pictures pass through unfiltered\n", why,
                     width, height);
        said_failure = true;
    }
    if (out != in) std::memcpy(out, in, std::size_t{4} * width * height);
}

void instance::remember(double time, const std::uint32_t* in, std::size_t radius) {
    while (history.size() > radius) history.pop_front();
    if (radius == 0) return;
    std::vector<std::uint32_t> kept;
    if (history.size() == radius) {
        // The oldest's memory serves again.
        kept = std::move(history.front());
        history.pop_front();
    }
    kept.assign(in, in + std::size_t{width} * height);
    history.push_back(std::move(kept));
    last_time = time;
}

void instance::update(double time, const std::uint32_t* in, std::uint32_t* out) {
    const std::int32_t radius = estimated ? 0 : radius_from(radius_p);
    if (!history.empty()) {
        const double gap = time - last_time;
        // The next picture comes one step on, give or take half a step.
        const bool next = gap > 0.0 && (history.size() < 2 || std::fabs(gap - step) <= 0.5 * step);
        if (!next) {
            history.clear();
        } else {
            step = gap;
        }
    }
    while (history.size() > static_cast<std::size_t>(radius)) history.pop_front();
    trel_params params;
    trel_params_default(&params);
    params.levels = levels_from(levels_p);
    params.colour = opponent ? TREL_COLOUR_OPPONENT : TREL_COLOUR_RGB;
    // The three channels' thresholds, as brisel-frames' filter stage gives
    // them: in opponent colours their root mean square serves.
    params.use_channel_thresholds = 1;
    const float threshold = threshold_from(threshold_p);
    for (float& channel : params.channel_thresholds) channel = threshold;
    params.radius = radius;
    const std::size_t stride = std::size_t{4} * width;
    if (estimated) {
        const trel_packed_picture picture = {static_cast<std::int32_t>(width),
                                             static_cast<std::int32_t>(height), TREL_FORMAT_RGBA,
                                             reinterpret_cast<const std::uint8_t*>(in), stride};
        estimating = true;
        const int found = trel_estimate_noise_model(context.get(), params.colour, &picture, 1,
                                                    &params.noise_model);
        estimating = false;
        if (found == TREL_ERROR_NOT_ESTIMABLE) {
            if (out != in) std::memcpy(out, in, stride * height);  // no noise to be seen
            return;
        }
        if (found < 0) {
            pass_through(in, out,
                         found == TREL_ERROR_OUT_OF_MEMORY ? "not enough memory to filter"
                                                           : "cannot filter");
            return;
        }
        params.use_noise_model = 1;
        params.noise_scale = threshold / 10.0f;
    }
    // The window: the pictures kept, then this one.
    std::vector<const std::uint8_t*> window;
    for (const std::vector<std::uint32_t>& picture : history)
        window.push_back(reinterpret_cast<const std::uint8_t*>(picture.data()));
    window.push_back(reinterpret_cast<const std::uint8_t*>(in));
    const std::vector<std::size_t> strides(window.size(), stride);
    const std::int32_t count = static_cast<std::int32_t>(window.size());
    // The picture is kept before `out` is written, which may be `in`.
    std::vector<std::uint32_t> incoming;
    if (radius > 0 && out == in) incoming.assign(in, in + std::size_t{width} * height);
    const int result = trel_filter_packed_window(
        context.get(), &params, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
        TREL_FORMAT_RGBA, window.data(), strides.data(), count, count - 1,
        reinterpret_cast<std::uint8_t*>(out), stride);
    if (result == TREL_ERROR_OUT_OF_MEMORY) {
        pass_through(in, out, "not enough memory to filter");
    } else if (result < 0) {
        pass_through(in, out, "cannot filter");
    }
    remember(time, out == in && radius > 0 ? incoming.data() : in,
             static_cast<std::size_t>(radius));
}

double clamped_parameter(double p, double previous) {
    if (std::isnan(p)) return previous;
    return p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p);
}

}  // namespace

extern "C" {

// Nothing is shared between instances, so there is nothing to set up or
// release here.
int f0r_init(void) {
    return 1;
}

void f0r_deinit(void) {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    info->name = "trel";
    info->author = "Brisel developers";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = BRISEL_VERSION_MAJOR;
    info->minor_version = BRISEL_VERSION_MINOR;
    info->num_params = 5;
    info->explanation =
        "Block DCT denoiser (libtrel, as Brisel's filtered rendering): each colour "
        "channel's overlapping 8x8 blocks shrunk over one to three passes, the third from 4 "
        "levels filtering similar blocks together; alpha unchanged";
}

void f0r_get_param_info(f0r_param_info_t* info, int param_index) {
    switch (param_index) {
        case levels_param:
            info->name = "levels";
            info->type = F0R_PARAM_DOUBLE;
            info->explanation =
                "Levels (1 to 3 the filter's passes, 4 and more alike, matching blocks): "
                "1 + round(15 x value), "
                "0 is 1 level, 1 is 16 (default 3, 0.133333)";
            break;
        case threshold_param:
            info->name = "threshold";
            info->type = F0R_PARAM_DOUBLE;
            info->explanation =
                "Noise standard deviation in grey levels: 100 x value "
                "(default 10, 0.1)";
            break;
        case colour_param:
            info->name = "colour";
            info->type = F0R_PARAM_BOOL;
            info->explanation =
                "Filter in opponent colours (luminance and two colour differences) "
                "instead of red, green and blue one by one (default off)";
            break;
        case radius_param:
            info->name = "radius";
            info->type = F0R_PARAM_DOUBLE;
            info->explanation =
                "Pictures before each one filtered with it (the time radius, past pictures "
                "only): round(3 x value), 0 to 3 (default 0, each picture alone)";
            break;
        case auto_param:
            info->name = "auto";
            info->type = F0R_PARAM_BOOL;
            info->explanation =
                "Filter each picture for the noise model estimated from it, the threshold "
                "scaling it (threshold / 10; default off)";
            break;
        default: break;
    }
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    try {
        if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) return nullptr;
        auto made = std::make_unique<instance>();
        made->width = width;
        made->height = height;
        trel_options options;
        trel_options_default(&options);
        options.device = wanted_device();
        options.log = &say;
        trel_context* context = nullptr;
        // A device that cannot be had leaves the context on the CPU path.
        if (trel_context_create(&options, &context) < 0) return nullptr;
        made->context.reset(context);
        return made.release();
    } catch (...) {
        return nullptr;
    }
}

void f0r_destruct(f0r_instance_t handle) {
    // The context's threads are joined with it.
    delete static_cast<instance*>(handle);
}

void f0r_set_param_value(f0r_instance_t handle, f0r_param_t param, int param_index) {
    auto* self = static_cast<instance*>(handle);
    if (!self || !param) return;
    const double p = *static_cast<const f0r_param_double*>(param);
    if (param_index == levels_param) self->levels_p = clamped_parameter(p, self->levels_p);
    if (param_index == threshold_param) {
        self->threshold_p = clamped_parameter(p, self->threshold_p);
    }
    // A bool is a double, on from 0.5; not a number leaves it.
    if (param_index == colour_param && !std::isnan(p)) self->opponent = p >= 0.5;
    if (param_index == radius_param) self->radius_p = clamped_parameter(p, self->radius_p);
    if (param_index == auto_param && !std::isnan(p)) self->estimated = p >= 0.5;
}

void f0r_get_param_value(f0r_instance_t handle, f0r_param_t param, int param_index) {
    const auto* self = static_cast<const instance*>(handle);
    if (!self || !param) return;
    auto* value = static_cast<f0r_param_double*>(param);
    if (param_index == levels_param) *value = self->levels_p;
    if (param_index == threshold_param) *value = self->threshold_p;
    if (param_index == colour_param) *value = self->opponent ? 1.0 : 0.0;
    if (param_index == radius_param) *value = self->radius_p;
    if (param_index == auto_param) *value = self->estimated ? 1.0 : 0.0;
}

void f0r_update(f0r_instance_t handle, double time, const std::uint32_t* inframe,
                std::uint32_t* outframe) {
    auto* self = static_cast<instance*>(handle);
    if (!self || !inframe || !outframe) return;
    try {
        self->update(time, inframe, outframe);
    } catch (...) {
        // Only the window's own memory throws, before the library writes.
        self->pass_through(inframe, outframe, "not enough memory to filter");
    }
}

}  // extern "C"
