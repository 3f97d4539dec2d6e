// SPDX-License-Identifier: MIT
// playback_meter: the speed of playback, said once a second as the line
//   playback: 1920x1080, 58.3 pictures a second shown, decode 4.1 ms, filter 12.2 ms, paint 3.0 ms
//   a picture
// with the means since the line before. Scripts and benchmarks read that
// line, so its form stays as it is; numbers always use a dot as the
// decimal separator, whatever the locale.
//
// One thread (the GUI thread) uses a meter.
#pragma once

#include <chrono>
#include <optional>
#include <string>

// `value` with `precision` digits after a dot, whatever the locale.
std::string format_fixed(double value, int precision);

class playback_meter {
public:
    using clock_type = std::chrono::steady_clock;

    // Starts a new count at `now`: playback (re)starts.
    void restart(clock_type::time_point now);

    // A new picture went on screen: what decoding and filtering it took
    // (0 for a picture shown as decoded).
    void picture_shown(int width, int height, double decode_ms, double filter_ms);

    // A paint that made a picture's bitmap and drew it.
    void painted(double paint_ms);

    // The line, once a second has passed since the last one (or the
    // restart) and pictures were shown meanwhile; the count then starts
    // again. Nothing otherwise.
    std::optional<std::string> report(clock_type::time_point now);
    // The pictures a second of the line said last; nothing since a restart
    // until the next line.
    std::optional<double> rate() const { return rate_; }

private:
    clock_type::time_point since_{};
    bool started_ = false;
    int width_ = 0;
    int height_ = 0;
    long pictures_ = 0;
    double decode_ms_ = 0.0;
    double filter_ms_ = 0.0;
    long paints_ = 0;
    double paint_ms_ = 0.0;
    std::optional<double> rate_;
};
