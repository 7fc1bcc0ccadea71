// The agent's decisions: proxy or direct, address ranges, the IPv4-first lookup,
// and the source probes. The transfer itself lives in fetch_http.cpp.
#include "net/fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/applog.h"
#include "base/text.h"
#include "engine/engine.h"

namespace fetch {

namespace {

// Shared by the whole process: set_proxy_bypass replaces the record as a unit and bypasses_proxy
// reads it for each URL.
engine::Locked<ProxyBypass> g_bypass;

// Always direct, whatever the settings say.
constexpr std::string_view kPrivateRanges[] = {
    "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
};

// A decimal number with an optional "+", nothing else.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
    // from_chars accepts no "+", so one is taken off here; a second one still fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses overflow and trailing characters, so "24x" gives nothing instead of 24.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool ends_with_domain(std::string_view host, std::string_view suffix) {
    if (host == suffix) return true;
    // The dot before the suffix is required: "example.com" covers "a.example.com" but not
    // "badexample.com".
    return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

// Expects entry and host in lower case. An entry with "/" is an address range and can match only
// an IPv4 host; "*.example.com" and ".example.com" both cover the bare domain too; any other entry
// must equal the host.
bool exception_matches(std::string_view entry, std::string_view host, std::optional<uint32_t> ipv4) {
    if (entry.find('/') != std::string_view::npos) return ipv4 && parse_cidr(*ipv4, entry);
    if (entry == "*") return true;
    if (entry.starts_with("*.")) return ends_with_domain(host, entry.substr(2));
    if (entry.starts_with(".")) return ends_with_domain(host, entry.substr(1));
    return entry == host;
}

}  // namespace

void set_proxy_bypass(std::vector<std::string> exceptions, bool exclude_simple) {
    ProxyBypass record;
    record.exclude_simple = exclude_simple;
    for (auto& entry : exceptions) {
        // Lower case matches what host_of returns. Empty entries are dropped because one would
        // equal the empty host of a malformed URL.
        if (!entry.empty()) record.exceptions.push_back(text::ascii_lower(entry));
    }
    g_bypass.set(std::move(record));
}

ProxyBypass proxy_bypass() {
    return g_bypass.get();
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
    if (text.size() > 15) return std::nullopt;
    in_addr address{};
    if (inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

// Tells whether the address lies in the range; a malformed range gives false, not an error. The
// base may have fewer than four parts.
bool parse_cidr(uint32_t address, std::string_view range) {
    size_t slash = range.find('/');
    if (slash == std::string_view::npos) return false;
    auto bits = parse_unsigned(range.substr(slash + 1));
    if (!bits || *bits > 32) return false;
    std::string_view base = range.substr(0, slash);
    uint32_t value = 0;
    int parts = 0;
    while (true) {
        size_t dot = base.find('.');
        auto part = base.substr(0, dot);
        // An empty part fails, so "10..0/8" and a trailing dot are refused, as is a fifth part.
        if (part.empty() || part.size() > 3 || ++parts > 4) return false;
        uint64_t number = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), number);
        if (ec != std::errc() || end != part.data() + part.size() || number > 255) return false;
        value = (value << 8) | static_cast<uint32_t>(number);
        if (dot == std::string_view::npos) break;
        base.remove_prefix(dot + 1);
    }
    // Fills in the missing parts with zeros: "192.168/16" has two, so 0xC0A8 moves up 16 bits to
    // 0xC0A80000. At least one part was read, so the shift is at most 24.
    value <<= 8 * (4 - parts);
    if (*bits == 0) return true;
    uint32_t mask = *bits == 32 ? 0xffffffffu : ~(0xffffffffu >> *bits);
    return (address & mask) == (value & mask);
}

std::string host_of(std::string_view url) {
    std::string_view host = url;
    if (size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
    // Cutting here first keeps an "@" or ":" in the path or query from being read as part of the
    // host.
    host = host.substr(0, host.find_first_of("/?#"));
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    // An IPv6 address holds colons of its own, so the brackets mark its end: "[::1]:8080" gives
    // "::1".
    if (host.starts_with('[')) {
        size_t close = host.find(']');
        host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    return text::ascii_lower(host);
}

std::string host_or_address(std::string_view url) {
    std::string host = host_of(url);
    // Falls back to the whole text so that a message about a URL without a host still has
    // something to show.
    return host.empty() ? std::string(url) : host;
}

// Checks the fixed local names and private ranges first, so no setting can send those through the
// proxy; the user's exceptions come after.
bool bypasses_proxy(std::string_view url) {
    std::string host = host_of(url);
    if (host == "localhost" || host.ends_with(".local") || host == "::1") return true;
    auto ipv4 = parse_ipv4(host);
    if (ipv4) {
        for (auto range : kPrivateRanges) {
            if (parse_cidr(*ipv4, range)) return true;
        }
    }
    return g_bypass.with([&](const ProxyBypass& record) {
        // A simple name has no dot, such as "printer"; the colon test keeps IPv6 addresses from
        // counting as one.
        if (record.exclude_simple && !ipv4 && host.find_first_of(".:") == std::string::npos) return true;
        return std::ranges::any_of(record.exceptions,
                                   [&](const std::string& entry) { return exception_matches(entry, host, ipv4); });
    });
}

// Gives an empty string for a family other than IPv4 and IPv6; the buffer has room for the longer
// IPv6 form.
std::string SocketAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buffer, sizeof buffer);
    } else if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buffer, sizeof buffer);
    }
    return buffer;
}

void order_ipv4_first(std::vector<SocketAddress>& addresses) {
    // Stable, so the resolver's own preference survives within each family.
    std::ranges::stable_partition(addresses, [](const SocketAddress& a) { return a.family() == AF_INET; });
}

Result<std::vector<SocketAddress>> resolve_ipv4_first(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return fail(gai_strerror(rc));
    }
    std::vector<SocketAddress> addresses;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        // Guards the copy below, whose destination is one sockaddr_storage.
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address;
        std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
        address.length = ai->ai_addrlen;
        addresses.push_back(address);
    }
    // The addresses were copied by value, so the resolver's list can go before they are used.
    freeaddrinfo(found);
    order_ipv4_first(addresses);
    return addresses;
}

// Both timeouts are filled in before the proxy is looked at, so each early return hands back a
// usable direct agent.
Agent agent(std::string_view url, Millis connect_timeout, Millis read_timeout) {
    Agent result;
    result.url = std::string(url);
    result.connect_timeout = connect_timeout;
    result.read_timeout = read_timeout;
    auto proxy = engine::proxy();
    if (!proxy || bypasses_proxy(url)) return result;
    if (auto problem = proxy_problem(*proxy)) {
        // The user part is redacted before the proxy reaches the log; the request then goes direct
        // instead of failing.
        applog::write("proxy " + redact_userinfo(*proxy) + " ignored: " + *problem);
        return result;
    }
    result.proxy = std::move(proxy);
    return result;
}

// ---------------------------------------------------------------------------
// Source probes

ProbeChannel::Sender::Sender(std::shared_ptr<ProbeChannel> channel) : channel_(std::move(channel)) {
    std::lock_guard lock(channel_->mutex_);
    // The count tells the receiver whether more results can still come, so each live sender must
    // be in it.
    ++channel_->senders_;
}

// Goes through the constructor above so that the copy is counted as well.
ProbeChannel::Sender::Sender(const Sender& other) : Sender(other.channel_) {}

ProbeChannel::Sender::~Sender() {
    if (!channel_) return;
    {
        std::lock_guard lock(channel_->mutex_);
        --channel_->senders_;
    }
    // When the last sender leaves, this ends a waiting receive early instead of letting it run to
    // its time limit.
    channel_->wake_.notify_all();
}

void ProbeChannel::Sender::send(ProbeResult result) const {
    {
        std::lock_guard lock(channel_->mutex_);
        channel_->results_.push_back(result);
    }
    channel_->wake_.notify_all();
}

// An empty answer means either that the wait ran out or that no sender is left; open() tells the
// two apart.
std::optional<ProbeResult> ProbeChannel::receive(Millis wait) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, wait, [&] { return !results_.empty() || senders_ == 0; });
    if (results_.empty()) return std::nullopt;
    ProbeResult result = results_.front();
    results_.pop_front();
    return result;
}

bool ProbeChannel::open() {
    std::lock_guard lock(mutex_);
    // Stays true after the last sender has gone until the queued results are fetched.
    return senders_ > 0 || !results_.empty();
}

void probe_source(std::string url, unsigned index, ProbeChannel::Sender sender, Millis timeout) {
    // Failure is the starting point, so a transfer that yields no head counts as failed.
    bool failed = true;
    try {
        Request request;
        // Asks for the first byte only; a server that ignores ranges answers 200 instead of 206,
        // and both are accepted below.
        request.headers.emplace_back("Range", "bytes=0-0");
        Receiver receiver;
        // The head decides; the body is not read.
        receiver.head = [&](const Head& head) {
            // An HTML answer is refused even with status 200, since it is a page and not the file
            // asked for.
            failed =
                !((head.status == 200 || head.status == 206) && head.media_type().find("html") == std::string::npos);
            return Flow::stop;
        };
        Outcome outcome = perform(agent(url, timeout, timeout), request, receiver);
        if (!outcome.head) failed = true;
    } catch (...) {
        failed = true;
    }
    // Reached after an exception too, so a receiver counting answers gets one from each probe.
    sender.send(ProbeResult{failed, index});
}

}  // namespace fetch
