// SPDX-License-Identifier: MIT
#include "worker_pool.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace trel {

// Runs numbered tasks on the calling thread and a fixed set of workers that sleep between runs.
// run_tasks publishes a run under the mutex, then the threads draw task indexes from one atomic
// counter. That state is shared, so calls to run_tasks must not overlap. The free functions choose
// a thread count.
worker_pool::worker_pool(unsigned threads) {
    // The caller works too, as thread 0, so 4 threads means 3 workers, numbered 1 to 3.
    const unsigned wanted = threads > 1 ? threads - 1 : 0;
    workers_.reserve(wanted);  // so that only starting a thread can fail below
    try {
        for (unsigned i = 0; i < wanted; ++i) {
            const unsigned thread = i + 1;
            workers_.emplace_back([this, thread] { serve(thread); });
        }
    } catch (const std::system_error&) {
        // Fewer workers: the tasks are shared among those there are.
    }
}

worker_pool::~worker_pool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, or a worker that has just tested its wait condition could sleep
        // through the notify.
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void worker_pool::run_tasks(std::size_t tasks, task_call call, const void* work) {
    if (tasks <= 1 || workers_.empty()) {
        for (std::size_t task = 0; task < tasks; ++task) call(work, task, 0);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        call_ = call;
        work_ = work;
        tasks_ = tasks;
        next_task_.store(0, std::memory_order_relaxed);
        ++run_number_;
    }
    wake_.notify_all();
    claim(0);
    std::unique_lock<std::mutex> lock(mutex_);
    // claim(0) has returned, so every index is handed out; a worker claims only while counted in
    // busy_, so zero means every task has finished.
    done_.wait(lock, [this] { return busy_ == 0; });
    // A worker that wakes after this finds no run and sleeps again.
    call_ = nullptr;
    work_ = nullptr;
}

void worker_pool::claim(unsigned thread) {
    for (std::size_t task; (task = next_task_.fetch_add(1, std::memory_order_relaxed)) < tasks_;)
        call_(work_, task, thread);
}

void worker_pool::serve(unsigned thread) {
    std::size_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || run_number_ != seen; });
        if (stopping_) return;
        seen = run_number_;
        if (!call_) continue;
        ++busy_;
        lock.unlock();
        claim(thread);
        lock.lock();
        if (--busy_ == 0) done_.notify_one();
    }
}

unsigned usable_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Counts the CPUs the calling thread may run on: pinned to 2 of 16, it gets 2.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        return count > 0 ? static_cast<unsigned>(count) : 1;
    }
    // A mask wider than a cpu_set_t, or none to be had.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

unsigned default_threads() {
    if (const char* text = std::getenv("TREL_THREADS")) {
        char* end = nullptr;
        const long given = std::strtol(text, &end, 10);
        // The whole text must be a number in range: "8x" and "0" fall through to the CPU count.
        if (end != text && *end == '\0' && given >= 1 && given <= most_threads)
            return static_cast<unsigned>(given);
    }
    return usable_cpus();
}

}  // namespace trel
