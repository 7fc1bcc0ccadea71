/*
 * Runs a small HTTP/1.1 server on a loopback port for tests, plain or over TLS, with replies made
 * by a handler the test supplies. One thread accepts connections and gives each a worker, which
 * reads a single request, records it, asks the handler and sends the reply with the delay, cut or
 * slow rate it asks for. A mutex guards the request log, the handler and the list of open sockets,
 * which the workers share with the test's own thread. Destruction raises a stop flag, wakes
 * blocked workers and joins them.
 */
#include "httpserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "testsupport.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, hence the casts to unsigned char.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

const char* reason_of(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// One accepted connection, plain or TLS.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    // Both branches give a positive byte count, or zero or less at the end or on an error, so
    // callers need only one check.
    ssize_t read(char* buffer, size_t size) const {
        if (ssl) return SSL_read(ssl, buffer, static_cast<int>(size));
        return ::recv(fd, buffer, size, 0);
    }
    bool send_all(std::string_view data) const {
        // A send may take only part of the data, so the rest is offered again until nothing is
        // left.
        while (!data.empty()) {
            ssize_t n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                            : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
};

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// Answers a CONNECT and copies bytes both ways between the client and 127.0.0.1:port
// until either side closes; `early` is what the client sent after its request head.
void relay(int client, uint16_t port, std::string_view early) {
    int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // These only borrow the descriptors. The target is closed here, while the client socket stays
    // open for serve() to close.
    Conn in{client, nullptr}, out{target, nullptr};
    if (::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        in.send_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        ::close(target);
        return;
    }
    // The early bytes were already taken off the client socket, so they must be passed on before
    // the loop or the target would never see them.
    if (!in.send_all("HTTP/1.1 200 Connection established\r\n\r\n") || !out.send_all(early)) {
        ::close(target);
        return;
    }
    char buffer[16384];
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    // Five seconds without traffic in either direction also end the relay.
    while (::poll(fds, 2, 5000) > 0) {
        bool closed = false;
        for (int k = 0; k < 2; ++k) {
            // Hang-ups and errors go on to recv too, which then reports the end of that side.
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[k].fd, buffer, sizeof buffer, 0);
            const Conn& to = k == 0 ? out : in;
            if (n <= 0 || !to.send_all(std::string_view(buffer, static_cast<size_t>(n)))) closed = true;
        }
        if (closed) break;
    }
    ::close(target);
}

}  // namespace

// Names match without regard to case, and the first of several equal headers wins.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequal(key, name)) return value;
    }
    return std::nullopt;
}

TlsFiles make_test_certificate(const std::string& folder, const std::vector<std::string>& names) {
    TlsFiles files{folder + "/cert.pem", folder + "/key.pem"};
    std::string san = "subjectAltName=";
    // Names a and b give "subjectAltName=DNS:a,DNS:b".
    for (size_t i = 0; i < names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + names[i];
    // The certificate is self-signed, so a client must be told to trust it. The key is written
    // without a passphrase so that the server can load it unattended. The first name is also the
    // common name, and at(0) throws when the list is empty.
    auto made =
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", files.key, "-out", files.cert, "-days", "2", "-subj", "/CN=" + names.at(0), "-addext", san});
    EXPECT_EQ(made.status, 0) << made.out;
    return files;
}

HttpServer::HttpServer(HttpHandler handler, const TlsFiles& tls)
    : family_(Loopback::ipv4), handler_(std::move(handler)) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        if (ctx) SSL_CTX_free(ctx);
        throw std::runtime_error("the test certificate cannot be used");
    }
    // Set before start(), because workers look at it to decide whether to do a handshake.
    tls_ = ctx;
    // OpenSSL writes without MSG_NOSIGNAL; a peer that hung up must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    start();
}

HttpServer::HttpServer(HttpHandler handler, Loopback family) : family_(family), handler_(std::move(handler)) {
    start();
}

void HttpServer::start() {
    Loopback family = family_;
    listen_fd_ = ::socket(family == Loopback::ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == Loopback::ipv4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        length = sizeof *a;
    }
    // The port in the address is still zero, so the system picks a free one and servers in
    // parallel tests do not collide. getsockname then tells which it was.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
    }
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(family == Loopback::ipv4 ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    // Started last, once the listening socket and the port are in place.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    stop_ = true;
    // The acceptor is joined first, so no worker can be added while the list is walked below.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // Shutting down wakes workers blocked on a socket but keeps the descriptor open, since
        // each worker closes its own.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, because a worker needs it to finish.
    for (auto& worker : workers_) worker.join();
    ::close(listen_fd_);
    if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string HttpServer::url(std::string_view path) const {
    // An IPv6 address must stand in brackets in a URL, or its colons would run into the port.
    std::string host = family_ == Loopback::ipv4 ? "127.0.0.1" : "[::1]";
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpServer::set_handler(HttpHandler handler) {
    std::lock_guard lock(mutex_);
    // Requests that have already copied the old handler still finish with it.
    handler_ = std::move(handler);
}

void HttpServer::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The short timeout lets the loop notice the stop flag within about 20 ms when nobody
        // connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held until the worker is stored, so a worker that ends at once cannot remove its
        // descriptor before it was listed.
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpServer::serve(int fd) {
    Conn conn{fd, nullptr};
    auto finish = [&] {
        if (conn.ssl) {
            SSL_shutdown(conn.ssl);
            SSL_free(conn.ssl);
        }
        // Removing and closing under one lock keeps the destructor from shutting down a descriptor
        // number that has since been given to something else.
        std::lock_guard lock(mutex_);
        std::erase(open_fds_, fd);
        ::close(fd);
    };
    if (tls_) {
        conn.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
        SSL_set_fd(conn.ssl, fd);
        // A client that rejects the certificate ends here, and no request is recorded for it.
        if (SSL_accept(conn.ssl) != 1) return finish();
    }
    // The request head, then a body of Content-Length bytes.
    std::string data;
    char buffer[16384];
    size_t end = std::string::npos;
    // A read may stop inside the head or run past it into the body, so everything is collected and
    // split afterwards.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = conn.read(buffer, sizeof buffer);
        if (n <= 0) return finish();
        data.append(buffer, static_cast<size_t>(n));
    }
    HttpRequest request;
    std::string_view head(data.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a".
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    request.method = std::string(first.substr(0, s1));
    request.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
    // Each pass drops the line before and its line break. The last header has no break after it
    // within the head, so it is handled with line_end at npos, which then ends the loop.
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        // Only the first colon splits, so a value such as host:port stays whole.
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            request.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
    }
    request.body = data.substr(end + 4);
    if (auto length = request.header("Content-Length")) {
        size_t want = std::stoul(*length);
        // If the peer hangs up early, the handler still gets the part of the body that arrived.
        while (request.body.size() < want) {
            ssize_t n = conn.read(buffer, sizeof buffer);
            if (n <= 0) break;
            request.body.append(buffer, static_cast<size_t>(n));
        }
    }
    HttpHandler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // The handler is copied and then called without the lock, so a slow one does not hold up
        // other connections, and it may itself call requests() or set_handler(). Several workers
        // can be inside it at once. The request is recorded before the answer goes out, so a test
        // that has its reply also finds the request in the log.
        handler = handler_;
    }
    HttpReply reply = handler(request);
    auto wait = [&](std::chrono::milliseconds span) {
        // Sleeps in short steps so that destruction need not sit out a long delay; false means the
        // server is stopping.
        auto until = Clock::now() + span;
        while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !stop_;
    };
    if (!wait(reply.delay)) return finish();
    if (request.method == "CONNECT" && reply.status == 200 && reply.tunnel) {
        relay(conn.fd, *reply.tunnel, request.body);
        return finish();
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // Without a length the client can tell the end of the body only by the connection closing. A
    // given content_length replaces the real size, so a test can announce a wrong one.
    if (!reply.no_length) {
        out += "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (!conn.send_all(out)) return finish();
    std::string_view body = reply.body;
    // The length announced above is not adjusted. A body of 1000 bytes with drop_after 300
    // promises 1000 and sends 300, which the client sees as a broken transfer.
    if (reply.drop_after && *reply.drop_after < body.size()) body = body.substr(0, *reply.drop_after);
    // HEAD keeps the headers of the full reply, length included, but carries no body.
    if (request.method == "HEAD") body = {};
    if (reply.rate == 0) {
        conn.send_all(body);
    } else {
        // Pieces every 50 ms at the asked rate.
        size_t piece = std::max<size_t>(1, reply.rate / 20);
        // A rate of 1000 bytes a second gives pieces of 50 bytes, 20 times a second. Rates under
        // 20 still send one byte each time.
        while (!body.empty() && !stop_) {
            size_t n = std::min(piece, body.size());
            if (!conn.send_all(body.substr(0, n))) break;
            body.remove_prefix(n);
            if (!wait(std::chrono::milliseconds(50))) break;
        }
    }
    // The TLS close notice has to go out before the write side is shut.
    if (conn.ssl) SSL_shutdown(conn.ssl);
    ::shutdown(fd, SHUT_WR);
    // Let the peer read everything before the socket closes.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 200);
    finish();
}

HttpReply serve_bytes(const HttpRequest& request, std::string_view content, std::string content_type) {
    HttpReply reply;
    reply.headers.emplace_back("Content-Type", std::move(content_type));
    auto range = request.header("Range");
    if (!range || !range->starts_with("bytes=")) {
        reply.body = std::string(content);
        return reply;
    }
    std::string wanted = range->substr(6);
    size_t dash = wanted.find('-');
    uint64_t first = std::stoull(wanted.substr(0, dash));
    // An empty content has no last byte, and size() - 1 would wrap around. The check below then
    // answers 416 whatever the start.
    uint64_t last = content.empty() ? 0 : content.size() - 1;
    // An open or too long range ends at the last byte: of 10 bytes, both "bytes=4-" and
    // "bytes=4-99" give last = 9.
    if (dash + 1 < wanted.size()) last = std::min<uint64_t>(last, std::stoull(wanted.substr(dash + 1)));
    if (first >= content.size()) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size()));
        return reply;
    }
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                    std::to_string(content.size()));
    // Both ends are inclusive, hence the + 1: "bytes=4-6" gives 3 bytes.
    reply.body = std::string(content.substr(first, last - first + 1));
    return reply;
}

}  // namespace testsupport
