// The transfer behind fetch::perform, on libcurl: one easy handle per request driven
// by a multi handle in 50 ms slices, so a cancel or an idle connection is noticed
// promptly. Redirects are followed here rather than by libcurl so that every hop
// gets the IPv4-first lookup and only http and https are ever followed.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "net/fetch.h"

namespace fetch {

namespace {

using Clock = std::chrono::steady_clock;

// Counts redirects, not requests: the first request plus five followed redirects makes at most six
// exchanges.
constexpr int kMaxRedirects = 5;
// Declared long because curl_easy_setopt is variadic and reads numeric options as long.
constexpr long kPieceBytes = 64 * 1024;
// The longest single wait in the loop of perform, and so roughly the delay before a cancel is seen
// on a silent connection.
constexpr Millis kSlice{50};

// Requests may start on several threads at once; call_once lets one of them set libcurl up while
// the others wait for it to finish.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Adds a copy of the line at the end. If libcurl runs out of memory the old list stays intact and
// the line is left out.
void append(List& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    // curl_slist_append returns the head of the list, which for a non-empty list is the pointer
    // already held. It must be released first, or reset would free the very list it is about to
    // keep.
    if (grown) {
        (void)list.release();
        list.reset(grown);
    }
}

// Other 3xx answers, such as 304, are not followed and reach the caller as ordinary final
// responses.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One address parsed by libcurl's own parser; a scheme is assumed when missing.
struct ParsedUrl {
    // Lower-cased, so callers may compare it with plain literals.
    std::string scheme;
    // Without the brackets of an IPv6 literal, so a colon in it marks a numeric address.
    std::string host;
    // Set only when the address names a port; callers choose their own default.
    std::optional<uint16_t> port;
};

Result<ParsedUrl> parse_url(std::string_view text, std::string_view default_scheme) {
    std::string full(text);
    if (full.find("://") == std::string::npos) full = std::string(default_scheme) + "://" + full;
    Url url(curl_url());
    if (!url) return fail("out of memory");
    // Schemes unknown to libcurl are let through here, so that prepare and proxy_problem can
    // reject them with a message naming the address or scheme.
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return fail(curl_url_strerror(rc));
    }
    ParsedUrl parsed;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        // With no flags set, a missing port is reported as an error instead of being filled in,
        // which is what leaves `port` empty.
        if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
        std::string copy(value);
        // The string belongs to libcurl's allocator, so it is copied and given back with
        // curl_free.
        curl_free(value);
        return copy;
    };
    parsed.scheme = text::ascii_lower(part(CURLUPART_SCHEME).value_or(""));
    parsed.host = part(CURLUPART_HOST).value_or("");
    if (parsed.host.starts_with('[') && parsed.host.ends_with(']'))
        parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
    // The parser has already refused ports that are not numbers up to 65535, so neither the
    // conversion nor the narrowing can fail.
    if (auto port = part(CURLUPART_PORT)) parsed.port = static_cast<uint16_t>(std::stoul(*port));
    return parsed;
}

uint16_t default_port(std::string_view scheme) {
    return scheme == "https" ? 443 : 80;
}

// Whether two addresses share scheme, host and port: credentials meant for one origin
// must not travel to another one on a redirect.
bool same_origin(std::string_view a, std::string_view b) {
    // Missing ports count as the scheme's default: host "a" over http equals "A:80" over http, but
    // differs from "a" over https. An address that cannot be parsed counts as another origin, so
    // credentials are dropped in doubt.
    auto x = parse_url(a, "http"), y = parse_url(b, "http");
    if (!x || !y) return false;
    return x->scheme == y->scheme && text::ascii_lower(x->host) == text::ascii_lower(y->host) &&
           x->port.value_or(default_port(x->scheme)) == y->port.value_or(default_port(y->scheme));
}

// The headers perform erases when a redirect leaves the origin. A new header that carries a secret
// has to be added here to get the same treatment.
bool is_credential(std::string_view name) {
    return text::ascii_iequal(name, "Authorization") || text::ascii_iequal(name, "Cookie") ||
           text::ascii_iequal(name, "Proxy-Authorization");
}

// The CURLOPT_RESOLVE entry that hands libcurl our IPv4-first lookup for one host,
// nothing for a numeric address (libcurl needs no lookup then).
Result<std::optional<std::string>> resolve_entry(const std::string& host, uint16_t port) {
    // A colon can only come from an IPv6 literal here, since parse_url has split off the port and
    // the brackets.
    if (host.empty() || parse_ipv4(host) || host.find(':') != std::string::npos) return std::nullopt;
    auto addresses = TRY(resolve_ipv4_first(host, port));
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (i) entry += ",";
        const auto& a = addresses[i];
        entry += a.family() == AF_INET6 ? "[" + a.text() + "]" : a.text();
    }
    return entry;
}

// State one hop shares with libcurl's callbacks.
struct Hop {
    // Borrowed from the caller of perform, which blocks until the transfer is over.
    const Receiver* receiver = nullptr;
    // Borrowed; perform owns the handle. on_header asks it for the status code.
    CURL* easy = nullptr;
    Head head;
    bool final = false;      // this hop's response is the one the caller gets
    bool delivered = false;  // the head went to the receiver
    // Tells a wanted stop from a failure: a callback that refuses data makes libcurl report a
    // write error, which perform must not pass on as one.
    bool stopped = false;
    // Set when the transfer starts and renewed by both callbacks; perform measures the idle time
    // from it.
    Clock::time_point last_activity;
    bool active = false;  // a byte of the response has arrived
};

// libcurl calls this once per header line, including the status line and the empty line that
// closes a block. Returning the full byte count continues the transfer, any other number aborts
// it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t bytes = size * count;
    hop->last_activity = Clock::now();
    hop->active = true;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line opens a new block, so headers collected from an earlier 1xx block are thrown
    // away and do not mix with those of the real response.
    if (line.starts_with("HTTP/")) {
        hop->head.headers.clear();
        return bytes;
    }
    if (!line.empty()) {
        size_t colon = line.find(':');
        // A line without a colon is skipped without failing the transfer.
        if (colon != std::string_view::npos) {
            hop->head.headers.emplace_back(std::string(line.substr(0, colon)), text::trim(line.substr(colon + 1)));
        }
        return bytes;
    }
    // End of a header block: 1xx blocks are followed by the real one.
    long status = 0;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return bytes;
    hop->head.status = status;
    // Leaving `final` unset makes on_body discard this body and sends perform to its redirect
    // step. A redirect status without Location leads nowhere, so it is delivered as a final
    // response.
    if (is_redirect(status) && hop->head.header("Location")) return bytes;
    hop->final = true;
    hop->delivered = true;
    // Runs inside curl_multi_perform, so a slow receiver holds up the whole transfer, including
    // the polling of `cancelled`.
    if (hop->receiver->head && hop->receiver->head(hop->head) == Flow::stop) {
        hop->stopped = true;
        return 0;
    }
    return bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t bytes = size * count;
    hop->last_activity = Clock::now();
    hop->active = true;
    // Bytes of a redirect's body, or of a body nobody asked for, are reported as consumed;
    // returning less would abort the transfer.
    if (!hop->final || !hop->receiver->body) return bytes;
    if (hop->receiver->body(std::string_view(data, bytes)) == Flow::stop) {
        hop->stopped = true;
        return 0;
    }
    return bytes;
}

// Requests ahead of the body (the method, its body and headers) for one hop.
struct Prepared {
    // libcurl keeps pointers to both lists without copying them, so this object has to live until
    // the transfer has ended.
    List headers;
    List resolve;
};

// Configures a fresh handle for one hop and fails before anything is sent. The handle then points
// into `body`, `prepared` and `hop`, so perform must keep all three alive and in place during the
// transfer.
Result<void> prepare(CURL* easy, const Agent& agent, const std::string& url, const std::string& method,
                     const std::string& body, const Headers& headers, Prepared& prepared, Hop& hop) {
    auto target = TRY(parse_url(url, "http"));
    // Checked for every hop, so a redirect to another scheme ends the request with this error.
    if (target.scheme != "http" && target.scheme != "https") return fail("unsupported address " + url);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which is needed when requests run on
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kPieceBytes);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(agent.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // No proxy from the environment, ever: the agent alone decides.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_PROXY, agent.proxy ? agent.proxy->c_str() : "");
    // Without this the proxy's "200" answer to CONNECT would reach on_header and be taken for the
    // final response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (agent.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, agent.ca_file->c_str());
    // The client library's own name and version; the system adds no User-Agent of its own.
    static const std::string user_agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());

    std::optional<std::string> entry;
    // With a proxy the connection is opened to the proxy, so its name is looked up instead of the
    // destination's. A failed lookup ends the hop with the resolver's error.
    if (agent.proxy) {
        auto proxy = TRY(parse_url(*agent.proxy, "http"));
        entry = TRY(resolve_entry(proxy.host, proxy.port.value_or(1080)));
    } else {
        entry = TRY(resolve_entry(target.host, target.port.value_or(default_port(target.scheme))));
    }
    if (entry) append(prepared.resolve, *entry);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, prepared.resolve.get());

    bool has_type = false;
    for (const auto& [name, value] : headers) {
        if (text::ascii_iequal(name, "Content-Type")) has_type = true;
        append(prepared.headers, name + ": " + value);
    }
    // NOBODY also tells libcurl not to wait for a body. Setting only the method word to HEAD would
    // leave it waiting for the announced length.
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !body.empty()) {
        // POSTFIELDS attaches the body and would make the request a POST; CUSTOMREQUEST replaces
        // just the method word. A PUT, a DELETE without a body and a GET with one all come through
        // here.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        // The body is not copied. Its size is passed separately, so zero bytes inside it are sent
        // too.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // No form type and no 100-continue round trip unless the caller asks.
        if (!has_type) append(prepared.headers, "Content-Type:");
        // A name with nothing after its colon makes libcurl leave out the header it would add
        // itself.
        append(prepared.headers, "Expect:");
    }
    // Must follow the last append: the head pointer is still null until the first line has been
    // added.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, prepared.headers.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    return {};
}

std::string millis_text(Millis value) {
    return std::to_string(value.count()) + " ms";
}

}  // namespace

std::optional<std::string> proxy_problem(std::string_view proxy) {
    auto parsed = parse_url(text::trim(proxy), "http");
    if (!parsed) return parsed.error();
    static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::ranges::find(kSchemes, parsed->scheme) == std::end(kSchemes)) {
        return "unsupported proxy scheme " + parsed->scheme;
    }
    if (parsed->host.empty()) return std::string("the proxy address has no host");
    return std::nullopt;
}

std::string redact_userinfo(std::string_view url) {
    size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority =
        url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

std::optional<std::string> Head::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (text::ascii_iequal(key, name)) return value;
    }
    return std::nullopt;
}

std::string Head::media_type() const {
    auto type = header("Content-Type");
    if (!type) return "text/plain";
    // Without a ";" the search gives npos and the whole value is kept; "Text/HTML; charset=utf-8"
    // becomes "text/html".
    return text::ascii_lower(text::trim(std::string_view(*type).substr(0, type->find(';'))));
}

// Blocks until the exchange is over, with the receiver's functions running on the calling thread.
// Method, body and headers are copied because redirects may change them for the next hop.
Outcome perform(const Agent& agent, const Request& request, const Receiver& receiver) {
    global_init();
    Outcome outcome;
    std::string url = agent.url;
    std::string method = request.method;
    std::string body = request.body;
    Headers headers = request.headers;
    // Each turn is one hop with its own handles, so no option or state of the previous hop carries
    // over.
    for (int hops = 0;; ++hops) {
        Easy easy(curl_easy_init());
        Multi multi(curl_multi_init());
        if (!easy || !multi) {
            outcome.error = "out of memory";
            return outcome;
        }
        char message[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, message);
        Hop hop;
        hop.receiver = &receiver;
        hop.easy = easy.get();
        Prepared prepared;
        if (auto ready = prepare(easy.get(), agent, url, method, body, headers, prepared, hop); !ready) {
            outcome.error = ready.error();
            return outcome;
        }
        curl_multi_add_handle(multi.get(), easy.get());
        const auto started = Clock::now();
        hop.last_activity = started;
        std::optional<CURLcode> done;
        std::optional<std::string> idle;
        while (!done) {
            int running = 0;
            curl_multi_perform(multi.get(), &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg == CURLMSG_DONE) done = msg->data.result;
            }
            // A transfer that has just finished wins over a cancel or time-out noticed in the same
            // turn.
            if (done) break;
            if (receiver.cancelled && receiver.cancelled()) {
                hop.stopped = true;
                break;
            }
            // Until the first byte of the answer, connecting may take its own time-out too.
            auto limit = agent.read_timeout + (hop.active ? Millis{0} : agent.connect_timeout);
            // With 10 s to connect and 30 s to read, silence may last 40 s before the first byte
            // of the answer and 30 s after it. A read time-out of zero switches this check off.
            if (agent.read_timeout.count() > 0 && Clock::now() - hop.last_activity > limit) {
                idle = "no data for " + millis_text(agent.read_timeout);
                break;
            }
            curl_off_t sent = 0;
            curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &sent);
            // Returns early when the socket is ready, and after one slice at the latest, so the
            // checks above also run on a silent connection.
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kSlice.count()), nullptr);
            curl_off_t sent_after = 0;
            curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &sent_after);
            if (sent_after != sent) hop.last_activity = Clock::now();
        }
        curl_multi_remove_handle(multi.get(), easy.get());
        // Done before the error checks, so a connection that breaks during the body reports both
        // the head and the error.
        if (hop.delivered) outcome.head = hop.head;
        // The order of these exits matters: after a cancel or an idle time-out `done` is still
        // empty, and it is dereferenced further down.
        if (hop.stopped) {
            outcome.stopped = true;
            return outcome;
        }
        if (idle) {
            outcome.error = *idle;
            return outcome;
        }
        if (*done != CURLE_OK) {
            // The error buffer is more specific than the generic text for the code, but libcurl
            // does not fill it for every failure.
            outcome.error = message[0] ? std::string(text::trim(message)) : curl_easy_strerror(*done);
            return outcome;
        }
        if (hop.final) return outcome;
        // A redirect: its head was kept back and its body dropped.
        char* next = nullptr;
        // libcurl has already resolved a relative Location against the current address. The string
        // belongs to the easy handle, so it has to be copied into `url` before this turn ends and
        // the handle is freed.
        curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &next);
        if (!next) {
            outcome.head = hop.head;
            return outcome;
        }
        // The fifth redirect arrives with hops at 4 and is followed; the sixth, with hops at 5,
        // fails here.
        if (hops + 1 > kMaxRedirects) {
            outcome.error = "too many redirects (more than " + std::to_string(kMaxRedirects) + ")";
            return outcome;
        }
        long status = hop.head.status;
        // Must run while `url` still holds the previous hop. Erased headers stay gone, even if a
        // later redirect returns to the first origin.
        if (!same_origin(url, next)) std::erase_if(headers, [](const auto& h) { return is_credential(h.first); });
        url = next;
        // A 303 asks for the result to be fetched with GET, and a POST answered with 301 or 302 is
        // repeated as GET. Codes 307 and 308 resend the same method and body.
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            body.clear();
        }
    }
}

// Error statuses such as 404 are not failures here; the caller has to look at head.status.
Result<Response> send(const Agent& agent, const Request& request, uint64_t max_body) {
    Response response;
    bool too_large = false;
    Receiver receiver;
    receiver.body = [&](std::string_view piece) {
        // Tested before appending, so the buffer never exceeds the limit: with a limit of 10 and 8
        // bytes held, a piece of 3 stops the transfer. A body of exactly the limit passes.
        if (response.body.size() + piece.size() > max_body) {
            too_large = true;
            return Flow::stop;
        }
        response.body.append(piece);
        return Flow::proceed;
    };
    Outcome outcome = perform(agent, request, receiver);
    // Checked first because perform reports this stop without an error and with a head, which
    // would otherwise look like a complete response.
    if (too_large) return fail("the response is larger than " + std::to_string(max_body) + " bytes");
    if (outcome.error) return fail(*outcome.error);
    if (!outcome.head) return fail("no response");
    response.head = std::move(*outcome.head);
    return response;
}

}  // namespace fetch
