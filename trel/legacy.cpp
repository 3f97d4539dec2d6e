// SPDX-License-Identifier: MIT
// libtrel 0's entry points, kept for the programs written for them: a thin
// layer over one engine of the library's own, the only state the library
// keeps for the whole process, behind one lock. Their rules are the ones
// they always had: arguments that do not filter leave the planes alone,
// faults are said on standard error (once each) and nothing is returned.
// No exception leaves this file.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "engine.h"
#include "trel.h"

#define TREL_EXPORT __attribute__((visibility("default")))

namespace {

using trel::float_plane;

// The layer's engine logs as libtrel 0 did: the device it takes, faults and
// errors, on standard error; not the speed.
struct legacy_state {
    legacy_state()
        : engine(trel::logger(nullptr, nullptr, TREL_LOG_INFO), trel::default_threads()) {}

    trel::engine engine;
    bool said_bad_plane = false;
    bool said_bad_colour = false;
    bool said_out_of_memory = false;  // since the last call that filtered
};

std::mutex legacy_mutex;
std::unique_ptr<legacy_state> state;  // null before gpu_init and after gpu_dinit

// The layer's state, made on the first call that needs it (a filter call
// before gpu_init runs on the CPU path). Throws std::bad_alloc.
legacy_state& current() {
    if (!state) state = std::make_unique<legacy_state>();
    return *state;
}

// The arguments with which a call filters at all: otherwise it leaves the
// plane alone.
bool filters(std::int32_t levels, float threshold) {
    return levels > 0 && threshold > 0.0f && !std::isinf(threshold);
}

void say_bad_plane_once() {
    if (state && !state->said_bad_plane) {
        state->said_bad_plane = true;
        std::fputs("trel: a plane that is null or has no pixels is left alone\n", stderr);
    }
}

// A call that could not have the memory it needs, said without allocating
// any: once, until a call filters again.
void say_out_of_memory(std::int32_t width, std::int32_t height, const char* what) {
    if (state && state->said_out_of_memory) return;
    if (state) state->said_out_of_memory = true;
    std::fprintf(stderr, "trel: not enough memory to filter a %dx%d %s\n", static_cast<int>(width),
                 static_cast<int>(height), what);
}

// Any other exception, which nothing here is known to throw: said the same
// way, so that no call fails in silence.
void say_unexpected(std::int32_t width, std::int32_t height, const char* what) {
    std::fprintf(stderr, "trel: an unexpected fault stopped the filtering of a %dx%d %s\n",
                 static_cast<int>(width), static_cast<int>(height), what);
}

}  // namespace

extern "C" {

TREL_EXPORT void gpu_init(int32_t device) {
    try {
        const std::lock_guard<std::mutex> lock(legacy_mutex);
        legacy_state& s = current();
        if (s.engine.device_chosen()) return;
        s.engine.choose_device(device);
    } catch (...) {
        // No memory for the layer: every call runs as before set-up.
    }
}

TREL_EXPORT void gpu_trel_init(void) {
    try {
        const std::lock_guard<std::mutex> lock(legacy_mutex);
        if (state) state->engine.build();
    } catch (...) {
    }
}

TREL_EXPORT void gpu_trel_filter(float* plane, int32_t width, int32_t height, int32_t levels,
                                 float threshold) {
    try {
        const std::lock_guard<std::mutex> lock(legacy_mutex);
        if (!plane || width <= 0 || height <= 0) {
            say_bad_plane_once();
            return;
        }
        if (!filters(levels, threshold)) return;
        try {
            legacy_state& s = current();
            s.engine.filter_plane(float_plane{plane, static_cast<std::size_t>(width)}, width,
                                  height, std::min(levels, 16), threshold);
            s.said_out_of_memory = false;
        } catch (const std::bad_alloc&) {
            say_out_of_memory(width, height, "plane; it is left as it was");
        }
    } catch (...) {
        say_unexpected(width, height, "plane; it is left as it was");
    }
}

TREL_EXPORT void gpu_trel_filter_colour(float* red, float* green, float* blue, int32_t width,
                                        int32_t height, int32_t levels, float threshold,
                                        int32_t colour) {
    try {
        const std::lock_guard<std::mutex> lock(legacy_mutex);
        if (!red || !green || !blue || width <= 0 || height <= 0) {
            say_bad_plane_once();
            return;
        }
        if (colour != TREL_COLOUR_RGB && colour != TREL_COLOUR_OPPONENT) {
            if (state && !state->said_bad_colour) {
                state->said_bad_colour = true;
                std::fprintf(stderr, "trel: colour mode %d is none of trel's; left alone\n",
                             static_cast<int>(colour));
            }
            return;
        }
        if (!filters(levels, threshold)) return;
        try {
            legacy_state& s = current();
            const std::size_t w = static_cast<std::size_t>(width);
            const float_plane planes[3] = {{red, w}, {green, w}, {blue, w}};
            trel::colour_noise thresholds;
            for (float& t : thresholds.thresholds) t = threshold;
            s.engine.filter_colour(planes, width, height, std::min(levels, 16), thresholds,
                                   colour == TREL_COLOUR_OPPONENT);
            s.said_out_of_memory = false;
        } catch (const std::bad_alloc&) {
            say_out_of_memory(width, height, "picture; its planes are left as they were");
        }
    } catch (...) {
        say_unexpected(width, height, "picture; its planes are left as they were");
    }
}

TREL_EXPORT const char* gpu_trel_device(void) {
    const std::lock_guard<std::mutex> lock(legacy_mutex);
    return state ? state->engine.device_name() : "the CPU";
}

TREL_EXPORT void gpu_trel_dinit(void) {
    const std::lock_guard<std::mutex> lock(legacy_mutex);
    if (state) state->engine.release_kernels();
}

TREL_EXPORT void gpu_dinit(void) {
    const std::lock_guard<std::mutex> lock(legacy_mutex);
    state.reset();
}

}  // extern "C"
