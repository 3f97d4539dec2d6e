// SPDX-License-Identifier: MIT
// worker_pool: the threads one context of the library runs its work on, the
// only way the library runs anything on more than one thread. Internal to
// libtrel.
//
// The pool belongs to its context: it starts its workers when it is made
// and joins them when it is destroyed. Work comes as a run of tasks that
// the calling thread and the workers claim one at a time, so a worker that
// wakes late, or shares its core with another program, holds up no one;
// between runs the workers sleep rather than spin, so that an OpenCL device
// computing on the same cores (PoCL) keeps them.
//
// Threads: one thread at a time calls run() (the context's rule); the
// workers touch nothing but the tasks they are handed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace trel {

class worker_pool {
public:
    // A pool of `threads` threads counting the caller's own: threads - 1
    // workers are started, fewer when the system starts no more (which
    // leaves more work to the others, not a failure; size() says). Throws
    // std::bad_alloc when not even its bookkeeping can be had.
    explicit worker_pool(unsigned threads);
    ~worker_pool();  // wakes and joins every worker
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // The threads that take tasks: the workers and the caller. At least 1.
    unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // Calls work(task, thread) once for every task below `tasks` and returns
    // when every call has returned. `thread` (below size()) names the thread
    // making the call: 0 the caller, so that each may keep scratch of its
    // own; two calls with the same `thread` never run at once. `work` must
    // not throw. With one task, or no workers, everything runs on the caller.
    template <typename Work>
    void run(std::size_t tasks, const Work& work) {
        run_tasks(
            tasks,
            [](const void* what, std::size_t task, unsigned thread) {
                (*static_cast<const Work*>(what))(task, thread);
            },
            &work);
    }

    // Calls work(begin, end, thread) over `count` items in runs of about
    // `grain` items each, as run() calls its tasks.
    template <typename Work>
    void run_ranges(std::size_t count, std::size_t grain, const Work& work) {
        const std::size_t step = grain ? grain : 1;
        run((count + step - 1) / step, [&](std::size_t task, unsigned thread) {
            const std::size_t begin = task * step;
            work(begin, count - begin < step ? count : begin + step, thread);
        });
    }

private:
    using task_call = void (*)(const void* work, std::size_t task, unsigned thread);

    void run_tasks(std::size_t tasks, task_call call, const void* work);
    void claim(unsigned thread);
    void serve(unsigned thread);

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    // The run under way, set under mutex_: its call and work (null between
    // runs), its task count and its number; busy_ counts the workers in it.
    task_call call_ = nullptr;
    const void* work_ = nullptr;
    std::size_t tasks_ = 0;
    std::size_t run_number_ = 0;
    unsigned busy_ = 0;
    bool stopping_ = false;
    std::atomic<std::size_t> next_task_{0};
    std::vector<std::thread> workers_;
};

// The most threads a context may ask for.
constexpr int most_threads = 1024;

// The CPUs the calling thread may run on (its affinity mask), at least 1.
unsigned usable_cpus();

// The threads a context runs when it asks for none in particular: the
// number in the environment variable TREL_THREADS when it holds one from 1
// to most_threads, otherwise usable_cpus().
unsigned default_threads();

}  // namespace trel
