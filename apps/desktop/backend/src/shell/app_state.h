// The managed states that commands take: one value of each for the whole run, made
// by start-up before the page can call anything.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

struct AppState {
    std::shared_ptr<engine::Engine> engine;
    std::shared_ptr<nas::NasClient> nas;  // the NAS client thread's handle
    Emit emit;                            // the host's event delivery
    Host* host = nullptr;                 // the window or the loopback host; lives until the end
};

}  // namespace lib
