// The loopback host's connections, accepted by the host itself rather than by libsoup:
// any local process can reach the port, so the number of connections is capped, a
// request must arrive whole within a deadline, a stalled transfer is cut, accepting
// goes on after the process ran out of descriptors, and a WebSocket message cannot
// grow past a cap however it is fragmented. A connection that has not yet made an
// admitted request (one with the token or a page's session) is a stranger: strangers
// share a small part of the slots and have a short while to say who they are, and a new
// one pushes out the oldest, so that idle connections opened again and again by a
// process without the token cannot keep the page from its host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct _GMainContext GMainContext;
typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;
typedef struct _SoupWebsocketConnection SoupWebsocketConnection;

namespace host {

struct Limits {
    // Connections open at once; one more is closed as soon as it is accepted (unless a
    // stranger can make room).
    size_t max_connections = 512;
    // Strangers open at once; one more closes the oldest.
    size_t max_strangers = 64;
    // What a stranger's request may have read (its head: a stranger carries no body), and
    // what all strangers' requests may have read together.
    size_t stranger_request = 32u << 10;
    size_t stranger_bytes = 1u << 20;
    // From connecting until a stranger's first request has been read (its headers admitted).
    std::chrono::milliseconds first_request_deadline{5'000};
    // From an admitted request's headers, or from the last answer, until a whole request
    // has been read.
    std::chrono::milliseconds request_deadline{20'000};
    // No byte moving in either direction while a read or write waits.
    std::chrono::milliseconds stall{60'000};
    // A request body or an assembled WebSocket message. A project list or a taste
    // file travels in one message, well past libsoup's default frame limit.
    size_t max_message = 64u << 20;
    // A page's session that has had no WebSocket this long ends.
    std::chrono::milliseconds session_idle{std::chrono::minutes(10)};
    // How often the kept record of the sessions notes that a page's WebSocket is still open:
    // a program that ends without a word leaves that moment as the one its last closed.
    std::chrono::milliseconds keep_beat{std::chrono::seconds(60)};
    // How long a page that another page is taking the program from has to hand over (save
    // what it has not saved yet) before the new page goes on without it.
    std::chrono::milliseconds handover{std::chrono::seconds(3)};
};

// What listening does when another program holds the port asked for.
// `regardless`: on that port even while another program holds connections there, and on one
// of its loopback addresses alone when another program listens on the other (for what tells a
// tab left there where the program went, which hands nobody anything).
enum class IfTaken { fail, any_free, regardless };

// Sockets bound, not listening, at a port on 127.0.0.1 and ::1 beside the listeners of an
// earlier copy of this user's, which lets the same user's sockets bind beside it (the system
// lets no other user's): nobody else can bind there while they are held, and listening on
// them takes the port the moment that copy's process ends. A family the earlier copy's
// listener did not let bind beside it (an older build's) is -1.
class PortClaim {
public:
    PortClaim() = default;
    explicit PortClaim(uint16_t port);
    ~PortClaim();
    PortClaim(PortClaim&& other) noexcept;
    PortClaim& operator=(PortClaim&& other) noexcept;
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;
    uint16_t port() const { return port_; }
    bool any() const { return v4_ >= 0 || v6_ >= 0; }
    // Hands the socket of the family (AF_INET, AF_INET6) over: -1 when none is held.
    int take(int family);
    // Lets the port go.
    void release();

private:
    uint16_t port_ = 0;
    int v4_ = -1;
    int v6_ = -1;
};

class Connections {
public:
    // Hands every accepted connection to `server`, on `context`'s thread.
    Connections(SoupServer* server, GMainContext* context, Limits limits);
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // Listens on 127.0.0.1 and ::1 at the port (0: any free one) and answers the port; with
    // any_free, on any free one when another program holds that port. The sockets of `claim`
    // (at that port) are listened on where it holds them, the other family is bound then.
    Result<uint16_t> listen(uint16_t port, IfTaken if_taken = IfTaken::fail, PortClaim* claim = nullptr);
    // The loopback address ("127.0.0.1", "::1") at which another program listened when
    // `regardless` listened on the other alone; empty when it listens on both.
    const std::string& taken_address() const;
    // Connections open now.
    size_t open() const;
    // Connections whose stream libsoup still holds, open or not: each keeps its memory until
    // libsoup lets it go. From any thread.
    size_t live() const;
    // What a stranger whose request head outgrows its share is answered (a whole HTTP
    // answer), instead of being cut off.
    void on_head_too_large(std::function<std::string()> answer);
    const Limits& limits() const;
    // Closes the listener and every connection at once, however far their requests got:
    // the port is free for a later start, and no browser goes on sending over them. Nothing
    // is accepted or answered afterwards; for the end of the process.
    void close_all();

    // The request was refused on its headers: what is left of its body may only
    // take a short while to arrive (and is thrown away).
    void refused(SoupServerMessage* msg);
    // The request's headers carry the token or a page's session: its connection is no
    // longer a stranger.
    void admitted(SoupServerMessage* msg);
    // A WebSocket took over the request's connection: no request deadline from now
    // on, and its messages are metered. Call from the WebSocket handler.
    void upgraded(SoupServerMessage* msg, SoupWebsocketConnection* socket);
    // A whole WebSocket message arrived: the next one is metered from zero.
    static void message_arrived(SoupWebsocketConnection* socket);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// What holds a connection to 127.0.0.1 at the port that a listener of its own accepted
// from this user's program while nobody else listened there, or nothing. A browser goes on
// sending requests over such a connection (a pooled keep-alive one) to whoever holds it,
// whoever listens at the port now.
std::optional<std::string> port_holder(uint16_t port);
bool port_held(uint16_t port);
// The inodes of the sockets that listen at the port on 127.0.0.1, ::1 or every address (as
// the system's tables name them, "socket:[<inode>]" among a process's descriptors).
std::vector<std::string> listeners_at(uint16_t port);

// Raises the soft limit of open descriptors to the hard one, so that a burst of
// connections does not starve the rest of the program.
void raise_descriptor_limit();

}  // namespace host
