// The HTTP agent of every outgoing request of the core: time-outs, the user's proxy
// (except for local and private destinations), an address lookup that prefers IPv4,
// redirects, streaming bodies, and the one-byte probe that races download sources.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace fetch {

using Millis = std::chrono::milliseconds;

// The system proxy's exception entries and its exclude-simple-host-names flag.
struct ProxyBypass {
    std::vector<std::string> exceptions;  // lower-cased, no empty entries
    bool exclude_simple = false;
};

// Replaces both fields of the process-wide bypass record together; entries are
// lower-cased (ASCII) and empty ones left out.
void set_proxy_bypass(std::vector<std::string> exceptions, bool exclude_simple);

// A copy of the process-wide bypass record (empty at start).
ProxyBypass proxy_bypass();

// True when the IPv4 address (host order) lies in the range text ("10.1/16",
// "192.168.0.0/+16"); a malformed range matches nothing.
bool parse_cidr(uint32_t address, std::string_view range);

// The dotted IPv4 address of a text of at most 15 characters, in host order.
std::optional<uint32_t> parse_ipv4(std::string_view text);

// The host of a request address: after "://", before any path, query or fragment,
// after the last "@", without port or IPv6 brackets, lower-cased.
std::string host_of(std::string_view url);

// A request address for logs: the host, or the whole address when it has none.
std::string host_or_address(std::string_view url);

// True when a request to this address goes direct even with a proxy set: local
// names, the loopback and private IPv4 ranges, and the bypass record's entries.
bool bypasses_proxy(std::string_view url);

// A resolved socket address.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    // The numeric address without port ("127.0.0.1", "::1").
    std::string text() const;
};

// Orders addresses stably: every IPv4 address before every IPv6 address.
void order_ipv4_first(std::vector<SocketAddress>& addresses);

// All socket addresses of host and port from the system resolver, IPv4 first;
// the resolver's error text on failure.
Result<std::vector<SocketAddress>> resolve_ipv4_first(const std::string& host, uint16_t port);

// How one request (or one download attempt) is sent; built per address, never shared.
struct Agent {
    std::string url;
    Millis connect_timeout{0};
    Millis read_timeout{0};              // also the write time-out: the longest pause without any byte moving
    std::optional<std::string> proxy;    // the proxy this request goes through
    std::optional<std::string> ca_file;  // roots to trust instead of the system's (a private endpoint, tests)
};

// The agent for a request address: the proxy override unless the destination bypasses
// it; an override the client cannot use is logged ("proxy {} ignored: {}") and skipped.
Agent agent(std::string_view url, Millis connect_timeout, Millis read_timeout);

// The address with any user part ("user:password@") replaced by "***@", for logs.
std::string redact_userinfo(std::string_view url);

// Why a proxy address is unusable, or nothing when it can be used.
std::optional<std::string> proxy_problem(std::string_view proxy);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    Headers headers;
    std::string body;
};

// The status line and headers of the final response (after redirects).
struct Head {
    long status = 0;
    std::string url;  // the address that answered
    Headers headers;
    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // Content-Type up to any ";", trimmed and lower-cased; "text/plain" without the header.
    std::string media_type() const;
};

enum class Flow { proceed, stop };

// What the caller does with a response as it arrives. Every member may be empty.
struct Receiver {
    std::function<Flow(const Head&)> head;             // once, before the body
    std::function<Flow(std::string_view piece)> body;  // pieces of at most 64 KiB
    std::function<bool()> cancelled;                   // polled while waiting; true stops the request
};

// The end of one exchange.
struct Outcome {
    std::optional<Head> head;          // set once the final response's head arrived
    std::optional<std::string> error;  // transport or read failure (before or after the head)
    bool stopped = false;              // a receiver asked to stop, or `cancelled` answered true
};

// Sends the request through the agent, following at most 5 redirects (http and https
// only), and streams the final response to the receiver.
Outcome perform(const Agent& agent, const Request& request, const Receiver& receiver);

// A whole response held in memory.
struct Response {
    Head head;
    std::string body;
};

// Sends the request and collects the body; fails with the transport error, or
// "the response is larger than {} bytes" past `max_body`.
Result<Response> send(const Agent& agent, const Request& request, uint64_t max_body = 64u << 20);

// ---------------------------------------------------------------------------
// Source probes

struct ProbeResult {
    bool failed = true;
    unsigned index = 0;
};

// The channel the probes of one race answer on. Senders are counted, so the receiver
// knows when every probe has ended; sending after the receiver is gone is dropped.
class ProbeChannel {
public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<ProbeChannel> channel);
        Sender(const Sender& other);
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(const Sender&) = delete;
        ~Sender();
        void send(ProbeResult result) const;

    private:
        std::shared_ptr<ProbeChannel> channel_;
    };

    // The next result within `wait`; nothing when none came in time or no sender is left.
    std::optional<ProbeResult> receive(Millis wait);
    // True while a sender exists or a result waits.
    bool open();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<ProbeResult> results_;
    size_t senders_ = 0;
};

// Time-outs of a probe.
inline constexpr Millis kProbeTimeout{5000};

// Thread body: GET with "Range: bytes=0-0" (`timeout` to connect and to read); succeeds on
// 200 or 206 with a media type that does not contain "html"; sends (failed, index).
void probe_source(std::string url, unsigned index, ProbeChannel::Sender sender, Millis timeout = kProbeTimeout);

}  // namespace fetch
