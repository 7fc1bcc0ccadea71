// Serving the compiled-in page to a browser through the loopback host. The address to
// open carries a one-time secret ("?open=..."); the first GET that presents it gets a
// session cookie (HttpOnly, SameSite=Strict) and a redirect to the same address without
// it, so the secret is spent and never kept in the browser's history. After that the
// cookie authenticates the page's files, its HTTP calls and its WebSocket.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

typedef struct _SoupServerMessage SoupServerMessage;

namespace host {

inline constexpr std::string_view kSessionCookie = "zl_session";

class PageSessions {
public:
    // `open_secret` empty: 16 random bytes in hex.
    explicit PageSessions(std::string open_secret = {});

    // The secret of the address to open, until it is spent.
    const std::string& open_secret() const { return open_; }
    // Spends the opening secret when it is the one presented: answers a new session's
    // cookie value; nothing when it is wrong or already spent.
    std::optional<std::string> open(std::string_view presented);
    // True when a "Cookie" header carries the cookie of a session opened here.
    bool admits(const char* cookie_header) const;

private:
    mutable std::mutex mutex_;
    std::string open_;
    bool spent_ = false;
    std::set<std::string> sessions_;
};

// The value of one cookie in a "Cookie" header, or nothing.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// Answers a GET of a page file: the file with its type and the page's policy headers, or
// 404 for a path the page does not have.
void serve_page_file(SoupServerMessage* msg, std::string_view path);

// Answers a GET of "/asset/<percent-encoded path>": the local file when the page may show
// it (the same scope as the window's local-file protocol), with byte ranges for clips;
// 403 for a path it may not, 404 for a file that cannot be read.
void serve_local_file(SoupServerMessage* msg, std::string_view path);

// Answers the opening GET: the session cookie and a redirect to "/".
void redirect_with_session(SoupServerMessage* msg, const std::string& cookie);

}  // namespace host
