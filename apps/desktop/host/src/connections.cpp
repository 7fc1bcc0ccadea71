#include "connections.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// An input stream that passes a connection's bytes through and, once metering is on,
// fails the read that takes the bytes since the last reset past a limit. libsoup caps
// single WebSocket frames only, and assembles continuation frames without bound;
// every byte of a message crosses this stream, so metering the raw bytes between two
// delivered messages caps the assembled message whatever its framing.
struct ZlMeteredInput {
    GInputStream parent;
    GInputStream* base;  // the socket's input
    GIOStream* owner;    // the socket connection: closing the stream closes the socket
    guint64 count;
    guint64 limit;
    gboolean metering;
    // Once, when the stream is closed, on `context`'s thread whichever thread closes it; read
    // and cleared atomically, since a stream may be closed on any thread.
    void (*closed)(gpointer);
    gpointer closed_data;
    GMainContext* context;  // the host's
    // Every read's bytes, before they are handed on; FALSE fails the read.
    gboolean (*charge)(gpointer, gsize);
    // A read that found the end of the stream or failed: the peer has closed its side or reset
    // the connection. TRUE: the host ends the connection itself, and the read waits for that
    // instead of telling libsoup.
    gboolean (*ended)(gpointer);
    // Answered outside libsoup: what comes is read and thrown away until the client ends, so
    // that closing with bytes unread does not reset the connection before it reads the answer.
    gboolean draining;
};
struct ZlMeteredInputClass {
    GInputStreamClass parent_class;
};

static void zl_metered_input_pollable_init(GPollableInputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(ZlMeteredInput, zl_metered_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, zl_metered_input_pollable_init))

#define ZL_METERED_INPUT(o) (G_TYPE_CHECK_INSTANCE_CAST((o), zl_metered_input_get_type(), ZlMeteredInput))

// `failed`: the base stream's error for the read, handed on unless the read is held.
static gssize metered(ZlMeteredInput* self, gssize n, GError* failed, GError** error) {
    bool gone = n == 0 || (n < 0 && !g_error_matches(failed, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK));
    if (gone && self->ended && self->ended(self->closed_data)) {
        g_clear_error(&failed);
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "ending");
        return -1;
    }
    if (failed) g_propagate_error(error, failed);
    if (n > 0 && self->charge && !self->charge(self->closed_data, static_cast<gsize>(n))) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "too much from a stranger");
        return -1;
    }
    if (n <= 0 || !self->metering) return n;
    self->count += static_cast<guint64>(n);
    if (self->count > self->limit) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "message too large");
        return -1;
    }
    return n;
}

// Reads and drops what the client still sends; fails once it has ended or the socket was cut.
static gssize drained(ZlMeteredInput* self, gboolean blocking, GCancellable* cancellable, GError** error) {
    char sink[16384];
    for (;;) {
        GError* failed = nullptr;
        gssize n = blocking ? g_input_stream_read(self->base, sink, sizeof sink, cancellable, &failed)
                            : g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base), sink,
                                                                       sizeof sink, nullptr, &failed);
        if (n > 0) continue;
        if (n < 0 && g_error_matches(failed, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            g_propagate_error(error, failed);
            return -1;
        }
        g_clear_error(&failed);
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "answered: request head too large");
        return -1;
    }
}

static gssize zl_metered_input_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                    GError** error) {
    auto* self = ZL_METERED_INPUT(stream);
    if (self->draining) return drained(self, TRUE, cancellable, error);
    GError* failed = nullptr;
    gssize n = g_input_stream_read(self->base, buffer, count, cancellable, &failed);
    return metered(self, n, failed, error);
}

static gboolean zl_metered_input_tell_closed(gpointer data) {
    auto* self = ZL_METERED_INPUT(data);
    if (auto closed = __atomic_exchange_n(&self->closed, nullptr, __ATOMIC_ACQ_REL)) closed(self->closed_data);
    return G_SOURCE_REMOVE;
}

// The host's records of its connections live on its context alone: a close there (or while
// nobody runs the context) is told at once, one on another thread is handed to the context.
// A second close tells nothing.
static gboolean zl_metered_input_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
    auto* self = ZL_METERED_INPUT(stream);
    if (__atomic_load_n(&self->closed, __ATOMIC_ACQUIRE)) {
        if (g_main_context_acquire(self->context)) {
            zl_metered_input_tell_closed(self);
            g_main_context_release(self->context);
        } else {
            g_main_context_invoke_full(self->context, G_PRIORITY_DEFAULT, zl_metered_input_tell_closed,
                                       g_object_ref(self), g_object_unref);
        }
    }
    return g_io_stream_close(self->owner, cancellable, error);
}

// Closing takes no time (the socket is closed, not drained), so it is done where it is asked
// for instead of on a worker thread, as streams close by default: libsoup closes a WebSocket's
// stream that way, and the host's records would then be touched off its context.
static void zl_metered_input_close_async(GInputStream* stream, int, GCancellable* cancellable,
                                         GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(stream, cancellable, callback, data);
    GError* error = nullptr;
    if (zl_metered_input_close(stream, cancellable, &error)) {
        g_task_return_boolean(task, TRUE);
    } else {
        g_task_return_error(task, error);
    }
    g_object_unref(task);
}

static gboolean zl_metered_input_close_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
}

static void zl_metered_input_finalize(GObject* object) {
    auto* self = ZL_METERED_INPUT(object);
    g_clear_object(&self->base);
    g_clear_object(&self->owner);
    G_OBJECT_CLASS(zl_metered_input_parent_class)->finalize(object);
}

static void zl_metered_input_class_init(ZlMeteredInputClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = zl_metered_input_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = zl_metered_input_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = zl_metered_input_close;
    G_INPUT_STREAM_CLASS(klass)->close_async = zl_metered_input_close_async;
    G_INPUT_STREAM_CLASS(klass)->close_finish = zl_metered_input_close_finish;
}

static void zl_metered_input_init(ZlMeteredInput*) {}

static gboolean zl_metered_input_can_poll(GPollableInputStream*) { return TRUE; }

static gboolean zl_metered_input_is_readable(GPollableInputStream* stream) {
    return g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(ZL_METERED_INPUT(stream)->base));
}

static GSource* zl_metered_input_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
    auto* self = ZL_METERED_INPUT(stream);
    GSource* inner = g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(self->base), nullptr);
    GSource* source = g_pollable_source_new_full(self, inner, cancellable);
    g_source_unref(inner);
    return source;
}

static gssize zl_metered_input_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                                                GError** error) {
    auto* self = ZL_METERED_INPUT(stream);
    if (self->draining) return drained(self, FALSE, nullptr, error);
    GError* failed = nullptr;
    gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base), buffer, count, nullptr,
                                                        &failed);
    return metered(self, n, failed, error);
}

static void zl_metered_input_pollable_init(GPollableInputStreamInterface* iface) {
    iface->can_poll = zl_metered_input_can_poll;
    iface->is_readable = zl_metered_input_is_readable;
    iface->create_source = zl_metered_input_create_source;
    iface->read_nonblocking = zl_metered_input_read_nonblocking;
}

namespace host {

namespace {

constexpr const char* kMeterKey = "zl-metered-input";
// Frame headers, masks and one read of the next message ride on top of the payload.
constexpr guint64 kFramingSlack = 64u << 10;
// How soon accepting is tried again after it failed (out of descriptors, mostly).
constexpr guint kAcceptRetryMs = 100;
// How long a refused request may go on sending what nobody keeps.
constexpr std::chrono::milliseconds kRefusedGrace{2000};

guint whole_seconds(std::chrono::milliseconds d) {
    auto s = (d.count() + 999) / 1000;
    return static_cast<guint>(s < 1 ? 1 : s);
}

}  // namespace

struct Connection {
    Connections::Impl* owner = nullptr;
    GSocket* socket = nullptr;          // held by `input`'s socket connection
    GSocketAddress* remote = nullptr;   // owned; libsoup's messages carry this very object
    ZlMeteredInput* input = nullptr;    // owned
    GSource* deadline = nullptr;
    bool websocket = false;
    bool admitted = false;  // has made a request with the token or a session
    bool cut = false;       // shut down; gone once libsoup lets it go
    bool in_request = false;  // bytes of a request have come since the last one ended
    GSource* ending = nullptr;  // closes a connection whose peer has gone
    // Its last answered request while it waits for the next one: libsoup's only handle on a
    // kept-alive connection that has not begun another request.
    SoupServerMessage* last = nullptr;
    bool head = false;      // its current request's head has been read whole
    uint64_t order = 0;     // when it was accepted, among the others
    size_t held = 0;        // read of its current request while a stranger
};

struct Connections::Impl {
    SoupServer* server = nullptr;
    GMainContext* context = nullptr;
    Limits limits;
    GSocket* listener = nullptr;
    // The same port on ::1, where a browser asks first for a name under "localhost": whoever
    // listened there instead would answer the page's address.
    GSocket* listener6 = nullptr;
    GSource* accepting = nullptr;
    GSource* accepting6 = nullptr;
    GSource* retry = nullptr;
    GSocket* stub = nullptr;  // see listen()
    std::string taken_address;  // see taken_address()
    int stub_peer = -1;
    std::unordered_map<GSocketAddress*, Connection*> by_remote;
    std::vector<gulong> handlers;
    std::function<std::string()> too_large;
    uint64_t accepted = 0;
    size_t strangers_held = 0;  // the sum of the strangers' `held`
    // Streams handed to libsoup that it has not let go of yet, counted wherever they go; shared
    // with the streams, which may outlive this.
    std::shared_ptr<std::atomic<size_t>> live = std::make_shared<std::atomic<size_t>>(0);

    static void stream_gone(gpointer data, GObject*) {
        auto* live = static_cast<std::shared_ptr<std::atomic<size_t>>*>(data);
        --**live;
        delete live;
    }

    static void stream_closed(gpointer data) {
        auto* c = static_cast<Connection*>(data);
        c->owner->forget(c);
    }

    void forget(Connection* c) {
        disarm(c);
        release(c);
        if (c->ending) {
            g_source_destroy(c->ending);
            g_source_unref(c->ending);
        }
        __atomic_store_n(&c->input->closed, nullptr, __ATOMIC_RELEASE);
        c->input->charge = nullptr;
        c->input->ended = nullptr;
        by_remote.erase(c->remote);
        g_clear_object(&c->last);
        g_clear_object(&c->remote);
        g_clear_object(&c->input);
        delete c;
    }

    void disarm(Connection* c) {
        if (!c->deadline) return;
        g_source_destroy(c->deadline);
        g_source_unref(c->deadline);
        c->deadline = nullptr;
    }

    // libsoup sees the end of the stream and lets the connection go.
    void cut(Connection* c) {
        c->cut = true;
        release(c);
        if (c->socket) g_socket_shutdown(c->socket, TRUE, TRUE, nullptr);
    }

    void release(Connection* c) {
        strangers_held -= c->held;
        c->held = 0;
    }

    static gboolean charge(gpointer data, gsize n) {
        auto* c = static_cast<Connection*>(data);
        c->in_request = true;
        return c->owner->take(c, n);
    }

    // libsoup reads the end of a connection whose peer closed it between requests, and then
    // neither closes it nor lets it go: its descriptor, its slot and libsoup's objects for it
    // would stay taken for good, so that every connection a page ever opened counted against
    // the cap and kept its memory. Such an end is kept from libsoup, and the connection taken
    // back from it through its last request and closed, whole, once the read is over; one cut
    // by the host before it began a request is closed too. A peer that closes its side after
    // a whole request still gets its answer.
    static gboolean ended(gpointer data) {
        auto* c = static_cast<Connection*>(data);
        if ((c->in_request && !c->cut) || c->websocket) return FALSE;
        if (!c->ending) {
            c->ending = g_idle_source_new();
            g_source_set_priority(c->ending, G_PRIORITY_DEFAULT);
            g_source_set_callback(
                c->ending,
                [](gpointer data) -> gboolean {
                    auto* c = static_cast<Connection*>(data);
                    g_source_unref(c->ending);
                    c->ending = nullptr;
                    c->owner->end(c);
                    return G_SOURCE_REMOVE;
                },
                c, nullptr);
            g_source_attach(c->ending, c->owner->context);
        }
        return c->last != nullptr;
    }

    void end(Connection* c) {
        if (SoupServerMessage* last = std::exchange(c->last, nullptr)) {
            GSocketAddress* remote = G_SOCKET_ADDRESS(g_object_ref(c->remote));
            GIOStream* stream = soup_server_message_steal_connection(last);
            g_object_unref(last);
            // Closing it closes this connection's stream, whose record goes with it.
            if (stream) {
                g_io_stream_close(stream, nullptr, nullptr);
                g_object_unref(stream);
            }
            auto it = by_remote.find(remote);
            g_object_unref(remote);
            if (it == by_remote.end()) return;
            c = it->second;
        }
        g_socket_close(c->socket, nullptr);
        forget(c);
    }

    // What a connection's last request read and answered is let go while it is kept.
    void keep_last(Connection* c, SoupServerMessage* msg) {
        soup_message_body_truncate(soup_server_message_get_request_body(msg));
        soup_message_body_truncate(soup_server_message_get_response_body(msg));
        g_set_object(&c->last, msg);
    }

    // A stranger's request is read only so far, and all strangers' together too: past that,
    // a newcomer's bytes push out the oldest stranger that holds some, as a newcomer's
    // connection does. Bytes of admitted connections are not counted.
    bool take(Connection* c, size_t n) {
        if (c->admitted || c->websocket || c->cut) return true;
        c->held += n;
        strangers_held += n;
        if (c->held > limits.stranger_request) {
            release(c);
            if (c->head || !too_large) return false;
            answer_too_large(c);
            return true;
        }
        while (strangers_held > limits.stranger_bytes) {
            Connection* oldest = nullptr;
            for (auto& [remote, other] : by_remote) {
                if (other != c && other->held > 0 && (!oldest || other->order < oldest->order)) oldest = other;
            }
            if (!oldest) {
                release(c);
                return false;
            }
            disarm(oldest);
            cut(oldest);
        }
        return true;
    }

    // A head past what is read of a stranger's is, from a browser, most likely cookies that
    // another page set for every port of 127.0.0.1: the user is told what to do, not cut off.
    void answer_too_large(Connection* c) {
        std::string answer = too_large();
        if (c->socket) {
            g_socket_send_with_blocking(c->socket, answer.data(), answer.size(), FALSE, nullptr, nullptr);
            g_socket_shutdown(c->socket, FALSE, TRUE, nullptr);
        }
        c->input->draining = TRUE;
        c->cut = true;
        arm(c, std::min(limits.request_deadline, kRefusedGrace));
    }

    // How long the next request may take to arrive whole.
    std::chrono::milliseconds patience(const Connection* c) const {
        return c->admitted ? limits.request_deadline : std::min(limits.request_deadline, limits.first_request_deadline);
    }

    // A connection that has not delivered a whole request in time is cut.
    void arm(Connection* c, std::chrono::milliseconds within) {
        disarm(c);
        if (c->websocket) return;
        c->deadline = g_timeout_source_new(static_cast<guint>(within.count()));
        g_source_set_callback(
            c->deadline,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Connection*>(data);
                c->owner->cut(c);
                g_source_unref(c->deadline);
                c->deadline = nullptr;
                return G_SOURCE_REMOVE;
            },
            c, nullptr);
        g_source_attach(c->deadline, context);
    }

    size_t stranger_cap() const { return std::max<size_t>(1, std::min(limits.max_strangers, limits.max_connections)); }

    // Room for one more connection: true when there is, or when a stranger made way.
    bool make_room() {
        size_t open = 0, strangers = 0;
        Connection* oldest = nullptr;
        for (auto& [remote, c] : by_remote) {
            if (c->cut) continue;
            ++open;
            if (c->admitted || c->websocket) continue;
            ++strangers;
            if (!oldest || c->order < oldest->order) oldest = c;
        }
        if (strangers < stranger_cap() && open < limits.max_connections) return true;
        if (!oldest) return false;
        disarm(oldest);
        cut(oldest);
        return true;
    }

    Connection* find(SoupServerMessage* msg) {
        auto it = by_remote.find(soup_server_message_get_remote_address(msg));
        return it == by_remote.end() ? nullptr : it->second;
    }

    void adopt(GSocket* socket) {
        if (!make_room()) {
            g_socket_close(socket, nullptr);
            g_object_unref(socket);
            return;
        }
        g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
        g_socket_set_timeout(socket, whole_seconds(limits.stall));
        GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
        GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
        if (!local || !remote) {
            if (local) g_object_unref(local);
            if (remote) g_object_unref(remote);
            g_socket_close(socket, nullptr);
            g_object_unref(socket);
            return;
        }
        GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
        auto* input = ZL_METERED_INPUT(g_object_new(zl_metered_input_get_type(), nullptr));
        input->base = G_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(G_IO_STREAM(connection))));
        input->owner = G_IO_STREAM(connection);  // takes the reference
        input->limit = limits.max_message + kFramingSlack;
        GIOStream* stream =
            g_simple_io_stream_new(G_INPUT_STREAM(input), g_io_stream_get_output_stream(G_IO_STREAM(connection)));

        auto* c = new Connection;
        c->owner = this;
        c->socket = socket;
        c->remote = remote;
        c->input = input;
        c->order = ++accepted;
        by_remote[remote] = c;
        input->closed = stream_closed;
        input->closed_data = c;
        input->context = context;
        input->charge = charge;
        input->ended = ended;
        arm(c, patience(c));
        g_object_unref(socket);  // the connection holds it from here

        ++*live;
        g_object_weak_ref(G_OBJECT(stream), stream_gone, new std::shared_ptr<std::atomic<size_t>>(live));
        GError* error = nullptr;
        if (!soup_server_accept_iostream(server, stream, local, remote, &error)) {
            g_clear_error(&error);
            g_io_stream_close(stream, nullptr, nullptr);
        }
        g_object_unref(stream);
        g_object_unref(local);
    }

    static gboolean incoming(GSocket* listening, GIOCondition, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A bounded batch, so that a flood of connections does not starve the requests; well
        // below the strangers' cap, so that a newcomer's request is read before enough
        // others arrive to push it out.
        size_t batch = std::clamp<size_t>(self->stranger_cap() / 4, 1, 64);
        for (size_t i = 0; i < batch; ++i) {
            GError* error = nullptr;
            GSocket* socket = g_socket_accept(listening, nullptr, &error);
            if (socket) {
                self->adopt(socket);
                continue;
            }
            bool again = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            g_error_free(error);
            if (again) return G_SOURCE_CONTINUE;
            // Out of descriptors, most likely: the connection stays queued in the kernel
            // and the socket stays readable, so wait a little instead of spinning.
            self->pause();
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    void pause() {
        for (GSource** source : {&accepting, &accepting6}) {
            if (!*source) continue;
            g_source_destroy(*source);
            g_source_unref(*source);
            *source = nullptr;
        }
        if (retry) return;
        retry = g_timeout_source_new(kAcceptRetryMs);
        g_source_set_callback(
            retry,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                g_source_unref(self->retry);
                self->retry = nullptr;
                self->resume();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(retry, context);
    }

    void resume() {
        for (auto [socket, source] : {std::pair{listener, &accepting}, std::pair{listener6, &accepting6}}) {
            if (!socket) continue;
            *source = g_socket_create_source(socket, G_IO_IN, nullptr);
            g_source_set_callback(*source, G_SOURCE_FUNC(+incoming), this, nullptr);
            g_source_attach(*source, context);
        }
    }

    static void request_started(SoupServer*, SoupServerMessage* msg, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        Connection* c = self->find(msg);
        if (!c) return;
        c->head = false;
        g_clear_object(&c->last);
        g_signal_connect(msg, "got-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer d) {
                             if (Connection* got = static_cast<Impl*>(d)->find(m)) got->head = true;
                         }),
                         self);
    }

    static void request_read(SoupServer*, SoupServerMessage* msg, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (Connection* c = self->find(msg)) self->disarm(c);
    }

    static void request_done(SoupServer*, SoupServerMessage* msg, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        Connection* c = self->find(msg);
        if (!c) return;
        // The request and what was read of it are let go.
        c->in_request = false;
        self->release(c);
        self->keep_last(c, msg);
        self->arm(c, self->patience(c));
    }
};

Connections::Connections(SoupServer* server, GMainContext* context, Limits limits) : impl_(std::make_unique<Impl>()) {
    impl_->server = server;
    impl_->context = context;
    impl_->limits = limits;
    impl_->handlers.push_back(
        g_signal_connect(server, "request-started", G_CALLBACK(Impl::request_started), impl_.get()));
    impl_->handlers.push_back(g_signal_connect(server, "request-read", G_CALLBACK(Impl::request_read), impl_.get()));
    impl_->handlers.push_back(
        g_signal_connect(server, "request-finished", G_CALLBACK(Impl::request_done), impl_.get()));
    impl_->handlers.push_back(g_signal_connect(server, "request-aborted", G_CALLBACK(Impl::request_done), impl_.get()));
}

Connections::~Connections() {
    for (gulong id : impl_->handlers) g_signal_handler_disconnect(impl_->server, id);
    while (!impl_->by_remote.empty()) impl_->forget(impl_->by_remote.begin()->second);
    for (GSource* source : {impl_->accepting, impl_->accepting6}) {
        if (!source) continue;
        g_source_destroy(source);
        g_source_unref(source);
    }
    if (impl_->retry) {
        g_source_destroy(impl_->retry);
        g_source_unref(impl_->retry);
    }
    for (GSocket* listener : {impl_->listener, impl_->listener6}) {
        if (!listener) continue;
        g_socket_close(listener, nullptr);
        g_object_unref(listener);
    }
    if (impl_->stub) g_object_unref(impl_->stub);
    if (impl_->stub_peer >= 0) close(impl_->stub_peer);
}

Result<uint16_t> Connections::listen(uint16_t port, IfTaken if_taken, PortClaim* claim) {
    GError* error = nullptr;
    auto failed = [&](const std::string& what) {
        std::string text = what + ": " + (error ? error->message : "failed");
        g_clear_error(&error);
        return fail(text);
    };
    enum class Opened { listening, taken, held, failed };
    // A listener at the port; `what` names the step that failed.
    std::string what;
    // A socket of the family bound at the port on its loopback address: the claim's when it
    // holds one there. Once bound, a later copy of this user's may bind beside it (see
    // PortClaim), which it could not have done before: a copy of this user's listening there
    // already keeps it from the port.
    auto bound_socket = [&](GSocketFamily family, uint16_t at, GError** fault) -> GSocket* {
        const int af = family == G_SOCKET_FAMILY_IPV6 ? AF_INET6 : AF_INET;
        if (int fd = claim && at == claim->port() ? claim->take(af) : -1; fd >= 0) {
            GSocket* claimed = g_socket_new_from_fd(fd, fault);
            if (!claimed) close(fd);
            if (claimed) g_socket_set_blocking(claimed, FALSE);
            return claimed;
        }
        GSocket* socket = g_socket_new(family, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, fault);
        if (!socket) return nullptr;
        g_socket_set_blocking(socket, FALSE);
        int on = 1;
        if (af == AF_INET6) setsockopt(g_socket_get_fd(socket), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        GInetAddress* loopback = g_inet_address_new_loopback(family);
        GSocketAddress* address = g_inet_socket_address_new(loopback, at);
        // Connections of an earlier run that linger on the port do not keep it from this one.
        gboolean bound = g_socket_bind(socket, address, TRUE, fault);
        g_object_unref(address);
        g_object_unref(loopback);
        if (!bound) {
            g_socket_close(socket, nullptr);
            g_object_unref(socket);
            return nullptr;
        }
        setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        return socket;
    };
    auto in_use = [](GError* e) { return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE); };
    // The connections it accepts take its SO_REUSEADDR with them: without it, their ends that
    // linger once closed (TIME_WAIT) would keep a later run from binding the port. A claim's
    // sockets get it only now that they listen, beside which nobody can bind.
    auto listen_on = [](GSocket* socket, GError** fault) {
        g_socket_set_listen_backlog(socket, 128);
        if (!g_socket_listen(socket, fault)) return false;
        int on = 1;
        setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        return true;
    };
    // A listener on ::1 at the port, or nothing where this system has no IPv6 loopback, on
    // which nobody else can listen either.
    auto open_v6 = [&](uint16_t at, GSocket** out) {
        *out = nullptr;
        GError* v6_error = nullptr;
        GSocket* listener = bound_socket(G_SOCKET_FAMILY_IPV6, at, &v6_error);
        bool listening = listener != nullptr;
        if (listener) listening = listen_on(listener, &v6_error);
        if (!listening) {
            Opened result = in_use(v6_error) ? Opened::taken : Opened::listening;
            g_clear_error(&v6_error);
            if (listener) {
                g_socket_close(listener, nullptr);
                g_object_unref(listener);
            }
            return result;
        }
        *out = listener;
        return Opened::listening;
    };
    std::optional<std::string> holder;
    auto open_at = [&](uint16_t at) {
        impl_->taken_address.clear();
        GSocket* listener = bound_socket(G_SOCKET_FAMILY_IPV4, at, &error);
        Opened result = Opened::listening;
        if (!listener) {
            what = "bind";
            result = in_use(error) ? Opened::taken : Opened::failed;
        } else {
            if (!listen_on(listener, &error)) {
                what = "listen";
                result = in_use(error) ? Opened::taken : Opened::failed;
            } else if (at != 0 && if_taken != IfTaken::regardless && (holder = port_holder(at))) {
                // Looked at only once this listener is up: from then on no other can accept there.
                result = Opened::held;
            }
        }
        if (result != Opened::listening && listener) {
            g_socket_close(listener, nullptr);
            g_clear_object(&listener);
        }
        GSocket* listener6 = nullptr;
        if (result == Opened::listening) {
            GSocketAddress* local = g_socket_get_local_address(listener, nullptr);
            uint16_t bound_at = local ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)) : at;
            if (local) g_object_unref(local);
            if (open_v6(bound_at, &listener6) == Opened::taken) {
                if (if_taken == IfTaken::regardless && at != 0) {
                    impl_->taken_address = "::1";
                } else {
                    what = "bind on ::1";
                    result = Opened::taken;
                    g_set_error_literal(&error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE, "Address already in use");
                    g_socket_close(listener, nullptr);
                    g_clear_object(&listener);
                }
            }
        } else if (result == Opened::taken && if_taken == IfTaken::regardless && at != 0 &&
                   open_v6(at, &listener6) == Opened::listening && listener6) {
            // Where a browser asks first for a name under "localhost".
            impl_->taken_address = "127.0.0.1";
            g_clear_error(&error);
            result = Opened::listening;
        }
        if (result != Opened::listening) return result;
        impl_->listener = listener;
        impl_->listener6 = listener6;
        return result;
    };
    Opened opened = open_at(port);
    if ((opened == Opened::taken || opened == Opened::held) && if_taken == IfTaken::any_free && port != 0) {
        g_clear_error(&error);
        opened = open_at(0);
    }
    // A free port on 127.0.0.1 may be taken on ::1.
    for (int tries = 0; opened == Opened::taken && (port == 0 || if_taken == IfTaken::any_free) && tries < 16; ++tries) {
        g_clear_error(&error);
        opened = open_at(0);
    }
    if (opened == Opened::held) {
        return fail("port " + std::to_string(port) + ": " + *holder);
    }
    if (opened != Opened::listening) return failed(what);
    GSocketAddress* local = g_socket_get_local_address(impl_->listener ? impl_->listener : impl_->listener6, &error);
    if (!local) return failed("address");
    uint16_t chosen = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
    g_object_unref(local);

    // libsoup keeps a connection alive after an answer only while it has a listener
    // of its own. It gets one that never accepts: one end of a socket pair that
    // nobody writes to.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail("socketpair failed");
    impl_->stub_peer = pair[1];
    impl_->stub = g_socket_new_from_fd(pair[0], &error);
    if (!impl_->stub) {
        close(pair[0]);
        return failed("socket pair");
    }
    g_main_context_push_thread_default(impl_->context);
    gboolean stubbed = soup_server_listen_socket(impl_->server, impl_->stub, SoupServerListenOptions(0), &error);
    g_main_context_pop_thread_default(impl_->context);
    if (!stubbed) return failed("listener");

    impl_->resume();
    return chosen;
}

const std::string& Connections::taken_address() const { return impl_->taken_address; }

size_t Connections::open() const { return impl_->by_remote.size(); }

size_t Connections::live() const { return *impl_->live; }

const Limits& Connections::limits() const { return impl_->limits; }

void Connections::close_all() {
    for (GSource** source : {&impl_->accepting, &impl_->accepting6, &impl_->retry}) {
        if (!*source) continue;
        g_source_destroy(*source);
        g_source_unref(*source);
        *source = nullptr;
    }
    for (GSocket* listener : {impl_->listener, impl_->listener6}) {
        if (listener) g_socket_close(listener, nullptr);
    }
    for (auto& [remote, c] : impl_->by_remote) {
        if (c->socket) g_socket_close(c->socket, nullptr);
    }
}

void Connections::on_head_too_large(std::function<std::string()> answer) { impl_->too_large = std::move(answer); }

void Connections::refused(SoupServerMessage* msg) {
    Connection* c = impl_->find(msg);
    if (c && c->deadline) impl_->arm(c, std::min(impl_->limits.request_deadline, kRefusedGrace));
}

void Connections::admitted(SoupServerMessage* msg) {
    Connection* c = impl_->find(msg);
    if (!c || c->admitted) return;
    c->admitted = true;
    impl_->release(c);
    // The rest of the request has the time any admitted request has.
    if (c->deadline) impl_->arm(c, impl_->limits.request_deadline);
}

void Connections::upgraded(SoupServerMessage* msg, SoupWebsocketConnection* socket) {
    soup_websocket_connection_set_max_incoming_payload_size(socket, impl_->limits.max_message);
    Connection* c = impl_->find(msg);
    if (!c) return;
    c->websocket = true;
    impl_->disarm(c);
    // A page's WebSocket may rightly stay quiet for hours.
    if (c->socket) g_socket_set_timeout(c->socket, 0);
    c->input->metering = TRUE;
    c->input->count = 0;
    g_object_set_data_full(G_OBJECT(socket), kMeterKey, g_object_ref(c->input), g_object_unref);
}

void Connections::message_arrived(SoupWebsocketConnection* socket) {
    if (auto* input = static_cast<ZlMeteredInput*>(g_object_get_data(G_OBJECT(socket), kMeterKey))) input->count = 0;
}

namespace {

// One socket of the kernel's tables: its ends' addresses (4 bytes, an IPv4 address mapped
// into IPv6 as its IPv4 one; empty when unreadable) and ports.
struct TableSocket {
    std::string local, remote;
    unsigned local_port = 0, remote_port = 0;
    std::string state;
    std::string uid;
    std::string inode;
};

// An address as the tables print it: each 32-bit word in hexadecimal as the machine stores it.
std::string table_address(std::string_view address) {
    std::string bytes;
    for (size_t at = 0; at + 8 <= address.size(); at += 8) {
        uint32_t word = 0;
        auto [end, ec] = std::from_chars(address.data() + at, address.data() + at + 8, word, 16);
        if (ec != std::errc() || end != address.data() + at + 8) return {};
        bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
    if (bytes.size() * 2 != address.size() || (bytes.size() != 4 && bytes.size() != 16)) return {};
    // An IPv6 socket that takes IPv4 connections too has them as ::ffff:a.b.c.d.
    static const std::string mapped = std::string(10, '\0') + "\xff\xff";
    if (bytes.size() == 16 && bytes.starts_with(mapped)) bytes = bytes.substr(12);
    return bytes;
}

bool split_end(std::string_view end, std::string& address, unsigned& port) {
    size_t colon = end.find(':');
    if (colon == std::string_view::npos) return false;
    address = table_address(end.substr(0, colon));
    auto [stop, ec] = std::from_chars(end.data() + colon + 1, end.data() + end.size(), port, 16);
    return !address.empty() && ec == std::errc() && stop == end.data() + end.size();
}

std::vector<TableSocket> socket_table() {
    std::vector<TableSocket> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, queues, timer, retransmits, timeout;
            TableSocket s;
            if (!(fields >> slot >> local >> remote >> s.state >> queues >> timer >> retransmits >> s.uid >> timeout >>
                  s.inode) ||
                !split_end(local, s.local, s.local_port) || !split_end(remote, s.remote, s.remote_port)) {
                continue;
            }
            out.push_back(std::move(s));
        }
    }
    return out;
}

bool is_loopback(const std::string& address) {
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (address.size() == 16) return std::memcmp(address.data(), &in6addr_loopback, 16) == 0;
    return address.size() == 4 && std::memcmp(address.data(), &loopback, 4) == 0;
}

bool is_any(const std::string& address) {
    return std::ranges::all_of(address, [](char c) { return c == 0; });
}

}  // namespace

namespace {

// A socket of the family bound at the port on its loopback address beside a listener of this
// user's that lets it, not listening; -1 when it cannot be bound there.
int bound_beside(int family, uint16_t port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int on = 1;
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Without SO_REUSEADDR: a socket only bound with it lets any user's socket with it bind
    // beside, which then may listen first.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    int bound = -1;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (bound != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

PortClaim::PortClaim(uint16_t port)
    : port_(port), v4_(bound_beside(AF_INET, port)), v6_(bound_beside(AF_INET6, port)) {}

PortClaim::~PortClaim() { release(); }

PortClaim::PortClaim(PortClaim&& other) noexcept
    : port_(other.port_), v4_(std::exchange(other.v4_, -1)), v6_(std::exchange(other.v6_, -1)) {}

PortClaim& PortClaim::operator=(PortClaim&& other) noexcept {
    if (this != &other) {
        release();
        port_ = other.port_;
        v4_ = std::exchange(other.v4_, -1);
        v6_ = std::exchange(other.v6_, -1);
    }
    return *this;
}

int PortClaim::take(int family) { return std::exchange(family == AF_INET6 ? v6_ : v4_, -1); }

void PortClaim::release() {
    for (int* fd : {&v4_, &v6_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

std::optional<std::string> port_holder(uint16_t port) {
    constexpr std::string_view kEstablished = "01", kListening = "0A";
    // A connection that is only closing, or still waits in a listener's queue, belongs to no
    // process (inode 0).
    auto table = socket_table();
    const std::string me = std::to_string(getuid());
    for (const TableSocket& held : table) {
        if (held.state != kEstablished || held.inode == "0" || held.local_port != port || !is_loopback(held.local)) {
            continue;
        }
        // The tables cannot tell which end of a connection accepted it. One accepted at the port
        // was made by a client of this user's (a browser) from a port where nothing listens; a
        // socket that another process bound to the port and connected to a server elsewhere,
        // its own or one of this user's, sends this user's browser nothing.
        auto peer = std::ranges::find_if(table, [&](const TableSocket& s) {
            return s.state == kEstablished && s.inode != "0" && s.uid == me && s.local == held.remote &&
                   s.local_port == held.remote_port && s.remote == held.local && s.remote_port == held.local_port;
        });
        if (peer == table.end()) continue;
        bool served = std::ranges::any_of(table, [&](const TableSocket& s) {
            return s.state == kListening && s.local_port == peer->local_port &&
                   (s.local == peer->local || is_any(s.local));
        });
        if (served) continue;
        return "a program of user " + held.uid + " holds a connection that it accepted there from one of yours (port " +
               std::to_string(peer->local_port) + "), over which a browser goes on sending its requests";
    }
    return std::nullopt;
}

bool port_held(uint16_t port) { return port_holder(port).has_value(); }

std::vector<std::string> listeners_at(uint16_t port) {
    constexpr std::string_view kListening = "0A";
    std::vector<std::string> inodes;
    for (const TableSocket& s : socket_table()) {
        if (s.state == kListening && s.local_port == port && (is_loopback(s.local) || is_any(s.local))) {
            inodes.push_back(s.inode);
        }
    }
    return inodes;
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : limit.rlim_max;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 && wanted > 65536) {
        limit.rlim_cur = 65536;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace host
