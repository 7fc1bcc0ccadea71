#include "page_server.h"

#include <libsoup/soup.h>

#include "local_files.h"
#include "loopback.h"
#include "page_assets.h"
#include "shell/asset_scope.h"

namespace host {

namespace {

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The page's policy in a browser: everything from this origin only, its WebSocket
// included; release-note images from https and from loopback test feeds.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https: http://127.0.0.1:* http://localhost:*; media-src 'self'; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; "
    "frame-ancestors 'none'";

void common_headers(SoupServerMessage* msg) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
}

}  // namespace

PageSessions::PageSessions(std::string open_secret) : open_(std::move(open_secret)) {
    if (open_.empty()) {
        auto token = random_token();
        open_ = token ? *token : std::string();
    }
}

std::optional<std::string> PageSessions::open(std::string_view presented) {
    std::lock_guard lock(mutex_);
    if (spent_ || open_.empty() || !same_secret(presented, open_)) return std::nullopt;
    auto session = random_token();
    if (!session) return std::nullopt;
    spent_ = true;
    sessions_.insert(*session);
    return *session;
}

bool PageSessions::admits(const char* cookie_header) const {
    if (!cookie_header) return false;
    auto value = cookie_value(cookie_header, kSessionCookie);
    if (!value) return false;
    std::lock_guard lock(mutex_);
    for (const std::string& s : sessions_) {
        if (same_secret(*value, s)) return true;
    }
    return false;
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    }
    return std::nullopt;
}

void serve_page_file(SoupServerMessage* msg, std::string_view path) {
    common_headers(msg);
    auto file = page_asset(path);
    if (!file) {
        soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "not found", 9);
        return;
    }
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    bool html = file->mime.starts_with("text/html");
    if (html) soup_message_headers_replace(h, "Content-Security-Policy", kPolicy);
    // The hashed assets never change under their name; the page itself always may.
    soup_message_headers_replace(h, "Cache-Control", html ? "no-store" : "max-age=31536000, immutable");
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, file->mime.c_str(), SOUP_MEMORY_COPY, file->bytes.data(), file->bytes.size());
}

void serve_local_file(SoupServerMessage* msg, std::string_view path) {
    common_headers(msg);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Accept-Ranges", "bytes");
    // A photo can change under its name (edited, replaced): always asked again.
    soup_message_headers_replace(h, "Cache-Control", "no-cache");
    auto file = asset_route_path(path);
    if (!file || !lib::asset_scope().allows(*file)) {
        soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "forbidden", 9);
        return;
    }
    GMappedFile* mapped = g_mapped_file_new(file->c_str(), FALSE, nullptr);
    if (!mapped) {
        soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "not found", 9);
        return;
    }
    GBytes* whole = g_mapped_file_get_bytes(mapped);
    g_mapped_file_unref(mapped);
    uint64_t size = g_bytes_get_size(whole);
    const char* range_text =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Range");
    ByteRange range = byte_range(range_text ? std::optional<std::string_view>(range_text) : std::nullopt, size);
    std::string mime(local_file_mime(*file));
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (range.kind == ByteRange::Kind::unsatisfiable) {
        soup_message_headers_replace(h, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
    } else if (range.kind == ByteRange::Kind::part) {
        GBytes* part = g_bytes_new_from_bytes(whole, range.first, range.last - range.first + 1);
        std::string content_range = "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                    std::to_string(size);
        soup_message_headers_replace(h, "Content-Range", content_range.c_str());
        soup_message_headers_set_content_type(h, mime.c_str(), nullptr);
        soup_message_body_append_bytes(body, part);
        g_bytes_unref(part);
        soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
    } else {
        soup_message_headers_set_content_type(h, mime.c_str(), nullptr);
        soup_message_body_append_bytes(body, whole);
        soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    }
    g_bytes_unref(whole);
}

void redirect_with_session(SoupServerMessage* msg, const std::string& cookie) {
    common_headers(msg);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    std::string set = std::string(kSessionCookie) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict";
    soup_message_headers_append(h, "Set-Cookie", set.c_str());
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    soup_server_message_set_redirect(msg, SOUP_STATUS_SEE_OTHER, "/");
}

}  // namespace host
