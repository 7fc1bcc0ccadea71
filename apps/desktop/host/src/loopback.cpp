#include "loopback.h"

#include <libsoup/soup.h>
#include <sys/random.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "json/json.h"
#include "page_server.h"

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

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string answer_text(const std::optional<json::Value>& id, const Result<json::Value>& outcome) {
    json::Object out(json::Order::insertion);
    if (id) out.set("id", *id);
    if (outcome) {
        out.set("ok", *outcome);
    } else {
        out.set("error", outcome.error());
    }
    return json::to_string(json::Value(std::move(out)));
}

}  // namespace

struct LoopbackHost::Impl {
    Dispatch dispatch;
    std::string token;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    SoupServer* server = nullptr;
    uint16_t port = 0;
    int exit_code = 0;
    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    std::set<SoupWebsocketConnection*> sockets;  // touched on the context's thread only
    PageSessions sessions;

    // A reason to refuse the request, or nothing when it may go on.
    std::optional<guint> refusal(SoupServerMessage* msg, GHashTable* query) const {
        SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
        std::string p = std::to_string(port);
        const char* host = soup_message_headers_get_one(headers, "Host");
        // A page of another site reaching us through a name it controls fails here.
        if (!host || (std::string_view(host) != "127.0.0.1:" + p && std::string_view(host) != "localhost:" + p)) {
            return SOUP_STATUS_FORBIDDEN;
        }
        const char* origin = soup_message_headers_get_one(headers, "Origin");
        if (origin && std::string_view(origin) != "http://127.0.0.1:" + p &&
            std::string_view(origin) != "http://localhost:" + p) {
            return SOUP_STATUS_FORBIDDEN;
        }
        const char* presented = soup_message_headers_get_one(headers, kTokenHeader);
        if (!presented && query) presented = static_cast<const char*>(g_hash_table_lookup(query, "token"));
        if (presented && same_secret(presented, token)) return std::nullopt;
        // A page opened from the address with the opening secret carries its session cookie.
        if (sessions.admits(soup_message_headers_get_one(headers, "Cookie"))) return std::nullopt;
        return SOUP_STATUS_UNAUTHORIZED;
    }

    static void respond(SoupServerMessage* msg, guint status, const std::string& body) {
        soup_server_message_set_status(msg, status, nullptr);
        soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(), body.size());
    }

    static void on_invoke(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (auto refused = self->refusal(msg, query)) {
            respond(msg, *refused, answer_text(std::nullopt, fail("request refused")));
            return;
        }
        if (std::string_view(soup_server_message_get_method(msg)) != "POST") {
            respond(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, answer_text(std::nullopt, fail("POST only")));
            return;
        }
        std::string_view full(path);
        std::string name(full.substr(std::min(full.size(), std::string_view("/invoke/").size())));
        SoupMessageBody* body = soup_server_message_get_request_body(msg);
        std::string_view text = body && body->data ? std::string_view(body->data, body->length) : "";
        json::Value args = json::Value(json::Object());
        if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
            auto parsed = json::parse(text, json::Order::insertion);
            if (!parsed) {
                respond(msg, SOUP_STATUS_BAD_REQUEST, answer_text(std::nullopt, fail(parsed.error())));
                return;
            }
            args = std::move(*parsed);
        }
        g_object_ref(msg);
        soup_server_message_pause(msg);
        std::shared_ptr<Queue> queue = self->queue;
        lib::Resolver resolver([queue, msg](Result<json::Value> outcome) {
            std::string reply = answer_text(std::nullopt, outcome);
            post(queue, [msg, reply = std::move(reply)] {
                respond(msg, SOUP_STATUS_OK, reply);
                soup_server_message_unpause(msg);
                g_object_unref(msg);
            });
        });
        lib::Resolver keep = resolver;
        if (!self->dispatch(lib::Call{name, std::move(args), std::move(resolver)})) {
            keep.reject(lib::not_found_text(name));
        }
    }

    // GET of the page's files. The opening secret is checked for the address to open only,
    // and is spent there; every other request needs the session cookie (or the token).
    static void on_page(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string_view method = soup_server_message_get_method(msg);
        if (method != "GET" && method != "HEAD") {
            soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
            return;
        }
        const char* open = query ? static_cast<const char*>(g_hash_table_lookup(query, "open")) : nullptr;
        auto refused = self->refusal(msg, nullptr);
        if (open && (!refused || *refused == SOUP_STATUS_UNAUTHORIZED)) {
            if (auto cookie = self->sessions.open(open)) return redirect_with_session(msg, *cookie);
            refused = SOUP_STATUS_UNAUTHORIZED;
        }
        if (refused) {
            static constexpr std::string_view text = "Open the address that zephlin --loopback gave.\n";
            soup_server_message_set_status(msg, *refused, nullptr);
            soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, text.data(), text.size());
            return;
        }
        serve_page_file(msg, path);
    }

    static void on_ws_check(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (auto refused = self->refusal(msg, query)) soup_server_message_set_status(msg, *refused, nullptr);
    }

    static void on_ws_open(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* conn, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        g_object_ref(conn);
        // A project list or a taste file travels in one message: well past the default limit.
        soup_websocket_connection_set_max_incoming_payload_size(conn, 256u << 20);
        self->sockets.insert(conn);
        g_signal_connect(conn, "message", G_CALLBACK(on_ws_message), self);
        g_signal_connect(conn, "closed", G_CALLBACK(on_ws_closed), self);
    }

    static void on_ws_closed(SoupWebsocketConnection* conn, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->sockets.erase(conn)) g_object_unref(conn);
    }

    static void send(SoupWebsocketConnection* conn, const std::string& text) {
        if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
            soup_websocket_connection_send_text(conn, text.c_str());
        }
    }

    static void on_ws_message(SoupWebsocketConnection* conn, gint type, GBytes* message, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
        gsize size = 0;
        const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
        auto parsed = json::parse(std::string_view(bytes ? bytes : "", size), json::Order::insertion);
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
            post(self->queue, [conn, reply = std::move(reply)] {
                send(conn, reply);
                g_object_unref(conn);
            });
            return;
        }
        const json::Value* given = parsed->find("args");
        json::Value args = given && !given->is_null() ? *given : json::Value(json::Object());
        g_object_ref(conn);
        std::shared_ptr<Queue> queue = self->queue;
        lib::Resolver resolver([queue, conn, call_id](Result<json::Value> outcome) {
            std::string reply = answer_text(call_id, outcome);
            post(queue, [conn, reply = std::move(reply)] {
                send(conn, reply);
                g_object_unref(conn);
            });
        });
        lib::Resolver keep = resolver;
        if (!self->dispatch(lib::Call{*name, std::move(args), std::move(resolver)})) {
            keep.reject(lib::not_found_text(*name));
        }
    }
};

Result<std::string> random_token() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("the system random source failed");
        }
        got += static_cast<size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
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
    for (SoupWebsocketConnection* conn : impl_->sockets) {
        g_signal_handlers_disconnect_by_data(conn, impl_.get());
        g_object_unref(conn);
    }
    if (impl_->server) {
        soup_server_disconnect(impl_->server);
        g_object_unref(impl_->server);
    }
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

Result<void> LoopbackHost::listen(uint16_t port) {
    if (impl_->token.empty()) impl_->token = TRY(random_token());
    g_main_context_push_thread_default(impl_->context);
    impl_->server = soup_server_new("server-header", "zephlin", nullptr);
    soup_server_add_handler(impl_->server, nullptr, Impl::on_page, impl_.get(), nullptr);
    soup_server_add_handler(impl_->server, "/invoke", Impl::on_invoke, impl_.get(), nullptr);
    soup_server_add_handler(impl_->server, "/ws", Impl::on_ws_check, impl_.get(), nullptr);
    soup_server_add_websocket_handler(impl_->server, "/ws", nullptr, nullptr, Impl::on_ws_open, impl_.get(), nullptr);
    GError* error = nullptr;
    gboolean ok = soup_server_listen_local(impl_->server, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error);
    g_main_context_pop_thread_default(impl_->context);
    if (!ok) {
        std::string text = error ? error->message : "cannot listen";
        if (error) g_error_free(error);
        return fail("loopback host: " + text);
    }
    GSList* uris = soup_server_get_uris(impl_->server);
    if (uris) impl_->port = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return {};
}

uint16_t LoopbackHost::port() const {
    return impl_->port;
}

const std::string& LoopbackHost::token() const {
    return impl_->token;
}

std::string LoopbackHost::open_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?open=" + impl_->sessions.open_secret();
}

void LoopbackHost::emit(std::string_view name, std::string payload_json) {
    std::string text = "{\"event\":" + json::to_string(json::Value(name)) + ",\"payload\":" + payload_json + "}";
    Impl* impl = impl_.get();
    post(impl_->queue, [impl, text = std::move(text)] {
        for (SoupWebsocketConnection* conn : impl->sockets) Impl::send(conn, text);
    });
}

int LoopbackHost::run() {
    g_main_context_push_thread_default(impl_->context);
    g_main_loop_run(impl_->loop);
    g_main_context_pop_thread_default(impl_->context);
    return impl_->exit_code;
}

void LoopbackHost::quit(int code) {
    Impl* impl = impl_.get();
    post(impl_->queue, [impl, code] {
        impl->exit_code = code;
        g_main_loop_quit(impl->loop);
    });
}

}  // namespace host
