// Bare clients of the host for tests that open and close many connections at once, as a
// browser's reloads, closed tabs and restarts do: plain TCP, so that thousands of rounds take
// seconds, and so that a connection can end as a browser ends it (a WebSocket close frame, or
// the connection dropped with or without a reset).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace churn {

// Sends all of it; false once the other end has closed its side.
inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// How a client lets go of its connection.
enum class Ending { close_frame, drop, reset };

inline Ending ending_of(int round) { return static_cast<Ending>(round % 3); }

// A TCP connection to 127.0.0.1 at the port from 127.0.0.<source>, so that clients that open
// tens of thousands of connections spread their closed ones over several addresses.
class Conn {
public:
    Conn(uint16_t port, int source = 1) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) return;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(source));
        if (source != 1 && bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Conn() { end(Ending::drop); }
    Conn(const Conn&) = delete;

    bool send(std::string_view bytes) { return send_all(fd_, bytes); }
    // Reads on until `done` says what came is enough; false when the host closed first or
    // nothing came for a minute (a limit only a host that stopped answering reaches).
    bool read_until(const std::function<bool(const std::string&)>& done) {
        while (!done(got)) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 60'000) <= 0) return false;
            char buf[16384];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // An HTTP answer's head and its body of Content-Length bytes, taken off what came; empty
    // when none came whole.
    std::string answer() {
        size_t whole = 0;
        bool ok = read_until([&](const std::string& g) {
            size_t end = g.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            size_t at = g.find("Content-Length: ");
            size_t length = at == std::string::npos || at > end ? 0 : std::stoul(g.substr(at + 16));
            whole = end + 4 + length;
            return g.size() >= whole;
        });
        if (!ok) return {};
        std::string out = got.substr(0, whole);
        got.erase(0, whole);
        return out;
    }
    // The WebSocket's next frame from the host: opcode and payload; opcode -1 when none came.
    std::pair<int, std::string> frame() {
        size_t header = 0, length = 0;
        bool ok = read_until([&](const std::string& g) {
            if (g.size() < 2) return false;
            length = static_cast<uint8_t>(g[1]) & 0x7f;
            header = 2;
            if (length == 126) header = 4;
            if (length == 127) header = 10;
            if (g.size() < header) return false;
            if (header > 2) {
                length = 0;
                for (size_t i = 2; i < header; ++i) length = length << 8 | static_cast<uint8_t>(g[i]);
            }
            return g.size() >= header + length;
        });
        if (!ok) return {-1, {}};
        std::pair<int, std::string> out{static_cast<uint8_t>(got[0]) & 0x0f, got.substr(header, length)};
        got.erase(0, header + length);
        return out;
    }
    // Lets go of the connection; with a close frame it waits for the host's before it closes.
    void end(Ending how) {
        if (fd_ < 0) return;
        if (how == Ending::close_frame && send(masked(8, std::string("\x03\xe8", 2)))) {
            for (auto f = frame(); f.first != -1 && f.first != 8; f = frame()) {
            }
        }
        if (how == Ending::reset) {
            linger now{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        close(fd_);
        fd_ = -1;
    }

    // A client's frame, masked as a client must; `fin`: the last of its message.
    static std::string masked(uint8_t opcode, std::string_view payload, bool fin = true) {
        std::string f;
        f += static_cast<char>((fin ? 0x80 : 0) | opcode);
        if (payload.size() < 126) {
            f += static_cast<char>(0x80 | payload.size());
        } else {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(payload.size() >> 8);
            f += static_cast<char>(payload.size() & 0xff);
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(mask, 4);
        for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
        return f;
    }

    bool connected = false;
    std::string got;  // read and not yet taken

private:
    int fd_;
};

// One WebSocket round: opens the socket with `upgrade` (a whole request head), sends `call`,
// reads until a text frame that holds `answer` (the host's events may come first), and lets
// go as `how` says. False when the socket did not open or no answer came.
inline bool websocket_round(uint16_t port, const std::string& upgrade, const std::string& call,
                            const std::string& answer, Ending how) {
    Conn c(port);
    if (!c.connected || !c.send(upgrade)) return false;
    if (!c.read_until([](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; })) return false;
    if (!c.got.starts_with("HTTP/1.1 101")) return false;
    c.got.erase(0, c.got.find("\r\n\r\n") + 4);
    if (!c.send(Conn::masked(1, call))) return false;
    for (;;) {
        auto [opcode, payload] = c.frame();
        if (opcode == -1 || opcode == 8) return false;
        if (opcode == 1 && payload.find(answer) != std::string::npos) break;
    }
    c.end(how);
    return true;
}

// Runs `clients` threads at once, each making `rounds` rounds of `one(client, round)`; answers
// how many rounds failed.
inline int run(int clients, int rounds, const std::function<bool(int client, int round)>& one) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
            for (int round = 0; round < rounds; ++round) {
                if (!one(client, round)) ++failed;
            }
        });
    }
    for (auto& t : threads) t.join();
    return failed;
}

}  // namespace churn
