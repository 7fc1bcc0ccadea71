// A small HTTP/1.1 server on a loopback socket for tests of the HTTP agent and the
// downloads: each request goes to a handler whose reply may be delayed, trickled,
// cut off mid-body or lie about its length. Also serves as a forward proxy (the
// handler then sees absolute request targets, or CONNECT "host:port" that it may
// tunnel to a loopback port). One request per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: "/path" or, through a proxy, "http://host/path"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<uint64_t> content_length;  // announced length; the body's own by default
    bool no_length = false;                  // no Content-Length at all: the body ends with the connection
    std::chrono::milliseconds delay{0};      // wait before the status line
    uint64_t rate = 0;                       // body bytes per second; 0: all at once
    std::optional<uint64_t> drop_after;      // close the connection after this many body bytes
    std::optional<uint16_t> tunnel;          // a CONNECT answered 200: relay to this loopback port
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

enum class Loopback { ipv4, ipv6 };

// A certificate and its key in PEM files, for a server that speaks TLS.
struct TlsFiles {
    std::string cert;
    std::string key;
};

// A fresh self-signed certificate (its own root) for the DNS names in `names`,
// written into `folder`; fails the test when openssl cannot make one.
TlsFiles make_test_certificate(const std::string& folder, const std::vector<std::string>& names);

class HttpServer {
public:
    explicit HttpServer(HttpHandler handler, Loopback family = Loopback::ipv4);
    // A server that speaks TLS with the given certificate ("https://" addresses).
    HttpServer(HttpHandler handler, const TlsFiles& tls);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}" (or "http://[::1]:{port}", or "https://") followed by the path.
    std::string url(std::string_view path = "/") const;
    // Every request received so far, in arrival order.
    std::vector<HttpRequest> requests() const;
    // Replaces the handler.
    void set_handler(HttpHandler handler);

private:
    void start();
    void accept_loop();
    void serve(int fd);

    Loopback family_;
    void* tls_ = nullptr;  // SSL_CTX when the server speaks TLS
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    HttpHandler handler_;
    std::vector<HttpRequest> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// The reply for `content` that honours "Range: bytes=N-" and "bytes=N-M" with a 206 and
// its Content-Range (416 past the end), else a 200 with the whole content.
HttpReply serve_bytes(const HttpRequest& request, std::string_view content,
                      std::string content_type = "application/octet-stream");

}  // namespace testsupport
