// Live decisions while a scan runs: a background thread that, whenever new photos
// were analysed, waits a short adaptive while, reruns the group pass and the
// decisions over a copy of the photos, and sends the photos whose state changed
// in one "scan-decide" event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "library/photo.h"
#include "taste/prefs.h"

namespace engine {

// State shared by the scan (which appends photos) and its live-decide thread.
// The flags are set under `lock` and followed by a signal of `wake`; each only goes
// from false to true, except dirty, which the worker resets.
struct DecideWorker {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<photo::Photo> photos;  // guarded by lock; only appended to
    std::atomic<bool> dirty{true};     // photos arrived since the worker's last copy
    std::atomic<bool> immediate{false};
    std::atomic<bool> stop{false};

    // Starts with the photos the scan already sent (those from the analysis cache).
    explicit DecideWorker(std::vector<photo::Photo> cached = {});

    // Appends a copy of a finished photo and wakes the worker.
    void add_photo(const photo::Photo& p);
    // Asks for the final pass now (no wait).
    void set_immediate();
    // Asks the worker to end without further events.
    void set_stop();
};

// The worker's time: a monotonic clock and a sleep (tests replace both).
struct DecideClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

// What the worker decides with: the scan's live settings and the taste of its style.
struct DecideSettings {
    std::optional<std::string> pick_mode;  // "best" turns the scene penalty off
    float keep_ratio = 0.0f;
    bool one_per_group = false;
    std::map<std::string, std::string> overrides;  // photo path -> the user's state text
    std::optional<prefs::Prefs> prefs;             // as the scan hands it to the group pass
    DecideClock clock;
};

// The first wait, the shortest and the longest.
inline constexpr std::chrono::milliseconds kDecideFirstWait{400};
inline constexpr std::chrono::milliseconds kDecideMaxWait{3000};

// The wait after a pass that took `pass`: three times it, within 400 ms and 3 s
// (a negative duration counts as 0).
std::chrono::milliseconds next_decide_wait(std::chrono::steady_clock::duration pass);

// The thread body: passes until told to finish (one last pass at once) or to stop.
// Sends "scan-decide" with [{decision, path}] for the photos whose state changed.
void decide_worker(DecideSettings settings, std::shared_ptr<DecideWorker> worker, std::shared_ptr<Engine> engine);

// A scan's live-decide thread with its shared state.
class LiveDecide {
public:
    // Starts the thread over the photos the scan already sent.
    LiveDecide(DecideSettings settings, std::shared_ptr<Engine> engine, std::vector<photo::Photo> cached);
    // Abandons a thread that was neither finished nor abandoned.
    ~LiveDecide();
    LiveDecide(const LiveDecide&) = delete;
    LiveDecide& operator=(const LiveDecide&) = delete;

    // Hands a finished photo to the worker.
    void add(const photo::Photo& p);
    // The per-photo stage is over: the final pass, waited for; then stop.
    void finish();
    // The scan was cancelled or replaced: stop, without waiting for the thread.
    void abandon();

    const std::shared_ptr<DecideWorker>& state() const { return worker_; }

private:
    std::shared_ptr<DecideWorker> worker_;
    std::thread thread_;
};

}  // namespace engine
