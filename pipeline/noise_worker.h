// SPDX-License-Identifier: MIT
// noise_worker: the noise model of a picture (rgb_frame_filter::
// estimate_model, some 100 ms for 1920x1080), estimated on a worker thread
// of its own so that the thread that shows pictures never waits for it.
//
// One estimate waits at most: asking for another replaces the one waiting,
// so that while pictures go by the estimates follow the latest. The owner
// is notified when one is done and takes it whole.
//
// Threads and ownership: one owner thread makes every call. The worker is
// started by the constructor and stopped and joined by the destructor,
// which waits for the estimate in hand at most. It owns its filter stage
// (a context of the library on its CPU path, one thread, quiet: a picture
// too flat to estimate from is a result, not a message). Pictures are
// shared, immutable, as picture_ptr.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "picture.h"

class noise_worker {
public:
    // Called on the worker with its lock held when an estimate is done; it
    // must return at once and must not call the worker (post to the owner).
    using notifier = std::function<void()>;

    struct result {
        picture_ptr estimated;  // the picture it is of
        filter_colour colour = filter_colour::rgb;
        // The model, or nothing when the picture is too small or too flat to
        // tell its noise (or memory for the estimate could not be had).
        std::optional<trel_noise_model> model;
    };

    // Throws std::system_error when no thread can be started.
    explicit noise_worker(notifier notify = {});
    ~noise_worker();
    noise_worker(const noise_worker&) = delete;
    noise_worker& operator=(const noise_worker&) = delete;

    // Asks for the model of `picture` (not null) in `colour`, replacing any
    // request not yet started; returns at once.
    void estimate(picture_ptr picture, filter_colour colour);
    // The estimate done last since the last call, if any.
    std::optional<result> take_result();
    // Nothing waits to be estimated or is being estimated; for tests.
    bool idle() const;

    struct shared_state;

private:
    std::shared_ptr<shared_state> state_;
    std::thread thread_;
};
