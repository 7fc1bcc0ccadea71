// `WorkerPool`: a fixed set of named threads taking jobs first in, first out.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace image {

// Scheduling class of a pool's threads: 25 user-initiated, 33 user-interactive (a nice value on Linux).
enum class Qos { user_initiated = 25, user_interactive = 33 };

class WorkerPool {
public:
    // Starts max(count, 1) threads named "<name>.0", "<name>.1", ...
    WorkerPool(int count, const std::string& name, Qos qos);
    // Runs the jobs still queued, then stops the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues one job; when it throws, `on_failure` runs in its place (so that its reply and accounting
    // still happen) and the thread goes on with the next job.
    void submit(std::function<void()> job, std::function<void()> on_failure = {});
    int size() const { return static_cast<int>(threads_.size()); }

private:
    void run();
    std::mutex lock_;
    std::condition_variable pending_;
    struct Job {
        std::function<void()> run, on_failure;
    };
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Counts outstanding jobs; wait() returns when the count is back at zero.
class JobGroup {
public:
    void enter();
    void leave();
    void wait();
    // Waits while `limit` or more jobs are outstanding.
    void wait_below(int limit);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace image
