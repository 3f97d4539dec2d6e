// SPDX-License-Identifier: MIT
#include "noise_worker.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>

// Estimates noise models on one thread, handing work over through two single slots under one lock.
// A request fills `waiting` and signals `wake`; the thread empties it, computes with the lock
// released, then fills `done` and calls `notify`. A newer request or result overwrites one not yet
// taken, so nothing piles up.
struct noise_worker::shared_state {
    mutable std::mutex lock;
    std::condition_variable wake;
    notifier notify;
    bool stopping = false;
    bool busy = false;
    std::optional<std::pair<picture_ptr, filter_colour>> waiting;
    std::optional<result> done;
};

namespace {

void run_estimates(noise_worker::shared_state& s) {
    rgb_frame_filter stage({TREL_DEVICE_CPU, TREL_LOG_NONE, 1});
    std::unique_lock<std::mutex> held(s.lock);
    for (;;) {
        s.wake.wait(held, [&] { return s.stopping || s.waiting; });
        if (s.stopping) return;
        noise_worker::result made;
        std::tie(made.estimated, made.colour) = std::move(*s.waiting);
        // Moving out of an optional leaves it engaged, so without this the wait would end at once
        // on a null picture.
        s.waiting.reset();
        // Set under the same hold of the lock that empties `waiting`, so idle() cannot see a gap
        // between the two.
        s.busy = true;
        held.unlock();
        const picture& p = *made.estimated;
        const std::uint8_t* const pictures[1] = {p.rgb.data()};
        try {
            trel_noise_model model;
            if (stage.estimate_model(pictures, 1, static_cast<std::uint64_t>(p.width),
                                     static_cast<std::uint64_t>(p.height), made.colour,
                                     model) == TREL_OK)
                made.model = model;
        } catch (const std::bad_alloc&) {
            // No model to be had: the owner goes without.
        } catch (const std::runtime_error&) {
            // A fault of the library's: the same.
        }
        held.lock();
        s.busy = false;
        s.done = std::move(made);
        if (s.notify) s.notify();
    }
}

}  // namespace

noise_worker::noise_worker(notifier notify) : state_(std::make_shared<shared_state>()) {
    state_->notify = std::move(notify);
    thread_ = std::thread([s = state_] { run_estimates(*s); });
}

noise_worker::~noise_worker() {
    {
        const std::lock_guard<std::mutex> held(state_->lock);
        state_->stopping = true;
        // An estimate that finishes during the join then calls nothing of the owner's.
        state_->notify = nullptr;
    }
    state_->wake.notify_all();
    thread_.join();
}

void noise_worker::estimate(picture_ptr picture, filter_colour colour) {
    const std::lock_guard<std::mutex> held(state_->lock);
    state_->waiting.emplace(std::move(picture), colour);
    state_->wake.notify_one();
}

std::optional<noise_worker::result> noise_worker::take_result() {
    const std::lock_guard<std::mutex> held(state_->lock);
    // The exchange disengages the slot; a plain move would leave an emptied result to be taken
    // again.
    return std::exchange(state_->done, std::nullopt);
}

bool noise_worker::idle() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return !state_->waiting && !state_->busy;
}
