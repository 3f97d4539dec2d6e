// SPDX-License-Identifier: MIT
// The engine's window calls: a window of pictures taken into floats, the
// temporal filter, and the filtered picture given back.

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "cpu_filter.h"
#include "engine.h"

namespace trel {

// The spatial filter's first two passes (the garrote, then a Wiener pass)
// over each picture of a window, as the matching pass at 4 levels is
// guided, into `estimates`.
void engine::estimate_window(const float* window, long count, long current, long width, long height,
                             float threshold, const float* spectrum, float* estimates,
                             bool on_device) {
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t all = size * static_cast<std::size_t>(count);
    // The passes below work in place, so they get a copy: the window's own values are still needed
    // for the filtering that follows.
    pool_.run_ranges(all, copy_grain, [&](std::size_t begin, std::size_t end, unsigned) {
        std::copy(window + begin, window + end, estimates + begin);
    });
    for (long i = 0; i < count; ++i) {
        float* const plane = estimates + static_cast<std::size_t>(i) * size;
        // The current picture gets both passes, its neighbours the first alone: with count 3 and
        // current 1 the levels run 1, 2, 1.
        const int levels = i == current ? 2 : 1;
        if (on_device) {
            estimate_on_device(plane, width, height, threshold, levels, spectrum);
        } else {
            cpu_.run(pool_, plane, static_cast<int>(width), static_cast<int>(height), levels,
                     threshold, false, nullptr, spectrum);
        }
    }
}

int engine::run_window(float* window, int channels, long count, long current, long width,
                       long height, int levels, const colour_noise& noise, bool opponent,
                       int radius, float* const result[3]) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t window_size = size * static_cast<std::size_t>(count);
    // Holds one channel's window and is reused by each channel in turn. Asked for before anything
    // is written to result, so a std::bad_alloc here leaves result as it was.
    float* const estimates = window_estimates_.get(window_size);
    // Channels lie one after another, each with all its pictures: with size 100 and count 3,
    // channel 2 of picture 1 starts at 2 * 300 + 100 = 700.
    const auto plane_of = [&](int c) { return window + static_cast<std::size_t>(c) * window_size; };
    // The colour transform needs three planes, so a one-channel call is filtered as a plain plane
    // even if opponent is set.
    const bool joined = channels == 3 && opponent;
    bool any = false;
    for (int c = 0; c < channels; ++c) any = any || noise.filters(c, joined);
    if (!any) {
        // Nothing changes: the picture itself, not its way through the
        // colour transform and back.
        for (int c = 0; c < channels; ++c) {
            const float* const own = plane_of(c) + static_cast<std::size_t>(current) * size;
            pool_.run_ranges(size, copy_grain, [&](std::size_t begin, std::size_t end, unsigned) {
                std::copy(own + begin, own + end, result[c] + begin);
            });
        }
        // Leaves before note_speed, so a mere copy does not enter the mean time a plane.
        return TREL_OK;
    }
    if (joined) {
        // Every picture is transformed, not just the current one, because matching and filtering
        // compare the neighbours with it in the same colour space. This stays outside
        // run_channels, so that a second run on the CPU does not transform the window twice.
        for (long i = 0; i < count; ++i) {
            const std::size_t at = static_cast<std::size_t>(i) * size;
            float* const picture[3] = {plane_of(0) + at, plane_of(1) + at, plane_of(2) + at};
            to_opponent(pool_, picture[0], picture[1], picture[2], picture, size);
        }
    }
    // Every channel, on the device or on the CPU path. The colour
    // differences are matched in the luminance, as the spatial filter
    // matches them; the channels one by one each in its own plane.
    const auto run_channels = [&](bool on_device) {
        for (int c = 0; c < channels; ++c) {
            float threshold = 0.0f;
            const float* spectrum = nullptr;
            noise.channel(c, joined, threshold, spectrum);
            // A channel left alone still has to be copied: result is separate memory and would
            // otherwise keep whatever it held before. Thresholds {0, 5, 0} without opponent
            // colours copy channels 0 and 2 and filter channel 1.
            if (!(threshold > 0.0f)) {
                const float* const own = plane_of(c) + static_cast<std::size_t>(current) * size;
                pool_.run_ranges(size, copy_grain,
                                 [&](std::size_t begin, std::size_t end, unsigned) {
                                     std::copy(own + begin, own + end, result[c] + begin);
                                 });
                continue;
            }
            // In opponent colours this runs for channel 0 alone, and channels 1 and 2 are filtered
            // with the matching it left behind, so channel 0 must come first. Otherwise each
            // filtered channel replaces the matching of the one before.
            if (!joined || c == 0) {
                temporal_.estimate_motion(pool_, plane_of(c), count, current, width, height);
                if (on_device) {
                    match_on_device(plane_of(c), count, current, width, height, threshold);
                } else {
                    temporal_.match(pool_, plane_of(c), count, current, width, height, threshold);
                }
            }
            // Unlike the matching, the estimates are made anew for each channel, with its own
            // threshold and spectrum. They overwrite the last channel's, so the filter step must
            // use them before the loop moves on.
            estimate_window(plane_of(c), count, current, width, height, threshold, spectrum,
                            estimates, on_device);
            if (on_device) {
                // Clamping is asked for only outside opponent colours: a colour difference can be
                // negative, as 50 - 200 = -150 is, and cutting it at 0 would change the colour.
                filter_on_device(plane_of(c), estimates, count, current, width, height, radius,
                                 threshold, spectrum, !joined, result[c]);
            } else {
                temporal_.filter(pool_, plane_of(c), estimates, current, width, height, radius,
                                 threshold, spectrum, !joined, result[c]);
            }
        }
    };
    int code = TREL_OK;
    const char* where = "the CPU";
    if (device_built()) {
        try {
            run_channels(true);
            where = built_device_name();
        } catch (const std::bad_alloc&) {
            // std::bad_alloc derives from std::exception, so its handler has to come first to give
            // this message. Shortage of memory on the device path is not passed to the caller; the
            // CPU path is tried instead.
            say_fault("not enough memory for the OpenCL path", "this call is finished on the CPU");
            code = TREL_FALLBACK;
        } catch (const std::exception& error) {
            say_fault(error.what(), "this call is finished on the CPU");
            code = TREL_FALLBACK;
        }
    }
    // After a fault the CPU path starts again at channel 0 and overwrites what the device
    // finished, so one picture never mixes the two. It runs outside the try block: a
    // std::bad_alloc from here goes to the caller.
    if (!device_built() || code == TREL_FALLBACK) run_channels(false);
    if (joined) {
        const float* const filtered[3] = {result[0], result[1], result[2]};
        // Only the filtered picture is turned back, in place; the neighbours stay in opponent
        // colours in the window, which is scratch.
        from_opponent(pool_, filtered, result[0], result[1], result[2], size);
    }
    // The time includes a device attempt that failed. Here levels serves the speed line alone: the
    // number of passes is set in estimate_window.
    note_speed(width, height, levels, where, std::chrono::steady_clock::now() - start);
    return code;
}

int engine::filter_bytes_window(const byte_picture* pictures, long count, long current,
                                const byte_picture& out, bool alpha, long width, long height,
                                int levels, const colour_noise& noise, bool opponent, int radius) {
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t window_size = size * static_cast<std::size_t>(count);
    // Both buffers are taken before any picture is read. With run_window's estimates, a window of
    // 5 needs 15 + 3 + 5 = 23 planes of floats, about 191 MB at 1920 x 1080.
    float* const window = window_.get(3 * window_size);
    float* const results = window_result_.get(3 * size);
    for (long i = 0; i < count; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * size;
        float* const planes[3] = {window + at, window + window_size + at,
                                  window + 2 * window_size + at};
        bytes_to_planes(pool_, pictures[i], width, height, planes);
    }
    float* const result[3] = {results, results + size, results + 2 * size};
    const int code = run_window(window, 3, count, current, width, height, levels, noise, opponent,
                                radius, result);
    const float* const filtered[3] = {result[0], result[1], result[2]};
    // The output is first written here, when every input has been turned into floats, so out may
    // share memory with a picture of the window.
    planes_to_bytes(pool_, filtered, width, height, out, alpha ? &pictures[current] : nullptr);
    return code;
}

int engine::filter_planes_window(const float_plane* planes, int channels, long count, long current,
                                 long width, long height, int levels, const colour_noise& noise,
                                 bool opponent, int radius) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t size = w * static_cast<std::size_t>(height);
    const std::size_t window_size = size * static_cast<std::size_t>(count);
    const std::size_t channel_count = static_cast<std::size_t>(channels);
    float* const window = window_.get(channel_count * window_size);
    float* const results = window_result_.get(channel_count * size);
    for (long i = 0; i < count; ++i)
        for (int c = 0; c < channels; ++c) {
            // The caller's planes go picture by picture, the window channel by channel: with 3
            // channels, picture 2's channel 1 is planes[7] and goes to window_size + 2 * size.
            const float_plane& plane = planes[i * channels + c];
            take_grey_levels(pool_, plane.data, plane.stride, w, static_cast<std::size_t>(height),
                             window + static_cast<std::size_t>(c) * window_size +
                                 static_cast<std::size_t>(i) * size);
        }
    // With one channel only result[0] has memory asked for it; run_window's loops stop at channels
    // and its colour transform needs three.
    float* const result[3] = {results, results + size, results + 2 * size};
    const int code = run_window(window, channels, count, current, width, height, levels, noise,
                                opponent, radius, result);
    // Reaches the caller's planes only once all are filtered.
    for (int c = 0; c < channels; ++c) {
        const float_plane& to = planes[current * channels + c];
        // Turns a grain counted in floats into rows. A grain of 10000 would give 2 rows at width
        // 4000, but 0 at width 20000, hence the minimum of 1.
        const std::size_t rows_a_task = std::max<std::size_t>(1, copy_grain / w);
        pool_.run_ranges(static_cast<std::size_t>(height), rows_a_task,
                         [&](std::size_t begin, std::size_t end, unsigned) {
                             // Copies w floats a row, so whatever lies between the width and the
                             // stride in the caller's plane is left untouched.
                             for (std::size_t y = begin; y < end; ++y)
                                 std::copy(result[c] + y * w, result[c] + (y + 1) * w,
                                           to.data + y * to.stride);
                         });
    }
    return code;
}

}  // namespace trel
