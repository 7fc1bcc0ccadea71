// The debounced relearning after labels: one timer per style, re-armed by every label
// of that style, so a burst of labels relearns its style once, a delay after the last
// label; styles do not cancel each other. One thread serves every style.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace engine {
class Engine;
}

namespace lib {

struct AppState;

class LabelRetrainer {
public:
    using Clock = std::chrono::steady_clock;
    explicit LabelRetrainer(std::weak_ptr<engine::Engine> engine,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(300));
    ~LabelRetrainer();  // pending relearnings are dropped: flush() first to keep them
    LabelRetrainer(const LabelRetrainer&) = delete;
    LabelRetrainer& operator=(const LabelRetrainer&) = delete;

    // A label of the style with this id arrived.
    void schedule(std::string style_id);
    // Relearns (and so saves) every style still waiting, on this thread, after any
    // relearning already under way (another flush's as well).
    void flush();
    // Styles waiting or being relearned.
    size_t pending() const;
    // Relearnings done so far.
    uint64_t retrains() const { return retrains_.load(); }

private:
    void run();
    void retrain(const std::string& style_id);

    std::weak_ptr<engine::Engine> engine_;
    const std::chrono::milliseconds delay_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Clock::time_point> due_;  // style id -> when to relearn it
    size_t running_ = 0;
    bool stopping_ = false;
    std::atomic<uint64_t> retrains_{0};
    std::thread thread_;  // last: starts once everything above is ready
};

// The state's retrainer, made on first use.
LabelRetrainer& label_retrainer(AppState& state);

}  // namespace lib
