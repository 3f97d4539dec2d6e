// SPDX-License-Identifier: MIT
// job_thread: a thread of its own that does one kind of job for an owner,
// the newest jobs first to go when they come faster than it works, so that
// the thread that shows pictures never waits for the work.
//
// A job is asked for and returns at once; at most `most_waiting` jobs wait
// (asking for another drops the oldest waiting), and at most `most_kept`
// results are kept until the owner takes them (a new one drops the oldest
// kept). The owner is notified when a result is done and takes the results
// whole, in the order they were made.
//
// Threads and ownership: one owner thread makes every call but `work`,
// which runs on the thread alone. The constructor starts the thread; the
// destructor stops and joins it, waiting for the job in hand at most. The
// jobs waiting and the results kept are the shared state, under one lock
// owned by the job_thread; `notify` is called with that lock held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

template <class Job, class Result>
class job_thread {
public:
    // Does a job on the thread; it may throw nothing.
    using work = std::function<Result(Job&)>;
    // Called on the thread with its lock held when a result is done; it
    // must return at once and must not call the job_thread (post to the
    // owner).
    using notifier = std::function<void()>;

    // Throws std::system_error when no thread can be started.
    job_thread(std::size_t most_waiting, std::size_t most_kept, work does, notifier notify)
        : state_(std::make_shared<shared_state>()) {
        state_->most_waiting = most_waiting;
        state_->most_kept = most_kept;
        state_->notify = std::move(notify);
        thread_ = std::thread([s = state_, does = std::move(does)] { run(*s, does); });
    }

    ~job_thread() {
        {
            const std::lock_guard<std::mutex> held(state_->lock);
            state_->stopping = true;
            state_->notify = nullptr;
        }
        state_->wake.notify_all();
        thread_.join();
    }

    job_thread(const job_thread&) = delete;
    job_thread& operator=(const job_thread&) = delete;

    void ask(Job job) {
        const std::lock_guard<std::mutex> held(state_->lock);
        state_->waiting.push_back(std::move(job));
        if (state_->waiting.size() > state_->most_waiting) state_->waiting.pop_front();
        state_->wake.notify_one();
    }

    // The results made since the last call, oldest first.
    std::vector<Result> take() {
        const std::lock_guard<std::mutex> held(state_->lock);
        std::vector<Result> taken(std::make_move_iterator(state_->done.begin()),
                                  std::make_move_iterator(state_->done.end()));
        state_->done.clear();
        return taken;
    }

    // Nothing waits or is being worked on.
    bool idle() const {
        const std::lock_guard<std::mutex> held(state_->lock);
        return state_->waiting.empty() && !state_->busy;
    }

private:
    struct shared_state {
        mutable std::mutex lock;
        std::condition_variable wake;
        notifier notify;
        std::size_t most_waiting = 1;
        std::size_t most_kept = 1;
        bool stopping = false;
        bool busy = false;
        std::deque<Job> waiting;
        std::deque<Result> done;
    };

    static void run(shared_state& s, const work& does) {
        std::unique_lock<std::mutex> held(s.lock);
        for (;;) {
            s.wake.wait(held, [&] { return s.stopping || !s.waiting.empty(); });
            if (s.stopping) return;
            Job job = std::move(s.waiting.front());
            s.waiting.pop_front();
            s.busy = true;
            held.unlock();
            Result made = does(job);
            held.lock();
            s.busy = false;
            s.done.push_back(std::move(made));
            if (s.done.size() > s.most_kept) s.done.pop_front();
            if (s.notify) s.notify();
        }
    }

    std::shared_ptr<shared_state> state_;
    std::thread thread_;
};
