// The live state of each NAS source (connected or not, the last connection error, its
// mirror folder), connecting on demand with the stored passwords, the start-up connect
// pass, and the real mirror synchroniser that runs before a scan or a folder probe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "nas/nas.h"

namespace engine {
class Engine;
}

namespace nas {

// One source as the user interface shows it; built fresh on every request.
struct NasView {
    std::string id, name, host, user;
    bool enabled = true;
    std::string local;                 // data folder / "nas" / id, existing or not
    bool connected = false;            // in the connected set right now
    std::optional<std::string> error;  // last failed attempt; never while connected
    bool operator==(const NasView&) const = default;
};

// Puts the NAS client into the Engine's slot and makes it read passwords from the
// Engine's secret store.
void install_client(engine::Engine& engine, std::shared_ptr<NasClient> client);

// The NAS client of the Engine, or null before start-up installed one.
std::shared_ptr<NasClient> client_of(engine::Engine& engine);

// The views of every stored source, in file order; never fails (a broken list gives none).
std::vector<NasView> list_with_status(engine::Engine& engine);

// The JSON object of a view: id, name, host, user, enabled, local, connected, error.
json::Value view_json(const NasView& view);

// True when the id has a live session.
bool is_connected(const NasClient& client, const std::string& id);

// Records the outcome of a connection attempt: success clears the id's error.
void set_status(engine::Engine& engine, const std::string& id, const Result<void>& outcome);

// Makes sure the source has a live session through the Engine's client (see the
// NasClient form); without a client it fails with "the NAS client has stopped".
Result<void> ensure_connected(engine::Engine& engine, const Share& share);

// The start-up pass: connects every enabled source one after the other, logs each
// failure as "NAS {name}: {error}", then emits "nas-changed" with null. Never fails.
void connect_all(std::shared_ptr<engine::Engine> engine);

// The JSON object of a progress record: share, done, total, bytes_done, bytes_total.
json::Value progress_json(const NasProgress& progress);

// Sends "nas-progress" with the record through the Engine's event sink.
void emit_progress(engine::Engine& engine, const NasProgress& progress);

// A progress hook that emits every record as "nas-progress".
SyncProgress progress_hook(engine::Engine& engine);

// Brings every mirrored folder up to date, one Sync per folder in the given order:
// true when some could not be (the NAS unreachable or the copy stopped part way;
// each logged), "cancelled" as soon as a Sync was cancelled. Folders outside every
// mirror are left alone.
Result<bool> sync_mirrors(engine::Engine& engine, const std::vector<std::string>& folders,
                          const std::function<bool()>& cancelled);

// The folder probe's sync: stopped only when every scan is cancelled (the Engine's
// cancel generation moves on from the one current at its start).
Result<bool> sync_for_probe(engine::Engine& engine, const std::vector<std::string>& folders);

// Installs sync_mirrors as the synchroniser that nas::sync_for_scan calls.
void install_mirror_sync();

}  // namespace nas
