// SPDX-License-Identifier: MIT
// quality_worker: PSNR and SSIM of pictures against their reference
// pictures (picture_metrics.h), measured on a worker thread of its own so
// that the thread that shows them never waits for a measure.
//
// A measure is asked for with the two pictures; its figures are taken
// later, whole, by the owner, who is notified when one is done. Two
// pictures of different sizes are measured over their common top-left
// part. At most `most_waiting` measures wait to be made: asking for another
// drops the oldest, so that while pictures go by the measures follow the
// latest.
//
// Threads and ownership: one owner thread makes every call. The worker is
// started by the constructor and stopped and joined by the destructor,
// which waits for the measure in hand at most. Pictures are shared,
// immutable, as picture_ptr.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "job_thread.h"
#include "picture.h"
#include "picture_metrics.h"

class quality_worker {
public:
    // Called on the worker with its lock held when a measure is done; it
    // must return at once and must not call the worker (post to the owner).
    using notifier = std::function<void()>;

    static constexpr std::size_t most_waiting = 8;

    struct result {
        picture_ptr measured;
        picture_ptr reference;
        picture_quality quality;
    };

    // Throws std::system_error when no thread can be started.
    explicit quality_worker(notifier notify = {});

    // Asks for the figures of `measured` against `reference` (neither
    // null); returns at once.
    void measure(picture_ptr measured, picture_ptr reference);
    // The measures made since the last call, in the order they were made.
    std::vector<result> take_results();
    // Nothing is waiting to be measured or being measured; for tests.
    bool idle() const;

private:
    struct job {
        picture_ptr measured;
        picture_ptr reference;
    };
    job_thread<job, result> thread_;
};

// The top-left `width` x `height` pixels of `from` (no larger than it) as a
// picture of their own, with `from`'s index, times and thresholds. Any
// thread; throws std::bad_alloc without memory for it.
picture top_left_part(const picture& from, int width, int height);

// The figures of `measured` against `reference` over their common top-left
// part (the whole pictures when their sizes agree). Any thread; throws
// std::bad_alloc without memory for the part's copies.
picture_quality measure_common_part(const picture& measured, const picture& reference);
