// The loopback host: the page's bridge over HTTP and WebSocket on 127.0.0.1 only, for
// browser tests and tools. Every request must carry the run's random token (header
// "X-Zephlin-Token" or query "token") or a page's session (see page_server.h), a Host
// naming the loopback address and port, and, when it has one, an Origin of that same
// address.
//
//   POST /invoke/<command>   body: the argument object; answer {"ok": value} or {"error": text}
//   GET  /?open=<secret>     the address to open in a browser: once, it opens a session that
//                            takes the program from the page that had it, and goes on to
//                            "/#code=<one-time code>"; a spent secret ends the session it
//                            opened and answers a page that says so
//   GET  /hello?nonce=<hex>  the host's proof that it keeps the page's session (see
//                            page_server.h); needs nothing secret
//   POST /session            the page trades its code (header "X-Zephlin-Code") for
//                            {"key", "asset"}, once; or wakes its session kept from an
//                            earlier run with its resume secret (header "X-Zephlin-Resume"),
//                            for a new cookie and {"key", "asset"}
//   GET  /asset/<path>       a local file the page may show (photos, previews), by ranges too;
//                            a page asks for "/asset/<asset path>/<path>"
//   GET  /<file>             the page's compiled-in files
//   GET  /ws                 WebSocket; the page sends {"id", "cmd", "args"} and receives
//                            {"id", "ok"} / {"id", "error"} and events {"event", "payload"},
//                            all on this one ordered channel. A page that another page has
//                            taken the program from gets the event "session-replaced" and
//                            the error kReplaced on every further call; it may call
//                            "session_release" once it has handed over (saved what it had
//                            not) and "session_take_back" for an address that opens it anew.
//                            A page's socket hears first the event "session-resume" with the
//                            secret that the page keeps in its memory only (page_server.h).
//                            A page whose session its opening address, used again, has ended
//                            gets "session-ended" {"why": "spent", "handover": true}: it may
//                            still save its projects ("projects_save") until it calls
//                            "session_release" or its time is up; then its socket closes and
//                            every other call meanwhile is answered kEnded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connections.h"
#include "shell/dispatch.h"

typedef struct _GMainContext GMainContext;

namespace host {

class PageSessions;

// What a call of a page that another page has taken the program from is answered.
inline constexpr const char* kReplaced = "another page has taken Zephlin";
// What a call of a page whose session has ended is answered.
inline constexpr const char* kEnded = "this page's session has ended";

// Hands a call to the dispatcher; false when no command has its name.
using Dispatch = std::function<bool(lib::Call call)>;

class LoopbackHost {
public:
    // `token` empty: 16 random bytes in hex. `context` null: the default main context.
    LoopbackHost(Dispatch dispatch, std::string token = {}, GMainContext* context = nullptr);
    ~LoopbackHost();
    LoopbackHost(const LoopbackHost&) = delete;
    LoopbackHost& operator=(const LoopbackHost&) = delete;

    // What one client may hold of the host; call before listen.
    void set_limits(const Limits& limits);
    // Listens on 127.0.0.1 at the port (0: any free one), with any_free on any free one
    // when another program holds it; call on the context's thread.
    Result<void> listen(uint16_t port, IfTaken if_taken = IfTaken::fail);
    // Listens at the port the program moved away from (kept by the last run) only to tell a
    // tab left there, by a proof that only the program can make (the state "moved-<to>" for
    // each kept session's key mark), that it runs at port `to` now; every other GET of a page
    // gets a page that says so, everything else (any call of the bridge) is refused. Only requests that name one of `names` (those
    // the earlier runs there served the page at), with no Origin or their own, are answered;
    // any other name is refused (403).
    // With `back`, the port stood in for the program's own for one run, while an earlier copy
    // held that one, and the program is back at its own, `to` (the state "back-<to>"). Listens
    // on the sockets of `claim` where it holds them; on one of the loopback addresses alone
    // when another program listens on the other (taken_address()).
    Result<void> listen_moved(uint16_t port, uint16_t to, std::vector<std::string> key_marks,
                              std::vector<std::string> names, bool back = false, PortClaim* claim = nullptr);
    // See Connections::taken_address.
    const std::string& taken_address() const;
    // Listens, while the window holds the data folder, at the port that the last loopback run
    // kept, only to tell a tab that waits there for it, by the same proof (the state "window"),
    // that the window has the data folder; every other GET of a page gets a page that says so
    // and what to do, everything else is refused; as listen_moved, only for the names kept for
    // that port.
    Result<void> listen_for_window(uint16_t port, std::vector<std::string> key_marks, std::vector<std::string> names);
    // Connections open now; on the context's thread.
    size_t connections() const;
    // Connections that libsoup still holds, open or not (see Connections::live); any thread.
    size_t live_connections() const;
    // The port listened on.
    uint16_t port() const;
    // The token every request must carry.
    const std::string& token() const;
    // The name under "localhost" that this run serves the page at, fresh for each run and
    // known only to whoever the program tells ("<random>.localhost"); set by listen.
    const std::string& name() const;
    // The page's origin in this run: "http://<name>:<port>".
    std::string origin() const;
    // The names of earlier runs on the same port, where tabs that waited through a restart
    // still live: those reach this run for their host's proof, the wake of their session
    // and its calls until they move to this run's origin, and nothing else (no opening, no
    // local file). Before run.
    void set_earlier_names(std::vector<std::string> names);
    // The key marks of sessions whose record, damaged, was set aside at this start: their tabs
    // are told so by the same proof (the state "set-aside"), since nothing else of them is
    // left to wake. Before run.
    void set_aside_sessions(std::vector<std::string> key_marks);
    // The address that opens the page in a browser (its opening secret works once).
    std::string open_url() const;
    // The file that holds the current opening address, which the page of a spent secret
    // names; before run.
    void set_open_file(std::string path);
    // The current opening address has reached the file at `path`, which from now on is the one
    // named (as set_open_file). Until a file has been given a new address, a second use of the
    // one it holds is its owner's own, not someone's who read it first: it closes nothing.
    void filed(const std::string& path);
    // Why the current address could not be written where it was to go.
    void unfiled(std::string why);
    // Called on the context's thread when a secret spent before is presented again: whether
    // the session it opened was live and has ended.
    void on_spent_secret(std::function<void(bool ended)> handler);
    // Called on the context's thread whenever open_url has changed (its secret was spent).
    void on_new_address(std::function<void()> handler);
    // The language the user chose in the program's page ("zh-CN", "en"), which the host's own
    // pages use in place of the browser's; empty: the browser's again. Safe from any thread.
    void set_language(std::string locale);
    // The language set_language was given last.
    std::string language() const;
    // The page's own settings, which it keeps in the program as well as in the browser's
    // storage ("page_store_set" {name, value: text or null}), since each run's origin is new:
    // every opening lays them into its storage. Safe from any thread.
    void set_page_store(std::map<std::string, std::string> store);
    std::map<std::string, std::string> page_store() const;
    // Called on the context's thread whenever a page has changed its settings, to keep them:
    // a change that it fails to keep is undone, and "page_store_set" answers its failure.
    void on_page_store(std::function<Result<void>()> handler);
    // The pages' sessions, to keep them from run to run.
    PageSessions& page_sessions();
    // Delivers an event to every connected page; safe from any thread, in call order.
    void emit(std::string_view name, std::string payload_json);
    // Runs the context's loop until quit; answers the exit code.
    int run();
    // Ends run with the code; safe from any thread.
    void quit(int code);
    // Closes the listener and every connection, the pages' WebSockets too, at once: a later
    // start finds the port free and no browser goes on sending to this copy. On the
    // context's thread once run has returned; nothing is answered afterwards.
    void let_go();

    struct Impl;

private:
    Result<void> listen_claimed(uint16_t port, IfTaken if_taken, PortClaim* claim);
    std::unique_ptr<Impl> impl_;
};

// 16 bytes of the system's random source in lower-case hex; fails when it cannot be read.
Result<std::string> random_token();

}  // namespace host
