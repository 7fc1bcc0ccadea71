/*
 * Runs queued jobs on a fixed set of threads, and lets callers wait for jobs they count
 * themselves. submit() puts a job on a deque under the lock and wakes one thread; each thread
 * loops in run(), takes the front job and executes it with the lock released. JobGroup is not tied
 * to the pool: its users pair enter() with leave().
 */
#include "worker_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace image {

WorkerPool::WorkerPool(int count, const std::string& name, Qos qos) {
    const int n = count < 1 ? 1 : count;
    for (int i = 0; i < n; ++i) {
        std::string thread_name = name + "." + std::to_string(i);
        threads_.emplace_back([this, qos] {
            // Interactive work (the one hardware thread) runs a little ahead of the software pool.
            if (qos == Qos::user_interactive) setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -1);
            run();
        });
        // Named by the creator, so the names are in place before the first job can finish.
        pthread_setname_np(threads_.back().native_handle(), thread_name.substr(0, 15).c_str());
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    pending_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> job, std::function<void()> on_failure) {
    {
        std::lock_guard g(lock_);
        jobs_.push_back({std::move(job), std::move(on_failure)});
    }
    pending_.notify_one();
}

void WorkerPool::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock g(lock_);
            pending_.wait(g, [&] { return stopping_ || !jobs_.empty(); });
            // The queue is tested here, not stopping_, so a stopping pool still drains its jobs
            // before the threads return.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job.run();
        } catch (...) {
            std::fputs("zl-image: a job failed unexpectedly\n", stderr);
            // This runs outside the try, so it must not throw: an exception leaving the thread
            // function ends the process.
            if (job.on_failure) job.on_failure();
        }
    }
}

void JobGroup::enter() {
    std::lock_guard g(lock_);
    ++count_;
}

void JobGroup::leave() {
    {
        std::lock_guard g(lock_);
        --count_;
    }
    // All waiters wake, since each may be waiting for a different limit.
    changed_.notify_all();
}

void JobGroup::wait() { wait_below(1); }

void JobGroup::wait_below(int limit) {
    std::unique_lock g(lock_);
    changed_.wait(g, [&] { return count_ < limit; });
}

}  // namespace image
