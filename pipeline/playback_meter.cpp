// SPDX-License-Identifier: MIT
#include "playback_meter.h"

#include <charconv>

// Keeps running totals of pictures, paints and their times, and turns them into one text line for
// each stretch of at least a second. picture_shown and painted only add to the totals; report
// divides them, formats the figures through format_fixed and restarts the count, so the next line
// covers new pictures only. Until a line is made, the totals and the start time stay as they are
// and the stretch grows.
std::string format_fixed(double value, int precision) {
    char text[64];
    const auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, precision);
    return std::string(text, result.ptr);
}

void playback_meter::restart(clock_type::time_point now) {
    *this = playback_meter{};
    since_ = now;
    started_ = true;
}

void playback_meter::picture_shown(int width, int height, double decode_ms, double filter_ms) {
    width_ = width;
    height_ = height;
    ++pictures_;
    decode_ms_ += decode_ms;
    filter_ms_ += filter_ms;
}

void playback_meter::painted(double paint_ms) {
    ++paints_;
    paint_ms_ += paint_ms;
}

std::optional<std::string> playback_meter::report(clock_type::time_point now) {
    if (!started_) restart(now);
    const double seconds = std::chrono::duration<double>(now - since_).count();
    if (seconds < 1.0 || pictures_ == 0) return std::nullopt;
    // paints_ can still be 0 here although pictures_ is not; paint then reads 0.0.
    const auto mean = [](double total, long count) { return count > 0 ? total / count : 0.0; };
    std::string line = "playback: " + std::to_string(width_) + "x" + std::to_string(height_) +
                       ", " + format_fixed(pictures_ / seconds, 1) +
                       " pictures a second shown, decode " +
                       format_fixed(mean(decode_ms_, pictures_), 1) + " ms, filter " +
                       format_fixed(mean(filter_ms_, pictures_), 1) + " ms, paint " +
                       format_fixed(mean(paint_ms_, paints_), 1) + " ms a picture";
    // Worked out before restart clears pictures_, and stored after it because restart empties
    // rate_ too.
    const double rate = pictures_ / seconds;
    restart(now);
    rate_ = rate;
    return line;
}
