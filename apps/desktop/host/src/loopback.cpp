#include "loopback.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/random.h"
#include "connections.h"
#include "json/json.h"
#include "page_server.h"
#include "shell/answer.h"

namespace host {

namespace {

constexpr const char* kTokenHeader = "X-Zephlin-Token";

// Jobs for the host's main context, run in the order they were posted.
struct Queue {
    GMainContext* context = nullptr;
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    bool scheduled = false;
    bool closed = false;
};

gboolean drain(gpointer data) {
    auto& queue = **static_cast<std::shared_ptr<Queue>*>(data);
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.jobs.empty() || queue.closed) {
                queue.scheduled = false;
                return G_SOURCE_REMOVE;
            }
            job = std::move(queue.jobs.front());
            queue.jobs.pop_front();
        }
        job();
    }
}

void post(const std::shared_ptr<Queue>& queue, std::function<void()> job) {
    std::lock_guard lock(queue->mutex);
    if (queue->closed) return;
    queue->jobs.push_back(std::move(job));
    if (queue->scheduled) return;
    queue->scheduled = true;
    // Always through an idle source, never at once: an answer given inside a request
    // handler must not overtake the handler's own bookkeeping.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, drain, new std::shared_ptr<Queue>(queue),
                          [](gpointer p) { delete static_cast<std::shared_ptr<Queue>*>(p); });
    g_source_attach(source, queue->context);
    g_source_unref(source);
}

// One thread that reads the calls' arguments, so that a large or hostile argument
// text never holds up the thread that accepts connections and answers.
class Reader {
public:
    Reader() : thread_([this] { run(); }) {}
    ~Reader() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
                if (stop_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

using lib::answer_text;

}  // namespace

struct LoopbackHost::Impl {
    Dispatch dispatch;
    std::string token;
    Limits limits;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    SoupServer* server = nullptr;
    std::unique_ptr<Connections> connections;
    uint16_t port = 0;
    int exit_code = 0;
    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    std::set<SoupWebsocketConnection*> sockets;  // touched on the context's thread only
    // The session each page's WebSocket keeps alive, by its cookie; on the context's thread.
    std::map<SoupWebsocketConnection*, std::string> socket_sessions;
    std::unique_ptr<Reader> reader = std::make_unique<Reader>();
    PageSessions sessions;
    std::string open_file;  // where the current opening address is kept, for the spent page
    // The opening secret each opening file was last written with, by its path, and why the
    // last address could not be written where it was to go.
    std::map<std::string, std::string> filed;
    std::string unfiled;
    // Where the program moved, and the key marks of the sessions of the port it left.
    struct Moved {
        uint16_t to = 0;  // 0: it did not move, its window holds the data folder
        std::vector<std::string> keys;
        bool back = false;  // the port stood in for `to`, the program's own, for one run
    };
    std::optional<Moved> moved;
    std::function<void(bool ended)> on_spent;
    std::function<void()> on_new_address;
    // A page taking the program from another that still has a WebSocket: the one that had
    // it goes on until it has handed over (or its time is up), the new one's calls wait.
    struct Handover {
        std::string from;  // cookie marks
        std::string to;
        GSource* timer = nullptr;
        std::vector<std::function<void()>> waiting;
    };
    std::optional<Handover> handover;  // on the context's thread
    // A session that its opening address, used again, has ended while its page still had a
    // WebSocket: the page may save its projects until it lets go or its time is up, then its
    // sockets close. Someone else may hold it, so it may do nothing else meanwhile.
    struct Ending {
        std::string cookie;  // its mark
        GSource* timer = nullptr;
    };
    std::optional<Ending> ending;  // on the context's thread
    GSource* beat_timer = nullptr;
    std::mutex language_mutex;
    std::string language;  // chosen in the page; empty until a page has said
    mutable std::mutex store_mutex;
    std::map<std::string, std::string> store;  // the page's settings
    std::function<Result<void>()> on_store;
    std::string name;                  // this run's name under "localhost"
    std::vector<std::string> earlier;  // the names of earlier runs on this port
    std::vector<std::string> set_aside;  // the key marks of sessions set aside with their record

    std::string origin() const { return "http://" + name + ":" + std::to_string(port); }

    // Whom a request's Host names: this run's origin, an earlier run's (a tab that waited
    // through a restart), the plain loopback address (typed by hand), or something else.
    enum class Reach { current, earlier, plain, none };
    Reach reach(std::string_view host) const {
        std::string p = ":" + std::to_string(port);
        if (!host.ends_with(p)) return Reach::none;
        std::string_view named = host.substr(0, host.size() - p.size());
        if (!name.empty() && named == name) return Reach::current;
        if (std::ranges::find(earlier, named) != earlier.end()) return Reach::earlier;
        if (named == "127.0.0.1" || named == "localhost") return Reach::plain;
        return Reach::none;
    }

    // A timer on the host's context, which may not be the default one.
    GSource* every(std::chrono::milliseconds period, GSourceFunc run) {
        GSource* source = g_timeout_source_new(static_cast<guint>(period.count()));
        g_source_set_callback(source, run, this, nullptr);
        g_source_attach(source, context);
        return source;
    }
    static void drop(GSource*& source) {
        if (!source) return;
        g_source_destroy(source);
        g_source_unref(source);
        source = nullptr;
    }

    // What becomes of a call from the session with the cookie mark (none: the token's).
    enum class Gate { go, wait, refuse };
    Gate gate(const std::optional<std::string>& page) {
        if (!page) return Gate::go;
        if (handover && *page == handover->from) return Gate::go;
        if (handover && *page == handover->to) return Gate::wait;
        return sessions.is_current(*page) ? Gate::go : Gate::refuse;
    }

    // Tells every open WebSocket of the session (by cookie mark) the text.
    void tell(const std::string& page, const std::string& text) {
        for (auto& [conn, cookie] : socket_sessions) {
            if (cookie == page) send(conn, text);
        }
    }

    static std::string replaced_event(bool handover) {
        return std::string(R"({"event":"session-replaced","payload":{"handover":)") + (handover ? "true" : "false") +
               "}}";
    }

    // The page that opened last takes the program from the one that had it.
    void take_over(const std::optional<std::string>& from, const std::string& to) {
        end_handover();
        if (!from) return;
        bool open = std::ranges::any_of(socket_sessions, [&](const auto& s) { return s.second == *from; });
        tell(*from, replaced_event(open));
        if (!open) return;
        handover = Handover{*from, to, nullptr, {}};
        handover->timer = every(limits.handover, [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->end_handover();
            return G_SOURCE_REMOVE;
        });
    }

    // With `handover`, the page may still save its projects until it lets go.
    static std::string ended_event(std::string_view why, bool handover = true) {
        return R"({"event":"session-ended","payload":{"why":")" + std::string(why) + R"(","handover":)" +
               (handover ? "true" : "false") + "}}";
    }

    // Closes every WebSocket of the session (by cookie mark).
    void close_sockets(const std::string& page) {
        std::vector<SoupWebsocketConnection*> closing;
        for (auto& [conn, cookie] : socket_sessions) {
            if (cookie == page) closing.push_back(conn);
        }
        for (SoupWebsocketConnection* conn : closing) {
            if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
                soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "session ended");
            }
        }
    }

    // The page of an ended session let go, or its time is up: its sockets close.
    void end_ending() {
        if (!ending) return;
        drop(ending->timer);
        std::string page = std::move(ending->cookie);
        ending.reset();
        close_sockets(page);
    }

    // The languages the host's own pages are asked in: the page's choice, else the browser's.
    std::string languages(SoupServerMessage* msg) {
        {
            std::lock_guard lock(language_mutex);
            if (!language.empty()) return language;
        }
        const char* asked = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Accept-Language");
        return asked ? asked : "";
    }

    void end_handover() {
        if (!handover) return;
        drop(handover->timer);
        auto waiting = std::move(handover->waiting);
        handover.reset();
        for (auto& job : waiting) job();
    }

    // Who a request that may go on comes from.
    enum class Caller { token, page, page_files };

    // A reason to refuse the request, or nothing when it may go on, with who sent it in
    // `caller`.
    std::optional<guint> refusal(SoupServerMessage* msg, GHashTable* query, std::string_view path,
                                 Caller* caller = nullptr) {
        Caller who = Caller::page;
        auto refused = check(msg, query, path, who);
        if (!refused && caller) *caller = who;
        return refused;
    }

    // Whom a request is addressed to (`reached`), or why it is refused at once: two Host
    // lines, a name that is none of ours, an Origin other than the Host's own.
    std::optional<guint> addressed(SoupServerMessage* msg, Reach& reached) const {
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
        // libsoup keeps every Host line and answers the last: two of them are a
        // malformed request, whichever one would pass.
        int hosts = 0;
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&it, &name, &value)) {
            if (g_ascii_strcasecmp(name, "Host") == 0) ++hosts;
        }
        if (hosts > 1) return SOUP_STATUS_BAD_REQUEST;
        const char* host = soup_message_headers_get_one(headers, "Host");
        // A page of another site reaching us through a name it controls fails here, and so
        // does every origin but this run's: one that another program could have served
        // before, and left a worker or cached files in, never gets the page's session.
        reached = reach(host ? host : "");
        if (reached == Reach::none) return SOUP_STATUS_FORBIDDEN;
        const char* origin = soup_message_headers_get_one(headers, "Origin");
        if (origin && std::string_view(origin) != "http://" + std::string(host)) return SOUP_STATUS_FORBIDDEN;
        return std::nullopt;
    }

    // At the port the program left, only the names its tabs were opened at hear where it went:
    // a page of another site that a name of its own leads here (a rebinding) learns nothing.
    std::optional<guint> moved_refusal(SoupServerMessage* msg) const {
        Reach reached = Reach::none;
        if (auto refused = addressed(msg, reached)) return refused;
        return reached == Reach::earlier ? std::nullopt : std::optional<guint>(SOUP_STATUS_FORBIDDEN);
    }

    std::optional<guint> check(SoupServerMessage* msg, GHashTable* query, std::string_view path, Caller& who) {
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
        Reach reached = Reach::none;
        if (auto refused = addressed(msg, reached)) return refused;
        const char* origin = soup_message_headers_get_one(headers, "Origin");
        std::string_view method = soup_server_message_get_method(msg);
        bool page_itself = method == "GET" && (path == "/" || path == "/index.html");
        // Typed by hand: told how to get in, and nothing more.
        bool opening_here = query && g_hash_table_lookup(query, "open");
        if (reached == Reach::plain) {
            return page_itself && !origin && !opening_here ? SOUP_STATUS_UNAUTHORIZED : SOUP_STATUS_FORBIDDEN;
        }
        if (reached == Reach::earlier) {
            // Only what brings a tab that waited back runs there: nothing of the page loads
            // anew where another program may have left a worker or copies of its files; the
            // page itself says that Zephlin started again, and how to get in.
            bool bridge = path == "/hello" || path.starts_with("/ws") || path.starts_with("/invoke/") ||
                          (path == "/session" && soup_message_headers_get_one(headers, std::string(kResumeHeader).c_str()));
            // An opening address of that run (the terminal's scroll-back, the history, a hop
            // reloaded) opens nothing there either, and is told the same.
            if (page_itself) return SOUP_STATUS_UNAUTHORIZED;
            if (!bridge) return SOUP_STATUS_FORBIDDEN;
        }
        const char* presented = soup_message_headers_get_one(headers, kTokenHeader);
        if (!presented && query) presented = static_cast<const char*>(g_hash_table_lookup(query, "token"));
        if (presented && same_secret(presented, token)) {
            who = Caller::token;
            return std::nullopt;
        }
        // Anyone may ask for the host's proof: it tells nothing that opens anything.
        if (path == "/hello") {
            who = Caller::page_files;
            return std::nullopt;
        }
        // A page that waited through a restart wakes its session with what only it holds.
        if (path == "/session") {
            if (const char* resume = soup_message_headers_get_one(headers, std::string(kResumeHeader).c_str())) {
                return sessions.resume_matches(resume) ? std::nullopt : std::optional<guint>(SOUP_STATUS_UNAUTHORIZED);
            }
        }
        // A page opened from the address with the opening secret carries a session's cookie,
        // which every server of this address receives too: the page's files need no more,
        // everything else also the key or the asset path that only the page holds. A session
        // still asleep opens only the page's files, so that its page can learn that it cannot
        // wake it.
        const char* cookies = soup_message_headers_get_one(headers, "Cookie");
        if (path == "/session") {
            const char* code = soup_message_headers_get_one(headers, std::string(kCodeHeader).c_str());
            return code && sessions.code_matches(cookies, code) ? std::nullopt
                                                                : std::optional<guint>(SOUP_STATUS_UNAUTHORIZED);
        }
        std::function<bool(const SessionMarks&)> fits;
        if (path.starts_with("/invoke") || path.starts_with("/ws")) {
            auto key = presented_key(headers, path);
            if (!key) return SOUP_STATUS_UNAUTHORIZED;
            fits = [key](const SessionMarks& s) { return s.key_is(*key); };
        } else if (path.starts_with("/asset/")) {
            std::string_view rest = path.substr(std::string_view("/asset/").size());
            rest = rest.substr(0, rest.find('/'));
            fits = [rest](const SessionMarks& s) { return s.asset_is(rest); };
        } else {
            bool asleep = false;
            if (!sessions.find(cookies, &asleep)) return SOUP_STATUS_UNAUTHORIZED;
            who = Caller::page_files;
            return std::nullopt;
        }
        return sessions.presented(cookies, fits) ? std::nullopt : std::optional<guint>(SOUP_STATUS_UNAUTHORIZED);
    }

    // The session key a call (its header) or a WebSocket (its subprotocol) presents.
    static std::optional<std::string> presented_key(SoupMessageHeaders* headers, std::string_view path) {
        if (path.starts_with("/invoke")) {
            const char* k = soup_message_headers_get_one(headers, std::string(kSessionHeader).c_str());
            return k ? std::optional<std::string>(k) : std::nullopt;
        }
        const char* offered = soup_message_headers_get_one(headers, "Sec-WebSocket-Protocol");
        auto key = offered ? offered_session_key(offered) : std::nullopt;
        return key ? std::optional<std::string>(*key) : std::nullopt;
    }

    // The session of a call or a WebSocket by its key, with the cookie of any awake session.
    std::optional<SessionMarks> keyed_session(SoupServerMessage* msg, std::string_view path) {
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
        auto key = presented_key(headers, path);
        if (!key) return std::nullopt;
        return sessions.presented(soup_message_headers_get_one(headers, "Cookie"),
                                  [&](const SessionMarks& s) { return s.key_is(*key); });
    }

    // The GET of the address to open, which the page handler checks and spends.
    static bool opening(SoupServerMessage* msg, GHashTable* query) {
        return query && g_hash_table_lookup(query, "open") &&
               std::string_view(soup_server_message_get_method(msg)) == "GET";
    }

    static void respond(SoupServerMessage* msg, guint status, const std::string& body) {
        soup_server_message_set_status(msg, status, nullptr);
        soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(), body.size());
    }

    // Answers now; libsoup still reads what the client sends, but keeps none of it,
    // and the connection ends with the answer.
    void refuse(SoupServerMessage* msg, guint status, std::string_view why) {
        connections->refused(msg);
        respond(msg, status, answer_text(std::nullopt, fail(std::string(why))));
        soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
    }

    // Every route's first look at a request, once its headers are in and before any
    // of its body is read. Only an admitted call carries a body: one on any other request,
    // which any local process can send, is refused before a byte of it is kept.
    static void on_headers(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string_view route(path);
        std::string_view method = soup_server_message_get_method(msg);
        bool invoke = route.starts_with("/invoke");
        bool trade = route.starts_with("/session");
        bool page_route = !invoke && !trade && !route.starts_with("/ws");
        if (self->moved) {
            // Only the page's GET (answered with where Zephlin is) and the proof: no call of
            // the bridge by any method reaches a dispatcher, which has nothing for it here.
            if (auto refused = self->moved_refusal(msg)) return self->refuse(msg, *refused, "request refused");
            if (method != "GET" && method != "HEAD") return self->refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET only");
            if (!page_route) {
                return self->refuse(msg, SOUP_STATUS_GONE,
                                    self->moved->to ? "Zephlin moved" : "Zephlin's window has this data folder");
            }
            return;
        }
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
        SoupEncoding encoding = soup_message_headers_get_encoding(headers);
        bool body = encoding == SOUP_ENCODING_CHUNKED ||
                    (encoding == SOUP_ENCODING_CONTENT_LENGTH && soup_message_headers_get_content_length(headers) > 0);
        Caller caller = Caller::page;
        auto refused = self->refusal(msg, query, path, &caller);
        bool admitted = !refused && caller != Caller::page_files;
        // Session cookies set from another port would otherwise come back on every request
        // for as long as they were set to last.
        if (!refused && self->sessions.carries_stray(soup_message_headers_get_one(headers, "Cookie"))) {
            SoupMessageHeaders* answer = soup_server_message_get_response_headers(msg);
            for (const std::string& clear : stray_cookie_clearing(route)) {
                soup_message_headers_append(answer, "Set-Cookie", clear.c_str());
            }
        }
        // The address to open, and the page without a session, which is told how to get in.
        bool told = opening(msg, query) || (method == "GET" && (route == "/" || route == "/index.html"));
        if (refused && !(*refused == SOUP_STATUS_UNAUTHORIZED && page_route && told)) {
            return self->refuse(msg, *refused, "request refused");
        }
        if ((method == "GET" || method == "HEAD") && body) {
            return self->refuse(msg, SOUP_STATUS_BAD_REQUEST, "a GET or HEAD request carries no body");
        }
        if (page_route && method != "GET" && method != "HEAD") {
            return self->refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET only");
        }
        if ((invoke || trade) && method != "POST") {
            return self->refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "POST only");
        }
        if (trade && body) return self->refuse(msg, SOUP_STATUS_BAD_REQUEST, "the code goes in its header");
        // The cookie alone, which other servers of this address receive too, keeps no slot.
        if (admitted) self->connections->admitted(msg);
        if (!body) return;
        if (!admitted) return self->refuse(msg, SOUP_STATUS_UNAUTHORIZED, "request refused");
        if (encoding == SOUP_ENCODING_CONTENT_LENGTH) {
            if (static_cast<uint64_t>(soup_message_headers_get_content_length(headers)) > self->limits.max_message) {
                return self->refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "request too large");
            }
            return;
        }
        // A chunked body says its size only as it goes.
        g_signal_connect(msg, "got-chunk", G_CALLBACK(on_chunk), self);
    }

    static void on_chunk(SoupServerMessage* msg, GBytes*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        SoupMessageBody* body = soup_server_message_get_request_body(msg);
        if (soup_server_message_get_status(msg) != 0 || static_cast<size_t>(body->length) <= self->limits.max_message) {
            return;
        }
        self->refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "request too large");
        soup_message_body_truncate(body);
    }

    // GET of the page's files. The opening secret counts for the address to open only, and is
    // spent there; every other request needs the session cookie (or the token).
    static void on_page(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string_view method = soup_server_message_get_method(msg);
        if (method != "GET" && method != "HEAD") {
            respond(msg, SOUP_STATUS_NOT_FOUND, answer_text(std::nullopt, fail("not found")));
            return;
        }
        if (self->moved) {
            if (auto refused = self->moved_refusal(msg)) return respond(msg, *refused, answer_text(std::nullopt, fail("request refused")));
            return self->answer_moved(msg, path, query);
        }
        Caller caller = Caller::page;
        auto refused = self->refusal(msg, query, path, &caller);
        std::string_view route(path);
        bool told = refused && *refused == SOUP_STATUS_UNAUTHORIZED && method == "GET" &&
                    (route == "/" || route == "/index.html");
        const char* host = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
        if (told && self->reach(host ? host : "") == Reach::earlier) {
            return answer_started_again(msg, self->languages(msg), self->open_file);
        }
        if (opening(msg, query) && (!refused || *refused == SOUP_STATUS_UNAUTHORIZED)) {
            return self->open_page(msg, static_cast<const char*>(g_hash_table_lookup(query, "open")));
        }
        if (told) return answer_no_session(msg, self->languages(msg), self->open_file);
        if (refused) return respond(msg, *refused, answer_text(std::nullopt, fail("request refused")));
        if (route == "/hello") {
            const char* nonce = query ? static_cast<const char*>(g_hash_table_lookup(query, "nonce")) : nullptr;
            std::string_view n = nonce ? nonce : "";
            if (n.size() < 32 || n.size() > 128 || n.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
                return respond(msg, SOUP_STATUS_BAD_REQUEST, answer_text(std::nullopt, fail("a nonce of 32 to 128 hex digits")));
            }
            auto proofs = self->sessions.proofs(n);
            for (const std::string& key : self->set_aside) {
                proofs.emplace_back("set-aside", proof_mac(key, proof_text(n, "set-aside")));
            }
            return answer_proofs(msg, proofs);
        }
        if (route.starts_with("/asset/")) {
            // A page's address names its session's asset path first.
            std::shared_ptr<Queue> queue = self->queue;
            auto on_loop = [queue](std::function<void()> job) { post(queue, std::move(job)); };
            if (caller == Caller::token) return serve_local_file(msg, route, on_loop);
            std::string_view rest = route.substr(std::string_view("/asset/").size());
            size_t slash = rest.find('/');
            std::string file = "/asset" + std::string(slash == std::string_view::npos ? "/" : rest.substr(slash));
            return serve_local_file(msg, file, on_loop);
        }
        serve_page_file(msg, path);
    }

    std::string store_json() const {
        json::Object out(json::Order::insertion);
        std::lock_guard lock(store_mutex);
        for (const auto& [k, v] : store) out.set(k, v);
        return json::to_string(json::Value(std::move(out)));
    }

    // A page's change of one of its settings: a name of the page's storage, and its text or
    // null for none.
    Result<json::Value> set_store(const json::Value& args) {
        const json::Value* name = args.find("name");
        const json::Value* value = args.find("value");
        const std::string* n = name ? name->get_string() : nullptr;
        const std::string* v = value ? value->get_string() : nullptr;
        if (!n || !page_store_name(*n)) return fail(std::string("a setting's name is \"zl.\" and up to 64 letters"));
        if (!value || (!v && !value->is_null())) return fail(std::string("a setting's value is a text or null"));
        if (v && v->size() > kStoreValue) return fail(std::string("a setting's value is at most 8 KiB"));
        std::optional<std::string> before;
        {
            std::lock_guard lock(store_mutex);
            if (v && !store.contains(*n) && store.size() >= kStoreEntries) {
                return fail(std::string("at most 64 settings are kept"));
            }
            if (auto it = store.find(*n); it != store.end()) before = it->second;
            if (v) {
                store[*n] = *v;
            } else {
                store.erase(*n);
            }
        }
        Result<void> kept = on_store ? on_store() : Result<void>();
        if (kept) return json::Value();
        // What the disk did not take is not the page's setting: the next opening, in this run
        // or a later one, lays in the one that is kept.
        {
            std::lock_guard lock(store_mutex);
            if (before) {
                store[*n] = *before;
            } else {
                store.erase(*n);
            }
        }
        return fail(kept.error());
    }

    // The file still holding this spent secret, whose next address could not be written.
    std::optional<std::string> stale_file(std::string_view presented) {
        if (same_secret(presented, sessions.open_secret())) return std::nullopt;
        for (const auto& [path, secret] : filed) {
            if (same_secret(presented, secret)) return path;
        }
        return std::nullopt;
    }

    void answer_moved(SoupServerMessage* msg, std::string_view route, GHashTable* query) {
        if (route != "/hello" && !moved->to) return answer_window_page(msg, languages(msg));
        if (route != "/hello") return answer_moved_page(msg, moved->to, languages(msg), open_file, moved->back);
        const char* nonce = query ? static_cast<const char*>(g_hash_table_lookup(query, "nonce")) : nullptr;
        std::string_view n = nonce ? nonce : "";
        if (n.size() < 32 || n.size() > 128 || n.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
            return respond(msg, SOUP_STATUS_BAD_REQUEST, answer_text(std::nullopt, fail("a nonce of 32 to 128 hex digits")));
        }
        const std::string state =
            moved->to ? (moved->back ? "back-" : "moved-") + std::to_string(moved->to) : std::string("window");
        std::vector<std::pair<std::string, std::string>> proofs;
        for (const std::string& key : moved->keys) proofs.emplace_back(state, proof_mac(key, proof_text(n, state)));
        answer_proofs(msg, proofs);
    }

    void open_page(SoupServerMessage* msg, const char* presented) {
        // The user opened a file that could not be given the next address: no theft, and
        // writing it is tried again.
        if (auto stale = stale_file(presented)) {
            if (on_new_address) on_new_address();
            return answer_unfiled(msg, *stale, !stale_file(presented), unfiled, languages(msg), open_file);
        }
        auto opening = sessions.open(presented);
        if (opening.kind == PageSessions::Opening::Kind::opened && opening.moved) {
            // The same session, its page loaded anew here: the sockets its page still has
            // count for it under its new marks.
            std::string now = SessionMarks::of(opening.session).cookie;
            for (auto& [conn, cookie] : socket_sessions) {
                if (cookie == *opening.moved) cookie = now;
            }
            return answer_opening(msg, opening.session, opening.code, store_json());
        }
        if (opening.kind == PageSessions::Opening::Kind::opened) {
            // A page whose session ended to make room has had the program taken from it long
            // ago: nothing of it is left to save.
            for (const std::string& crowded : opening.crowded) {
                if (handover && (handover->from == crowded || handover->to == crowded)) end_handover();
                tell(crowded, ended_event("crowded", false));
                close_sockets(crowded);
            }
            take_over(opening.replaced, SessionMarks::of(opening.session).cookie);
            if (on_new_address) on_new_address();
            return answer_opening(msg, opening.session, opening.code, store_json());
        }
        if (opening.ended && handover && (handover->from == *opening.ended || handover->to == *opening.ended)) {
            end_handover();
        }
        if (opening.ended) {
            // Whoever holds it now takes nothing more, and loses its sockets once its page has
            // saved what it showed as done (its owner's marks, most likely).
            end_ending();
            bool open = std::ranges::any_of(socket_sessions, [&](const auto& s) { return s.second == *opening.ended; });
            if (open) {
                tell(*opening.ended, ended_event("spent"));
                ending = Ending{*opening.ended, every(limits.handover, [](gpointer data) -> gboolean {
                                    static_cast<Impl*>(data)->end_ending();
                                    return G_SOURCE_REMOVE;
                                })};
            }
        }
        if (opening.kind == PageSessions::Opening::Kind::spent && on_spent) on_spent(opening.ended.has_value());
        answer_spent(msg, opening.ended.has_value(), languages(msg), open_file);
    }

    // The page trades its one-time code for its session's key and asset path, or wakes its
    // session kept from an earlier run, which gets new ones and a new cookie.
    static void on_trade(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
        std::string next;
        if (const char* resume = soup_message_headers_get_one(headers, std::string(kResumeHeader).c_str())) {
            std::string unkept;
            auto woken = self->sessions.resume(resume, &next, &unkept);
            // The secret still wakes the session: the page is told why not now, and tries again.
            if (!unkept.empty()) {
                return respond(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, answer_text(std::nullopt, fail(unkept)));
            }
            if (!woken) return respond(msg, SOUP_STATUS_UNAUTHORIZED, answer_text(std::nullopt, fail("request refused")));
            return answer_session(msg, *woken, next, true);
        }
        const char* code = soup_message_headers_get_one(headers, std::string(kCodeHeader).c_str());
        std::string unkept;
        auto session = code ? self->sessions.trade(soup_message_headers_get_one(headers, "Cookie"), code, &next, &unkept)
                            : std::nullopt;
        if (!session) return respond(msg, SOUP_STATUS_UNAUTHORIZED, answer_text(std::nullopt, fail("request refused")));
        // Without a secret that was kept, the page is told why by its socket too, which tries again.
        answer_session(msg, *session, next, false, unkept);
    }

    static void on_invoke(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string_view full(path);
        std::string name(full.substr(std::min(full.size(), std::string_view("/invoke/").size())));
        SoupMessageBody* body = soup_server_message_get_request_body(msg);
        // The message is held and paused until answered, so its body stays as it is.
        std::string_view text = body && body->data ? std::string_view(body->data, body->length) : "";
        g_object_ref(msg);
        soup_server_message_pause(msg);
        std::shared_ptr<Queue> queue = self->queue;
        std::optional<std::string> page = self->page_of(msg, full);
        self->reader->post([self, queue, msg, name = std::move(name), text, page = std::move(page)] {
            Result<json::Value> args = json::Value(json::Object());
            if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) args = json::parse(text, json::Order::insertion);
            post(queue, [self, queue, msg, name, page, args = std::move(args)]() mutable {
                Gate gate = self->gate(page);
                if (gate == Gate::wait) {
                    self->handover->waiting.push_back([self, queue, msg, name, args = std::move(args)]() mutable {
                        self->invoke_now(queue, msg, name, std::move(args), Gate::go);
                    });
                    return;
                }
                self->invoke_now(queue, msg, name, std::move(args), gate);
            });
        });
    }

    // The session of a request admitted by its key rather than the token: its cookie's mark.
    std::optional<std::string> page_of(SoupServerMessage* msg, std::string_view path) {
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
        const char* presented = soup_message_headers_get_one(headers, kTokenHeader);
        if (presented && same_secret(presented, token)) return std::nullopt;
        auto session = keyed_session(msg, path);
        return session ? std::optional<std::string>(session->cookie) : std::nullopt;
    }

    // Answers a held, paused HTTP call and lets it go.
    static void answer_held(SoupServerMessage* msg, guint status, const std::string& body) {
        respond(msg, status, body);
        soup_server_message_unpause(msg);
        g_object_unref(msg);
    }

    // Answers an HTTP call (held and paused until then): refused, or through the dispatcher.
    void invoke_now(const std::shared_ptr<Queue>& queue, SoupServerMessage* msg, const std::string& name,
                    Result<json::Value> args, Gate gate) {
        if (gate == Gate::refuse) {
            return answer_held(msg, SOUP_STATUS_OK, answer_text(std::nullopt, fail(std::string(kReplaced))));
        }
        if (!args) return answer_held(msg, SOUP_STATUS_BAD_REQUEST, answer_text(std::nullopt, fail(args.error())));
        lib::Resolver resolver([queue, msg](Result<json::Value> outcome) {
            post(queue, [msg, reply = answer_text(std::nullopt, outcome)] { answer_held(msg, SOUP_STATUS_OK, reply); });
        });
        lib::Resolver keep = resolver;
        if (!dispatch(lib::Call{name, std::move(*args), std::move(resolver)})) {
            keep.reject(lib::not_found_text(name));
        }
    }

    static void on_ws_open(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn,
                           gpointer data) {
        auto* self = static_cast<Impl*>(data);
        g_object_ref(conn);
        self->connections->upgraded(msg, conn);
        self->sockets.insert(conn);
        if (auto session = self->keyed_session(msg, "/ws")) {
            self->sessions.socket_opened(session->cookie);
            self->socket_sessions[conn] = session->cookie;
            // First what the page keeps in its memory only, to wake its session after a
            // restart; then, for a page back after another took the program, that it was.
            std::string told;
            std::string unkept;
            std::vector<SoupWebsocketConnection*> twins;
            if (auto secret = self->sessions.arm(session->cookie, &unkept)) {
                told = R"({"event":"session-resume","payload":)" + json::to_string(json::Value(*secret)) + "}";
                // Another socket of the session (a copy of the tab) holds a secret that wakes
                // nothing from now on: its page can say so rather than that it was reloaded.
                for (auto& [other, cookie] : self->socket_sessions) {
                    if (other != conn && cookie == session->cookie) twins.push_back(static_cast<SoupWebsocketConnection*>(g_object_ref(other)));
                }
            } else if (!unkept.empty()) {
                // The secret the page holds, if any, still wakes its session.
                told = R"({"event":"session-resume-unkept","payload":)" + json::to_string(json::Value(unkept)) + "}";
            }
            bool replaced = self->gate(session->cookie) == Gate::refuse;
            g_object_ref(conn);
            post(self->queue, [conn, told = std::move(told), replaced, twins] {
                if (!told.empty()) send(conn, told);
                if (replaced) send(conn, replaced_event(false));
                g_object_unref(conn);
                for (SoupWebsocketConnection* twin : twins) {
                    send(twin, R"({"event":"session-twin","payload":null})");
                    g_object_unref(twin);
                }
            });
        }
        g_signal_connect(conn, "message", G_CALLBACK(on_ws_message), self);
        g_signal_connect(conn, "closed", G_CALLBACK(on_ws_closed), self);
    }

    static void on_ws_closed(SoupWebsocketConnection* conn, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (auto it = self->socket_sessions.find(conn); it != self->socket_sessions.end()) {
            self->sessions.socket_closed(it->second);
            self->socket_sessions.erase(it);
        }
        if (self->sockets.erase(conn)) g_object_unref(conn);
    }

    static void send(SoupWebsocketConnection* conn, const std::string& text) {
        if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
            soup_websocket_connection_send_text(conn, text.c_str());
        }
    }

    static void on_ws_message(SoupWebsocketConnection* conn, gint type, GBytes* message, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        Connections::message_arrived(conn);
        if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
        g_object_ref(conn);
        g_bytes_ref(message);
        std::shared_ptr<Queue> queue = self->queue;
        // Read apart, answered in the order the messages came: one reader, one queue.
        self->reader->post([self, queue, conn, message] {
            gsize size = 0;
            const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
            auto parsed = json::parse(std::string_view(bytes ? bytes : "", size), json::Order::insertion);
            g_bytes_unref(message);
            post(queue, [self, queue, conn, parsed = std::move(parsed)]() mutable {
                self->dispatch_message(queue, conn, std::move(parsed));
                g_object_unref(conn);
            });
        });
    }

    void dispatch_message(const std::shared_ptr<Queue>& queue, SoupWebsocketConnection* conn,
                          Result<json::Value> parsed) {
        const json::Value* id = parsed ? parsed->find("id") : nullptr;
        const json::Value* cmd = parsed ? parsed->find("cmd") : nullptr;
        const std::string* name = cmd ? cmd->get_string() : nullptr;
        std::optional<json::Value> call_id =
            id ? std::optional<json::Value>(*id) : std::optional<json::Value>(json::Value());
        if (!name) {
            // Through the queue like every other answer, so that answers keep their order.
            std::string reply =
                answer_text(call_id, fail(parsed ? std::string("a call needs \"cmd\"") : parsed.error()));
            g_object_ref(conn);
            post(queue, [conn, reply = std::move(reply)] {
                send(conn, reply);
                g_object_unref(conn);
            });
            return;
        }
        auto reply = [&](Result<json::Value> outcome) {
            g_object_ref(conn);
            post(queue, [conn, text = answer_text(call_id, outcome)] {
                send(conn, text);
                g_object_unref(conn);
            });
        };
        std::optional<std::string> page;
        if (auto it = socket_sessions.find(conn); it != socket_sessions.end()) page = it->second;
        bool saving_as_it_ends = false;
        if (page && ending && *page == ending->cookie) {
            if (*name == "session_release") {
                reply(json::Value());
                // After the answer, on the same ordered queue.
                return post(queue, [this, page = *page] {
                    if (ending && ending->cookie == page) end_ending();
                });
            }
            if (*name != "projects_save") return reply(fail(std::string(kEnded)));
            saving_as_it_ends = true;
        }
        if (page && *name == "session_release") {
            // The page that had the program has saved what it had not: the new one goes on.
            if (handover && handover->from == *page) end_handover();
            return reply(json::Value());
        }
        if (page && *name == "session_take_back") {
            // An address that opens this page anew, taking the program back; it works once,
            // like the one in the opening file.
            if (!sessions.is_live(*page)) return reply(fail(std::string(kReplaced)));
            return reply(json::Value(origin() + "/?open=" + sessions.open_secret()));
        }
        if (page && *name == "page_store_set") {
            if (gate(page) != Gate::go) return reply(fail(std::string(kReplaced)));
            const json::Value* given = parsed->find("args");
            return reply(set_store(given ? *given : json::Value()));
        }
        if (page && *name == "session_hop") {
            // An address that opens this very session anew at this run's origin, once: a
            // page back from a restart loads anew there, never at the origin it waited on.
            auto hop = sessions.is_live(*page) ? sessions.hop(*page) : std::nullopt;
            if (!hop) return reply(fail(std::string(kEnded)));
            return reply(json::Value(origin() + "/?open=" + *hop));
        }
        switch (saving_as_it_ends ? Gate::go : gate(page)) {
        case Gate::go:
            break;
        case Gate::refuse:
            return reply(fail(std::string(kReplaced)));
        case Gate::wait:
            g_object_ref(conn);
            handover->waiting.push_back([this, queue, conn, parsed = std::move(parsed)]() mutable {
                dispatch_message(queue, conn, std::move(parsed));
                g_object_unref(conn);
            });
            return;
        }
        const json::Value* given = parsed->find("args");
        json::Value args = given && !given->is_null() ? *given : json::Value(json::Object());
        g_object_ref(conn);
        lib::Resolver resolver([queue, conn, call_id](Result<json::Value> outcome) {
            std::string reply = answer_text(call_id, outcome);
            post(queue, [conn, reply = std::move(reply)] {
                send(conn, reply);
                g_object_unref(conn);
            });
        });
        lib::Resolver keep = resolver;
        if (!dispatch(lib::Call{*name, std::move(args), std::move(resolver)})) {
            keep.reject(lib::not_found_text(*name));
        }
    }
};

Result<std::string> random_token() {
    unsigned char bytes[16];
    if (!sysrandom::fill(bytes, sizeof bytes)) return fail("the system random source failed");
    return hex(bytes, sizeof bytes);
}

LoopbackHost::LoopbackHost(Dispatch dispatch, std::string token, GMainContext* context)
    : impl_(std::make_unique<Impl>()) {
    impl_->dispatch = std::move(dispatch);
    impl_->token = std::move(token);
    impl_->context = context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default());
    impl_->queue->context = impl_->context;
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
}

LoopbackHost::~LoopbackHost() {
    {
        std::lock_guard lock(impl_->queue->mutex);
        impl_->queue->closed = true;
        impl_->queue->jobs.clear();
    }
    impl_->reader.reset();
    if (impl_->handover) Impl::drop(impl_->handover->timer);
    if (impl_->ending) Impl::drop(impl_->ending->timer);
    Impl::drop(impl_->beat_timer);
    for (SoupWebsocketConnection* conn : impl_->sockets) {
        g_signal_handlers_disconnect_by_data(conn, impl_.get());
        g_object_unref(conn);
    }
    if (impl_->server) {
        soup_server_disconnect(impl_->server);
        impl_->connections.reset();
        g_object_unref(impl_->server);
    }
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

Result<void> LoopbackHost::listen(uint16_t port, IfTaken if_taken) { return listen_claimed(port, if_taken, nullptr); }

Result<void> LoopbackHost::listen_claimed(uint16_t port, IfTaken if_taken, PortClaim* claim) {
    if (impl_->token.empty()) impl_->token = TRY(random_token());
    g_main_context_push_thread_default(impl_->context);
    impl_->server = soup_server_new("server-header", "zephlin", nullptr);
    // Each route has the early look at its headers: libsoup asks only the route's own.
    for (const char* route : {static_cast<const char*>(nullptr), "/invoke", "/ws", "/session"}) {
        soup_server_add_early_handler(impl_->server, route, Impl::on_headers, impl_.get(), nullptr);
    }
    soup_server_add_handler(impl_->server, nullptr, Impl::on_page, impl_.get(), nullptr);
    soup_server_add_handler(impl_->server, "/invoke", Impl::on_invoke, impl_.get(), nullptr);
    soup_server_add_handler(impl_->server, "/session", Impl::on_trade, impl_.get(), nullptr);
    // The page offers its session's key as a second subprotocol; the host answers the first.
    static const char* protocols[] = {kPageProtocol, nullptr};
    soup_server_add_websocket_handler(impl_->server, "/ws", nullptr, const_cast<char**>(protocols), Impl::on_ws_open,
                                      impl_.get(), nullptr);
    // Messages go no further than this machine: compressing them (libsoup offers it by
    // default) spends far more time on the main loop and in the page than it saves in
    // bytes; a quiet load's answer is megabytes.
    soup_server_remove_websocket_extension(impl_->server, SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
    g_main_context_pop_thread_default(impl_->context);
    impl_->sessions.set_idle(impl_->limits.session_idle);
    impl_->connections = std::make_unique<Connections>(impl_->server, impl_->context, impl_->limits);
    Impl* impl = impl_.get();
    impl_->connections->on_head_too_large([impl] {
        std::lock_guard lock(impl->language_mutex);
        return head_too_large_answer(impl->language, impl->open_file);
    });
    auto listened = impl_->connections->listen(port, if_taken, claim);
    if (!listened) return fail("loopback host: " + listened.error());
    impl_->port = *listened;
    impl_->name = "zephlin-" + TRY(random_token()) + ".localhost";
    return {};
}

Result<void> LoopbackHost::listen_moved(uint16_t port, uint16_t to, std::vector<std::string> key_marks,
                                       std::vector<std::string> names, bool back, PortClaim* claim) {
    impl_->moved = Impl::Moved{to, std::move(key_marks), back};
    TRY(listen_claimed(port, IfTaken::regardless, claim));
    set_earlier_names(std::move(names));
    return {};
}

Result<void> LoopbackHost::listen_for_window(uint16_t port, std::vector<std::string> key_marks,
                                            std::vector<std::string> names) {
    return listen_moved(port, 0, std::move(key_marks), std::move(names));
}

void LoopbackHost::set_limits(const Limits& limits) {
    impl_->limits = limits;
}

const std::string& LoopbackHost::taken_address() const {
    static const std::string none;
    return impl_->connections ? impl_->connections->taken_address() : none;
}

size_t LoopbackHost::connections() const {
    return impl_->connections ? impl_->connections->open() : 0;
}

size_t LoopbackHost::live_connections() const {
    return impl_->connections ? impl_->connections->live() : 0;
}

uint16_t LoopbackHost::port() const {
    return impl_->port;
}

const std::string& LoopbackHost::token() const {
    return impl_->token;
}

const std::string& LoopbackHost::name() const {
    return impl_->name;
}

std::string LoopbackHost::origin() const {
    return impl_->origin();
}

void LoopbackHost::set_earlier_names(std::vector<std::string> names) {
    std::erase(names, impl_->name);
    impl_->earlier = std::move(names);
}

void LoopbackHost::set_aside_sessions(std::vector<std::string> key_marks) {
    impl_->set_aside = std::move(key_marks);
}

std::string LoopbackHost::open_url() const {
    return impl_->origin() + "/?open=" + impl_->sessions.open_secret();
}

void LoopbackHost::set_open_file(std::string path) {
    impl_->open_file = std::move(path);
}

void LoopbackHost::filed(const std::string& path) {
    impl_->filed[path] = impl_->sessions.open_secret();
    impl_->open_file = path;
    impl_->unfiled.clear();
}

void LoopbackHost::unfiled(std::string why) {
    impl_->unfiled = std::move(why);
}

void LoopbackHost::on_spent_secret(std::function<void(bool ended)> handler) {
    impl_->on_spent = std::move(handler);
}

void LoopbackHost::on_new_address(std::function<void()> handler) {
    impl_->on_new_address = std::move(handler);
}

void LoopbackHost::set_language(std::string locale) {
    std::lock_guard lock(impl_->language_mutex);
    impl_->language = std::move(locale);
}

std::string LoopbackHost::language() const {
    std::lock_guard lock(impl_->language_mutex);
    return impl_->language;
}

void LoopbackHost::set_page_store(std::map<std::string, std::string> store) {
    std::erase_if(store, [](const auto& e) { return !page_store_name(e.first) || e.second.size() > kStoreValue; });
    while (store.size() > kStoreEntries) store.erase(std::prev(store.end()));
    std::lock_guard lock(impl_->store_mutex);
    impl_->store = std::move(store);
}

std::map<std::string, std::string> LoopbackHost::page_store() const {
    std::lock_guard lock(impl_->store_mutex);
    return impl_->store;
}

void LoopbackHost::on_page_store(std::function<Result<void>()> handler) {
    impl_->on_store = std::move(handler);
}

PageSessions& LoopbackHost::page_sessions() {
    return impl_->sessions;
}

void LoopbackHost::emit(std::string_view name, std::string payload_json) {
    std::string text = "{\"event\":" + json::to_string(json::Value(name)) + ",\"payload\":" + payload_json + "}";
    Impl* impl = impl_.get();
    post(impl_->queue, [impl, text = std::move(text)] {
        for (SoupWebsocketConnection* conn : impl->sockets) {
            // A page that another has taken the program from shows no more of it.
            auto page = impl->socket_sessions.find(conn);
            if (page != impl->socket_sessions.end() && impl->gate(page->second) == Impl::Gate::refuse) continue;
            Impl::send(conn, text);
        }
    });
}

int LoopbackHost::run() {
    g_main_context_push_thread_default(impl_->context);
    // What is kept notes now and then that a page's WebSocket is still open, so that after an
    // end without a word its session is taken back only within its time.
    impl_->beat_timer = impl_->every(impl_->limits.keep_beat, [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->sessions.beat();
        return G_SOURCE_CONTINUE;
    });
    g_main_loop_run(impl_->loop);
    Impl::drop(impl_->beat_timer);
    // Every page's WebSocket ends with the program.
    impl_->sessions.beat();
    g_main_context_pop_thread_default(impl_->context);
    return impl_->exit_code;
}

void LoopbackHost::let_go() {
    if (impl_->connections) impl_->connections->close_all();
}

void LoopbackHost::quit(int code) {
    Impl* impl = impl_.get();
    post(impl_->queue, [impl, code] {
        impl->exit_code = code;
        g_main_loop_quit(impl->loop);
    });
}

}  // namespace host
