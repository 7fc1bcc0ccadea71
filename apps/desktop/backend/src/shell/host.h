// What the back end needs of the host that carries the page: the desktop window or the
// loopback host. The host lives until the process ends, so any thread may hold it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace lib {

class Host {
public:
    virtual ~Host() = default;
    // Delivers an event (payload as JSON text) to every page, after everything sent
    // before it; false when the host refused it or has no way to deliver it any more.
    virtual bool emit(std::string_view name, std::string payload_json) = 0;
    // Asks the event loop to end with the code; the request passes the host's exit
    // handling first (lib::on_exit_requested). False when the loop cannot be reached.
    virtual bool request_exit(int code) = 0;
    // What the host keeps for the running copy (the single-instance lock and socket),
    // removed before the process ends without its loop or starts a new copy.
    virtual void cleanup() = 0;
    // Builds the application menu for the locale and installs it in place of the old
    // one; the host's error text when it cannot, with the old menu left in place.
    virtual Result<void> set_menu(std::string_view locale) = 0;
    // The language the user chose in the page ("en", "zh-CN"), empty while it follows the
    // system's: the host's own pages use it.
    virtual void set_page_language(std::string_view) {}
    // The toolkit's window that carries the page (a GtkWindow), for the views laid over
    // it; none for a host without a window of its own.
    virtual void* native_window() { return nullptr; }
};

}  // namespace lib
