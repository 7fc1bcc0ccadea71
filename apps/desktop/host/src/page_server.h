// Serving the compiled-in page to a browser through the loopback host. The address to
// open carries a one-time secret ("?open=..."); the first GET that presents it opens a
// session and redirects to the same address without it, so the secret is spent and never
// kept in the browser's history. A session has three parts:
//   - a cookie (HttpOnly, SameSite=Strict) that admits the page's own files;
//   - a key, handed to the page in the redirect's fragment (never sent to a server), that
//     the page keeps in its tab and presents on its calls (header "X-Zephlin-Session") and
//     its WebSocket (subprotocol "zl-session.<key>");
//   - an asset path, also in the fragment, under which the page loads local files
//     ("/asset/<asset path>/<file>").
// The browser sends the cookie to every server of 127.0.0.1 whatever its port, so the
// cookie alone opens nothing but the page's files; the key and the asset path stay with the
// page's own origin. A session that has had no WebSocket for a while ends.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _SoupServerMessage SoupServerMessage;

namespace host {

inline constexpr std::string_view kSessionCookie = "zl_session";
inline constexpr std::string_view kSessionHeader = "X-Zephlin-Session";
inline constexpr std::string_view kSessionProtocol = "zl-session.";
// The subprotocol the host answers to a page that offers its session's.
inline constexpr const char* kPageProtocol = "zephlin";

// What a session's holder presents: a cookie, a key and an asset path.
struct PageSession {
    std::string cookie;
    std::string key;
    std::string asset;
};

// A session as it outlives the program: its parts and, when none of its WebSockets was
// open, since when it has had none (system clock).
struct KeptSession {
    PageSession session;
    std::optional<std::chrono::system_clock::time_point> idle_since;
};

class PageSessions {
public:
    using Clock = std::chrono::steady_clock;

    // `open_secret` empty: 16 random bytes in hex.
    explicit PageSessions(std::string open_secret = {});

    // How long a session lives without a WebSocket.
    void set_idle(std::chrono::milliseconds idle);
    // The secret of the address to open, until it is spent.
    const std::string& open_secret() const { return open_; }
    // Spends the opening secret when it is the one presented: answers the new session;
    // nothing when it is wrong or already spent.
    std::optional<PageSession> open(std::string_view presented);
    // The live session whose cookie a "Cookie" header carries, or nothing.
    std::optional<PageSession> find(const char* cookie_header);
    // A WebSocket of the session (named by its cookie) opened or closed: while one is open
    // the session lives.
    void socket_opened(const std::string& cookie);
    void socket_closed(const std::string& cookie);

    // The live sessions, to be kept when the program ends.
    std::vector<KeptSession> kept();
    // Takes back sessions of an earlier run: one that had a WebSocket then gets the whole
    // idle time from now, for its page to come back; one idle too long is dropped.
    void restore(const std::vector<KeptSession>& kept);
    // Called, on the caller's thread and without the lock, whenever what kept() answers
    // changes: a session opened, its first WebSocket opened or its last one closed.
    void on_change(std::function<void()> changed);

private:
    struct Live {
        PageSession session;
        size_t sockets = 0;
        Clock::time_point idle_since;
    };
    void expire(Clock::time_point now);
    // Unlocks and calls the change callback.
    void changed(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::string open_;
    bool spent_ = false;
    std::chrono::milliseconds idle_{std::chrono::minutes(10)};
    std::vector<Live> sessions_;
    std::function<void()> changed_;
};

// True when two secrets are equal, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// The session key a "Sec-WebSocket-Protocol" header offers, or nothing.
std::optional<std::string_view> offered_session_key(std::string_view protocols);

// The value of one cookie in a "Cookie" header, or nothing.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// Answers a GET of a page file: the file with its type and the page's policy headers, or
// 404 for a path the page does not have.
void serve_page_file(SoupServerMessage* msg, std::string_view path);

// Answers a GET of "/asset/<percent-encoded path>" (the asset path of a session already
// taken off): the local file when the page may show it (the same scope as the window's
// local-file protocol), with byte ranges for clips; 403 for a path it may not, 404 for a
// file that cannot be read or is not a regular file. The file is read on a worker thread,
// the message paused meanwhile; `on_loop` runs the answer on the server's thread.
void serve_local_file(SoupServerMessage* msg, std::string_view path,
                      std::function<void(std::function<void()>)> on_loop);

// A part of a file served at once, at most: a browser asks again for the rest of a clip.
inline constexpr uint64_t kMaxServedPart = 16u << 20;
// A file served whole, at most.
inline constexpr uint64_t kMaxServedWhole = 256u << 20;

// Answers the opening GET: the session cookie and a redirect to "/" whose fragment
// carries the session's key and asset path.
void redirect_with_session(SoupServerMessage* msg, const PageSession& session);

}  // namespace host
