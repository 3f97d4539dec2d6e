// SPDX-License-Identifier: MIT
// picture: one decoded picture, or a filtered rendering of one, as the
// pipeline hands it out and the view shows it.
//
// Ownership and threads: a picture is made whole by one thread and never
// changed after; it passes between threads as picture_ptr, a shared_ptr to
// const, and lives as long as its last holder. Reading it needs no lock.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "filter_stage.h"

// One RGB24 picture: width x height pixels, 3 bytes each, no gap between rows.
struct picture {
    std::int64_t index = 0;  // position among the file's pictures, from 0
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    double work_ms = 0.0;  // what making it took: decoding and converting, or filtering
    // When it is to be shown, in seconds from the video's start
    // (video_decoder::picture_time); not a number when the file says not.
    double seconds = std::numeric_limits<double>::quiet_NaN();
    std::string device;  // a filtered rendering's: what filtered it (rgb_frame_filter::device)
    // Its presentation timestamp in the file's time base (picture_pipeline::
    // time_base), as the decoder delivered it; INT64_MIN when it has none.
    std::int64_t timestamp = INT64_MIN;
    // A filtered rendering's thresholds, red, green and blue: the setting's,
    // or the estimates of the decoded picture's noise that it was filtered
    // with. Zeros in a decoded picture.
    channel_values thresholds{};
};
using picture_ptr = std::shared_ptr<const picture>;
