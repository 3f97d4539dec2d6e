// SPDX-License-Identifier: MIT
#include "quality_worker.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

// Compares pictures on a worker thread, cutting both to the size they share when they differ.
// quality_worker hands each request to its job_thread, whose jobs run measure_one; that calls
// measure_common_part, which crops through top_left_part where needed. A result carries both
// pictures with the figures, so the owner can tell which pair they belong to.
picture top_left_part(const picture& from, int width, int height) {
    picture part;
    part.index = from.index;
    part.work_ms = from.work_ms;
    part.seconds = from.seconds;
    part.device = from.device;
    part.timestamp = from.timestamp;
    part.thresholds = from.thresholds;
    part.width = width;
    part.height = height;
    part.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    // Row by row, because the two widths may differ: cutting 1920 to 1280 copies 3840 bytes a row
    // while the source advances 5760. A size larger than `from` would read outside its rows.
    for (int y = 0; y < height; ++y)
        std::memcpy(part.rgb.data() + static_cast<std::size_t>(y) * width * 3,
                    from.rgb.data() + static_cast<std::size_t>(y) * from.width * 3,
                    static_cast<std::size_t>(width) * 3);
    return part;
}

picture_quality measure_common_part(const picture& measured, const picture& reference) {
    if (measured.width == reference.width && measured.height == reference.height)
        return measure_picture(measured.rgb.data(), reference.rgb.data(), measured.width,
                               measured.height);
    // Each dimension takes its own minimum: 1920x1080 against 1280x1440 is measured over
    // 1280x1080, a size neither picture has.
    const int width = std::min(measured.width, reference.width);
    const int height = std::min(measured.height, reference.height);
    const picture a = top_left_part(measured, width, height);
    const picture b = top_left_part(reference, width, height);
    return measure_picture(a.rgb.data(), b.rgb.data(), width, height);
}

namespace {

// Catches the failed allocation inside the job, so the request still yields a result with its two
// pictures.
quality_worker::result measure_one(const picture_ptr& measured, const picture_ptr& reference) {
    picture_quality quality;
    try {
        quality = measure_common_part(*measured, *reference);
    } catch (const std::bad_alloc&) {
        // No figures to be had: not a number, which the owner shows as unknown.
        quality.mse = quality.psnr = quality.ssim = std::numeric_limits<double>::quiet_NaN();
    }
    return {measured, reference, quality};
}

}  // namespace

// The owner takes the results as it is told of them, so they are not bounded.
quality_worker::quality_worker(notifier notify)
    : thread_(
          most_waiting, std::numeric_limits<std::size_t>::max(),
          [](job& asked) { return measure_one(asked.measured, asked.reference); },
          std::move(notify)) {}

void quality_worker::measure(picture_ptr measured, picture_ptr reference) {
    thread_.ask({std::move(measured), std::move(reference)});
}

std::vector<quality_worker::result> quality_worker::take_results() {
    return thread_.take();
}

bool quality_worker::idle() const {
    return thread_.idle();
}
