// The managed states that commands take: one value of each for the whole run, made
// by start-up before the page can call anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "analyze/decide.h"
#include "shell/receipts.h"

namespace engine {
class Engine;
}
namespace nas {
class NasClient;
}

namespace lib {

class Host;

// Delivers one event (name, payload as JSON text) to every page and listener.
using Emit = std::function<void(std::string_view name, std::string payload_json)>;

// The last decision of one project, for the inspector's reasons; `lock` guards the rest.
struct DecideState {
    std::mutex lock;
    std::string key;                 // project key; empty at start
    std::vector<std::string> paths;  // that project's photo paths in byte order
    decide::Decisions decisions;     // by photo path
    uint64_t rev = 0;                // identifies (key, paths)
    // Calls are numbered as they start; only a call newer than the one whose decisions
    // are kept replaces them, so a slow older call can't put back reasons from before
    // the latest mark.
    std::atomic<uint64_t> next_call{0};
    uint64_t stored_call = 0;
};

class LabelRetrainer;
}  // namespace lib
namespace update {
struct Updates;
}
namespace lib {

struct AppState {
    // Waits for a background making of the scene vectors, which uses the engine's folders
    // and the application log, before the state that owns them ends (shell/setup.cpp).
    ~AppState();

    std::shared_ptr<engine::Engine> engine;
    std::shared_ptr<nas::NasClient> nas;  // the NAS client thread's handle
    Emit emit;                            // the host's event delivery
    Host* host = nullptr;                 // the window or the loopback host; lives until the end
    std::shared_ptr<DecideState> decide = std::make_shared<DecideState>();
    // The undo records of marks and trash moves handed to the page (shell/receipts.h).
    std::shared_ptr<Receipts> receipts = std::make_shared<Receipts>();
    // The debounced relearning after labels; made by the first label (commands/label.cpp).
    std::shared_ptr<LabelRetrainer> labels;
    std::mutex labels_lock;  // guards the making of `labels`
    // The update feed's configuration and the release the last check found (shell/update.h).
    std::shared_ptr<update::Updates> updates;
};

}  // namespace lib
