// What the loopback host keeps from one run to the next, in "loopback-host.json" of the
// data folder (mode 0600): the port it listened on, so that
// a browser finds the page at the same address, with the page's own storage, after a
// restart; and the marks of the pages' sessions (digests, never the secrets themselves),
// so that an open tab comes back to the program within its time, with the sessions ended
// lately, so that a tab whose session ended can be told why; and the language chosen in the
// page, which the host's own pages use; and the names the latest runs served the page at, and the page's own settings, which the
// browser would keep by origin.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "page_server.h"

namespace host {

struct LoopbackKeep {
    uint16_t port = 0;  // 0: none yet
    std::vector<KeptSession> sessions;
    std::vector<EndedSession> ended;
    // The language the user chose in the page ("en", "zh-CN"); empty: the browser's.
    std::string language;
    // The names under "localhost" that the latest runs served the page at, the latest first:
    // a tab that waited through a restart is still on one of them.
    std::vector<std::string> names;
    // The page's own settings (see LoopbackHost::set_page_store).
    std::map<std::string, std::string> page_store;
    // Of a damaged record that was set aside: the key marks of its sessions, as far as it still
    // reads, whose tabs are told that their sessions were set aside (its names, as far as they
    // read, are in `names`).
    std::vector<std::string> set_aside_keys;
    // Of a run that served the page at a stand-in port while an earlier copy that a share held
    // kept `port`: that port, with that run's sessions and names, so that a run back at `port`
    // tells the tabs opened there where the page is, and a later run at the stand-in port again
    // wakes them.
    struct StandIn {
        uint16_t port = 0;  // 0: none
        std::vector<KeptSession> sessions;
        std::vector<EndedSession> ended;
        std::vector<std::string> names;
    };
    StandIn stand_in;
};

// How many runs' names are kept: far more restarts than fit in a session's idle time.
inline constexpr size_t kKeptNames = 8;

// What the file keeps, without the entries that are not whole; empty when it is missing.
// A file that cannot be read is set aside as "<name>.corrupt-<unix seconds>" with a log
// line (also on standard error), keeping only its port when that still reads, with what
// still reads of its names and sessions' key marks; without `set_aside_damaged` it is left
// where it is and counts as empty.
LoopbackKeep load_loopback_keep(const std::filesystem::path& file, bool set_aside_damaged = true);

// The key marks that tabs of the kept sessions hold, the newest first, for a proof to each:
// each session's own and the one its page held before a wake, of the kKeptSessions newest.
std::vector<std::string> proven_keys(const LoopbackKeep& keep);
std::vector<std::string> proven_keys(const std::vector<KeptSession>& sessions);

// Replaces the file whole.
Result<void> save_loopback_keep(const std::filesystem::path& file, const LoopbackKeep& keep);

// True when nothing holds the port on 127.0.0.1 or ::1 now: no listener, and no connection
// that another process accepted there.
bool port_free(uint16_t port);
// True when nothing listens at the port on 127.0.0.1 or ::1 (nor binds it so that others
// cannot).
bool nothing_listens(uint16_t port);
// The process of this user's that listens at the port on the loopback (or every) address,
// its main thread ended or not; nothing when none of this user's does.
std::optional<pid_t> listener_process(uint16_t port);

// A port free on both families to keep from run to run, below the range the system hands
// out for outgoing connections (which would sooner or later take it while the program is not
// running); 0 when none is found there.
uint16_t lasting_port();

}  // namespace host
