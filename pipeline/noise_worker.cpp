// SPDX-License-Identifier: MIT
#include "noise_worker.h"

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

// The model of one picture, on the worker's own filter stage, made there at
// its first estimate.
noise_worker::result estimate_one(std::shared_ptr<rgb_frame_filter>& stage,
                                  noise_worker::request& asked) {
    noise_worker::result made;
    made.estimated = std::move(asked.first);
    made.colour = asked.second;
    const picture& p = *made.estimated;
    const std::uint8_t* const pictures[1] = {p.rgb.data()};
    try {
        if (!stage)
            stage = std::make_shared<rgb_frame_filter>(
                filter_stage_options{TREL_DEVICE_CPU, TREL_LOG_NONE, 1});
        trel_noise_model model;
        if (stage->estimate_model(pictures, 1, static_cast<std::uint64_t>(p.width),
                                  static_cast<std::uint64_t>(p.height), made.colour,
                                  model) == TREL_OK)
            made.model = model;
    } catch (const std::bad_alloc&) {
        // No model to be had: the owner goes without.
    } catch (const std::runtime_error&) {
        // A fault of the library's: the same.
    }
    return made;
}

}  // namespace

noise_worker::noise_worker(notifier notify)
    : thread_(
          1, 1,
          [stage = std::shared_ptr<rgb_frame_filter>()](request& asked) mutable {
              return estimate_one(stage, asked);
          },
          std::move(notify)) {}

void noise_worker::estimate(picture_ptr picture, filter_colour colour) {
    thread_.ask({std::move(picture), colour});
}

std::optional<noise_worker::result> noise_worker::take_result() {
    std::vector<result> done = thread_.take();
    if (done.empty()) return std::nullopt;
    return std::move(done.back());
}

bool noise_worker::idle() const {
    return thread_.idle();
}
