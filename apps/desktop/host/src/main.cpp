// The program entry of zephlin: start-up, the command table, and the host that carries
// the page's calls and the core's events until the loop ends.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/files.h"
#include "commands/settings.h"
#include "commands/workspace.h"
#include "engine/engine.h"
#include "json/json.h"
#include "connections.h"
#include "loopback.h"
#include "loopback_keep.h"
#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "shell/host.h"
#include "shell/quit.h"
#include "shell/setup.h"
#include "single_instance.h"
#include "window_main.h"

namespace {

struct Options {
    bool loopback = false;
    uint16_t port = 0;
    std::string info_file;  // where the loopback host's port and token are written
};

const char* kUsage =
    "usage: zephlin [--loopback [--loopback-port=N] [--loopback-info=FILE]]\n"
    "  (no option)       open the window\n"
    "  --loopback        serve the page's bridge on 127.0.0.1 (HTTP and WebSocket) instead of a window\n"
    "  --loopback-port   the port to listen on (default: the last run's, else any free port)\n"
    "  --loopback-info   a new file (mode 0600) that receives {\"port\", \"token\", \"url\", \"open_file\"}\n";

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a(argv[i]);
        if (a == "--loopback") {
            o.loopback = true;
        } else if (a.starts_with("--loopback-port=")) {
            auto v = a.substr(16);
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.port);
            if (ec != std::errc() || end != v.data() + v.size()) return false;
        } else if (a.starts_with("--loopback-info=")) {
            o.info_file = std::string(a.substr(16));
        } else {
            return false;
        }
    }
    return true;
}

// The token is a secret: it goes only into a file that nobody else can read.
bool write_info(const std::string& path, uint16_t port, const std::string& token, const std::string& url,
                const std::string& open_file) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    json::Object info(json::Order::insertion);
    info.set("port", static_cast<unsigned>(port));
    info.set("token", token);
    info.set("url", url);
    if (!open_file.empty()) info.set("open_file", open_file);
    std::string text = json::to_string(json::Value(std::move(info))) + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fsync(fd) == 0 && ok;
    close(fd);
    return ok;
}

// The page a browser opens to reach the opening address, in a private folder, readable
// by its owner only: handing a browser this file's name puts no secret on a command line,
// where every user of the machine can read it. Replaced whole when the address changes.
Result<std::filesystem::path> write_open_file_in(const std::filesystem::path& folder, uint16_t port,
                                                 const std::string& url) {
    std::filesystem::path file = folder / ("open-" + std::to_string(port) + ".html");
    std::filesystem::path temporary = file;
    temporary += ".tmp-" + std::to_string(getpid());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create " + temporary.string() + ": " + std::strerror(errno));
    std::string text = "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                       "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\"><title>Zephlin</title></head><body>"
                       "<a href=\"" + url + "\">Zephlin</a></body></html>\n";
    int failed = 0;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) failed = errno ? errno : ENOSPC;
    if (fsync(fd) != 0 && !failed) failed = errno;
    close(fd);
    if (!failed && rename(temporary.c_str(), file.c_str()) != 0) failed = errno;
    if (failed) {
        unlink(temporary.c_str());
        return fail("cannot write " + file.string() + ": " + std::strerror(failed));
    }
    return file;
}

// The opening file, in the private folder or, where it cannot be written there (a full
// disk), where the scratch folder falls back to; `passed_over` says why each folder before
// the one used would not do.
Result<std::filesystem::path> write_open_file(uint16_t port, const std::string& url, std::string& passed_over) {
    std::vector<std::filesystem::path> passed;
    std::vector<std::string> refused;
    auto folder = engine::data_dir();
    while (folder) {
        auto written = write_open_file_in(*folder, port, url);
        if (written) {
            passed_over.clear();
            for (const std::string& why : refused) passed_over += (passed_over.empty() ? "" : "; ") + why;
            return written;
        }
        refused.push_back(written.error());
        passed.push_back(*folder);
        folder = engine::data_dir_besides(passed, refused);
    }
    std::string why;
    for (const std::string& r : refused) why += r + "; ";
    return fail(why + folder.error());
}

// Says how to open the page: the file when it holds the address that opens the page now, the
// address itself only when no private file (--loopback-info) receives it. The file holds that
// same address, so opening the file spends the one printed too.
void announce(const std::filesystem::path& open_file, const std::string& url, bool print_url) {
    if (!open_file.empty()) {
        std::printf("zephlin: to open the page, open this file in a browser while Zephlin runs; each opening uses up "
                    "the address it holds, and Zephlin writes a new one into it at once (and says here when it "
                    "cannot): xdg-open %s\n",
                    open_file.c_str());
    }
    if (print_url) {
        std::printf("zephlin: or paste this address into a browser's address bar, never into a command (every user "
                    "of this machine can read a command's arguments); it opens the page once, while Zephlin runs%s: "
                    "%s\n",
                    open_file.empty() ? "" : ", and not after the file has been opened, which uses it up too",
                    url.c_str());
    }
    std::fflush(stdout);
}

// Leaves out the stand-in's sessions whose time is up, and the stand-in when none is left: its
// ended sessions' tabs learn nothing more from a run elsewhere.
void drop_lapsed(host::LoopbackKeep::StandIn& stand_in) {
    const auto wall = std::chrono::system_clock::now();
    std::erase_if(stand_in.sessions, [&](const host::KeptSession& k) {
        return !k.idle_since || wall - *k.idle_since >= host::Limits().session_idle;
    });
    stand_in.ended.clear();
    if (stand_in.sessions.empty()) stand_in = {};
}

// A port that the page was served at before and this run is not at (the kept one, which
// another program or an earlier copy holds, or one that stood in for it): once this run can
// listen there, it does, only to prove to the sessions kept there where the page is, so that
// a tab left there learns it. Lives until the process ends; on the main loop's thread.
class LeftPort {
public:
    LeftPort(uint16_t port, uint16_t to, std::vector<std::string> keys, std::vector<std::string> names, bool back)
        : port_(port), to_(to), keys_(std::move(keys)), names_(std::move(names)), back_(back) {
        all().push_back(this);
    }
    // Whatever holds the port may let go later: another program may quit.
    void poll() {
        if (take() || polling_) return;
        polling_ = g_timeout_add(500, [](gpointer self) -> gboolean {
            auto* left = static_cast<LeftPort*>(self);
            if (!left->take()) return G_SOURCE_CONTINUE;
            left->polling_ = 0;
            return G_SOURCE_REMOVE;
        }, this);
    }
    // The earlier copy `held`, which a share keeps from ending, holds the port: this run binds
    // beside its listeners where they let it, so that nobody else can bind there, and listens
    // the moment it ends, which is when its last thread ends and its sockets close.
    void watch(pid_t held) {
        claim_ = host::PortClaim(port_);
        said_ = true;
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, held, 0));
        if (pidfd < 0) return poll();
        pidfd_ = pidfd;
        watching_ = g_unix_fd_add(pidfd, G_IO_IN, [](gint, GIOCondition, gpointer self) -> gboolean {
            auto* left = static_cast<LeftPort*>(self);
            left->watching_ = 0;
            left->ended();
            return G_SOURCE_REMOVE;
        }, this);
    }
    void set_open_file(const std::string& file) {
        open_file_ = file;
        if (answering_) answering_->set_open_file(file);
    }
    // Before the process ends, which may wait for threads that a share holds: a later start
    // finds the port free.
    static void let_go_of_all() {
        for (LeftPort* left : all()) left->let_go();
    }
    static void file_all(const std::string& file) {
        for (LeftPort* left : all()) left->set_open_file(file);
    }

private:
    static std::vector<LeftPort*>& all() {
        static std::vector<LeftPort*> lefts;
        return lefts;
    }
    // The copy that held the port has ended: both families are bound at once, and where another
    // program took one of them first, the tab is told where it can still be.
    void ended() {
        close(pidfd_);
        pidfd_ = -1;
        if (answer()) {
            const std::string& taken = answering_->taken_address();
            if (taken.empty()) {
                say_free();
            } else {
                std::fprintf(stderr,
                             "zephlin: as the copy of Zephlin that a share held ended, another program took port %u "
                             "on %s: a tab still open there is told where the page is only on %s, and the next start "
                             "moves to another port\n",
                             static_cast<unsigned>(port_), taken.c_str(), taken == "::1" ? "127.0.0.1" : "::1");
            }
            return;
        }
        std::fprintf(stderr,
                     "zephlin: as the copy of Zephlin that a share held ended, another program took port %u: a tab "
                     "still open there cannot learn where the page is while that program holds it, and the next "
                     "start moves to another port\n",
                     static_cast<unsigned>(port_));
        poll();
    }
    bool take() {
        if (gone_ || answering_) return true;
        // Beside this run's own claim nothing else binds: the port is free once nothing listens.
        const bool free = claim_.any() ? host::listeners_at(port_).empty() : host::nothing_listens(port_);
        if (!free || !answer()) return false;
        if (said_) say_free();
        return true;
    }
    void say_free() const {
        std::fprintf(stderr, "zephlin: port %u is free again: a tab still open there is told where the page is\n",
                     static_cast<unsigned>(port_));
    }
    bool answer() {
        auto* moved = new host::LoopbackHost([](lib::Call) { return false; });
        if (!moved->listen_moved(port_, to_, keys_, names_, back_, &claim_)) {
            delete moved;
            return false;
        }
        claim_.release();
        answering_ = moved;
        if (!open_file_.empty()) answering_->set_open_file(open_file_);
        return true;
    }
    void let_go() {
        gone_ = true;
        for (guint* source : {&polling_, &watching_}) {
            if (*source) g_source_remove(*source);
            *source = 0;
        }
        if (pidfd_ >= 0) close(pidfd_);
        pidfd_ = -1;
        claim_.release();
        if (answering_) answering_->let_go();
    }

    const uint16_t port_, to_;
    const std::vector<std::string> keys_;
    // The names its tabs were opened at, the only ones it answers.
    const std::vector<std::string> names_;
    const bool back_;
    bool said_ = false;  // standard error said that the port is held, and says when it is free
    bool gone_ = false;
    host::PortClaim claim_;
    int pidfd_ = -1;
    guint polling_ = 0, watching_ = 0;
    std::string open_file_;
    host::LoopbackHost* answering_ = nullptr;
};

// The loopback host as the back end's host: no menu to show, and every exit request
// passes the quit handshake on the loop's thread.
class LoopbackShell : public lib::Host {
public:
    // `keep`: writes what the host keeps from run to run.
    LoopbackShell(host::LoopbackHost& host, host::SingleInstance& single, std::function<void()> keep)
        : host_(host), single_(single), keep_(std::move(keep)) {}
    bool emit(std::string_view name, std::string payload_json) override {
        host_.emit(name, std::move(payload_json));
        return true;
    }
    bool request_exit(int code) override {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, on_exit_request,
                                   new std::pair<LoopbackShell*, int>(this, code),
                                   [](gpointer p) { delete static_cast<std::pair<LoopbackShell*, int>*>(p); });
        return true;
    }
    // What a later start needs goes before the process ends, which waits for every thread:
    // one held in the kernel by a share that does not answer would keep them without end.
    // The port goes first, so that a start that takes the lock finds it free; a restart's new
    // copy must find the data folder free too, or it would hand itself back to us.
    void cleanup() override {
        host_.let_go();
        LeftPort::let_go_of_all();
        single_.release();
    }
    Result<void> set_menu(std::string_view) override { return {}; }
    // The host's own pages follow it rather than the browser's language, after a restart too.
    void set_page_language(std::string_view locale) override {
        if (host_.language() == locale) return;
        host_.set_language(std::string(locale));
        keep_();
    }
    // A request of the system (SIGTERM, SIGINT) or the user, without a code.
    void system_exit_request() {
        if (!lib::on_exit_requested(*this, std::nullopt)) host_.quit(0);
    }

private:
    static gboolean on_exit_request(gpointer data) {
        auto [self, code] = *static_cast<std::pair<LoopbackShell*, int>*>(data);
        if (!lib::on_exit_requested(*self, code)) self->host_.quit(code);
        return G_SOURCE_REMOVE;
    }
    host::LoopbackHost& host_;
    host::SingleInstance& single_;
    std::function<void()> keep_;
};

gboolean on_stop_signal(gpointer data) {
    static_cast<LoopbackShell*>(data)->system_exit_request();
    return G_SOURCE_CONTINUE;
}

void add_commands(lib::Commands& commands) {
    lib::add_shell_commands(commands);
    lib::add_file_commands(commands);
    lib::add_settings_commands(commands);
    lib::add_workspace_commands(commands);
}

int run_loopback(const Options& o) {
    // One back end per data folder: a copy already running on it takes the user in instead.
    auto instance = host::SingleInstance::acquire(lib::app_data_dir());
    if (!instance) {
        std::fprintf(stderr, "zephlin: %s\n", instance.error().c_str());
        return 1;
    }
    if (!*instance) return 0;
    // Lives until the process ends, like the host: it is released once the loop has ended.
    host::SingleInstance* single = instance.value().release();
    host::raise_descriptor_limit();
    static lib::Commands commands;
    add_commands(commands);
    static lib::TaskPool pool;
    host::build_context();
    static std::shared_ptr<lib::AppState> state;
    const char* trace_env = std::getenv("ZL_INVOKE_TRACE");
    const bool trace = trace_env && std::string_view(trace_env) == "1";
    // The host lives until the process ends: background threads may emit at any time.
    auto* host = new host::LoopbackHost([&, trace](lib::Call call) {
        if (trace) std::fprintf(stderr, "zephlin: %s\n", lib::call_trace_line(call.name, call.args).c_str());
        return lib::invoke_handler(commands, *state, pool, std::move(call));
    });
    auto built =
        lib::setup([host](std::string_view name, std::string payload) { host->emit(name, std::move(payload)); });
    if (!built) {
        lib::report_setup_failure(built.error());
        return 1;
    }
    state = *built;
    // The page's storage belongs to its address: the port of the last run, unless another
    // program has taken it, keeps the page's settings, and its sessions let an open tab
    // come back after a restart.
    const std::filesystem::path keep_file = state->engine->data_folder / "loopback-host.json";
    const host::LoopbackKeep kept = host::load_loopback_keep(keep_file);
    uint16_t port = o.port;
    const bool kept_free = !port && kept.port && host::port_free(kept.port);
    // An earlier copy on this data folder that a share holds keeps its listener until the share
    // answers: the page waits at another port for this run, and the kept port stays its own.
    std::optional<pid_t> held_by;
    if (!port && kept.port && !kept_free) {
        if (auto listener = host::listener_process(kept.port); listener && single->held_copy(*listener)) held_by = listener;
    }
    // A run that stands in again takes the port of the one before it where it can: the tabs
    // opened there wake.
    const bool back_at_stand_in = held_by && kept.stand_in.port && host::port_free(kept.stand_in.port);
    if (!port) port = kept_free ? kept.port : back_at_stand_in ? kept.stand_in.port : host::lasting_port();
    auto listened = o.port ? host->listen(port) : host->listen(port, host::IfTaken::any_free);
    if (!listened) {
        std::fprintf(stderr, "zephlin: %s\n", listened.error().c_str());
        return 1;
    }
    if (held_by) {
        std::fprintf(stderr,
                     "zephlin: port %u is still held by the copy of Zephlin that ran before (process %d), which a share "
                     "that does not answer keeps from ending, so the page is at port %u for this run; port %u stays "
                     "the page's: once that copy lets go of it, a tab still open there is told where the page is, "
                     "and the next start takes it again\n",
                     static_cast<unsigned>(kept.port), static_cast<int>(*held_by), static_cast<unsigned>(host->port()),
                     static_cast<unsigned>(kept.port));
    } else if (!o.port && kept.port && host->port() != kept.port) {
        // Whatever holds the old address may be another user's program, which took it while
        // this one was not running: the tabs open there stay with it.
        std::fprintf(stderr,
                     "zephlin: port %u is held by another program, so the page moves to port %u; a tab still open on "
                     "port %u cannot come back: open the opening file again\n",
                     static_cast<unsigned>(kept.port), static_cast<unsigned>(host->port()),
                     static_cast<unsigned>(kept.port));
    }
    static std::filesystem::path open_file;  // the current opening file
    // A tab left on the old port learns where the program went, once nothing else holds the
    // port's listener: only the program can prove it to that tab's session. The port that an
    // earlier copy holds is taken the moment it ends, tabs or none, so that the next start
    // finds it free rather than taken by whoever bound it first.
    if (!o.port && kept.port && host->port() != kept.port && (held_by || !kept.sessions.empty())) {
        auto* left = new LeftPort(kept.port, host->port(), host::proven_keys(kept.sessions), kept.names, false);
        if (held_by) {
            left->watch(*held_by);
        } else {
            left->poll();
        }
    }
    // The sessions that a stand-in run kept, within their time: their tabs are at its port.
    host::LoopbackKeep::StandIn stood = kept.stand_in;
    drop_lapsed(stood);
    // A tab opened in a run that stood in learns where the page is now: back at its own port,
    // or wherever this run is.
    if (!o.port && stood.port && host->port() != stood.port) {
        auto* left = new LeftPort(stood.port, host->port(), host::proven_keys(stood.sessions), stood.names,
                                  host->port() == kept.port);
        left->poll();
    }
    const bool at_stand_in = back_at_stand_in && host->port() == kept.stand_in.port;
    // Sessions opened on another port stay there: whoever holds that port now must not
    // learn anything that opens this one.
    if (kept.port == host->port()) {
        host->page_sessions().restore(kept.sessions, kept.ended);
        host->set_aside_sessions(kept.set_aside_keys);
    } else if (at_stand_in) {
        host->page_sessions().restore(kept.stand_in.sessions, kept.stand_in.ended);
    }
    host->set_language(kept.language);
    // This run's name first, then those of the runs before it on this port, where tabs that
    // waited through the restart are.
    std::vector<std::string> names{host->name()};
    if (kept.port == host->port() || at_stand_in) {
        for (const std::string& name : kept.port == host->port() ? kept.names : kept.stand_in.names) {
            if (names.size() < host::kKeptNames) names.push_back(name);
        }
        host->set_earlier_names(names);
    }
    // The page's settings belong to no address: kept whatever the port.
    host->set_page_store(kept.page_store);
    // While the earlier copy holds the kept port, what is kept for that port stays as it was,
    // for the run that takes it back, and this run keeps its own as the stand-in's; the page's
    // language and settings belong to no port.
    std::optional<host::LoopbackKeep> stopover;
    if (held_by) stopover = kept;
    // A stand-in's sessions are kept for as long as their time lasts, across the runs after it
    // that are not at its port, for their tabs to be told where the page is.
    host::LoopbackKeep::StandIn stand_in = held_by || host->port() == stood.port ? host::LoopbackKeep::StandIn{} : stood;
    // Every save writes the whole record; the line on standard error names what the change
    // was that the disk did not take.
    auto save = [host, keep_file, names, stopover, stand_in](const char* what) -> Result<void> {
        host::LoopbackKeep now = stopover ? *stopover
                                          : host::LoopbackKeep{host->port(), host->page_sessions().kept(),
                                                               host->page_sessions().ended(), {}, names, {}, {}, {}};
        if (stopover) {
            now.stand_in = {host->port(), host->page_sessions().kept(), host->page_sessions().ended(), names};
        } else {
            now.stand_in = stand_in;
            drop_lapsed(now.stand_in);
        }
        now.language = host->language();
        now.page_store = host->page_store();
        auto saved = host::save_loopback_keep(keep_file, now);
        if (!saved) std::fprintf(stderr, "zephlin: cannot keep %s in %s: %s\n", what, keep_file.c_str(), saved.error().c_str());
        return saved;
    };
    auto keep = [save] { return save("the page's sessions"); };
    host->page_sessions().on_change(keep);
    host->on_page_store([save] { return save("the page's settings"); });
    keep();
    auto* shell = new LoopbackShell(*host, *single, [save] { (void)save("the language of the host's own pages"); });
    state->host = shell;
    // The labels still waiting for their relearning reach "styles.json" before the page
    // hears that the program ends.
    lib::set_before_quit([] { lib::flush_pending_labels(*state); });
    // A launch once the quit has begun is not handed a page about to go: it waits for this
    // copy to end and runs in its place.
    lib::set_quit_begun([single] { single->stop_answering(); });
    // Before the program says where it is: a stop asked for as soon as it has said so goes
    // through the quit handshake too.
    g_unix_signal_add(SIGTERM, on_stop_signal, shell);
    g_unix_signal_add(SIGINT, on_stop_signal, shell);
    static std::set<std::filesystem::path> open_files;  // every one written, removed at the end
    // Writes the current address into the opening file; false when it could not be written.
    static auto file_address = [host] {
        std::string passed_over;
        auto written = write_open_file(host->port(), host->open_url(), passed_over);
        if (!written) {
            std::fprintf(stderr, "zephlin: %s\n", written.error().c_str());
            host->unfiled(written.error());
            return false;
        }
        open_file = *written;
        open_files.insert(open_file);
        host->filed(open_file.string());
        LeftPort::file_all(open_file.string());
        if (!passed_over.empty()) {
            std::fprintf(stderr, "zephlin: %s; the opening file is %s instead\n", passed_over.c_str(), open_file.c_str());
            host->unfiled(passed_over);
        }
        return true;
    };
    file_address();
    if (!o.info_file.empty() &&
        !write_info(o.info_file, host->port(), host->token(), host->open_url(), open_file.string())) {
        std::fprintf(stderr, "zephlin: cannot create %s: %s\n", o.info_file.c_str(), std::strerror(errno));
        return 1;
    }
    // The page's name is said only where nobody else reads it: the opening file and the info file.
    std::printf("zephlin: loopback host on port %u\n", static_cast<unsigned>(host->port()));
    const bool print_url = o.info_file.empty();
    announce(open_file, host->open_url(), print_url);
    single->listen([host] {
        // Written again, through the checks of the scratch folder, before a later launch hands
        // it to the browser: the folder of the one written at the start may have been moved
        // aside and replaced since.
        if (!file_address()) return host::SingleInstance::open_answer("");
        return host::SingleInstance::open_answer(open_file.string());
    });
    host->on_spent_secret([](bool ended) {
        std::fprintf(stderr, "zephlin: an opening address was used again%s\n",
                     ended ? ": the page it opened has been closed, in case someone else opened it first" : "");
    });
    // Every opening spends the address: the file holds the next one at once.
    host->on_new_address([host, print_url] {
        // A file that did not get the new address is not named as the way in.
        bool filed = file_address();
        if (print_url) announce(filed ? open_file : std::filesystem::path(), host->open_url(), print_url);
    });
    int code = host->run();
    // The last save of a tab that went away as the quit began (a refused one sent again) is
    // not cut off.
    (void)lib::await_page_saves();
    for (const std::filesystem::path& file : open_files) unlink(file.c_str());
    // The last labels' relearning is not left to a timer that will never fire.
    lib::flush_pending_labels(*state);
    if (code == lib::kRestartExitCode) lib::restart_now(*shell);
    shell->cleanup();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    lib::remember_arguments(argc, argv);
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    int code = 0;
    if (options.loopback) {
        code = run_loopback(options);
    } else {
        static lib::Commands commands;
        add_commands(commands);
        static lib::TaskPool pool;
        code = host::run_window(commands, pool);
    }
    // Detached background threads may still run: the process ends here, as the loop said.
    std::fflush(nullptr);
    _exit(code);
}
