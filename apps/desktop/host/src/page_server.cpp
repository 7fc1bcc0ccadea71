#include "page_server.h"

#include <libsoup/soup.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "local_files.h"
#include "loopback.h"
#include "page_assets.h"
#include "shell/asset_scope.h"

namespace host {

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

namespace {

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

void PageSessions::set_idle(std::chrono::milliseconds idle) {
    std::lock_guard lock(mutex_);
    idle_ = idle;
}

std::optional<PageSession> PageSessions::open(std::string_view presented) {
    std::unique_lock lock(mutex_);
    if (spent_ || open_.empty() || !same_secret(presented, open_)) return std::nullopt;
    auto cookie = random_token();
    auto key = random_token();
    auto asset = random_token();
    if (!cookie || !key || !asset) return std::nullopt;
    spent_ = true;
    Live live{PageSession{*cookie, *key, *asset}, 0, Clock::now()};
    sessions_.push_back(live);
    changed(lock);
    return live.session;
}

void PageSessions::changed(std::unique_lock<std::mutex>& lock) {
    auto call = changed_;
    lock.unlock();
    if (call) call();
}

std::vector<KeptSession> PageSessions::kept() {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    expire(now);
    auto wall = std::chrono::system_clock::now();
    std::vector<KeptSession> out;
    for (const Live& s : sessions_) {
        KeptSession k{s.session, std::nullopt};
        if (s.sockets == 0) {
            k.idle_since = wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - s.idle_since);
        }
        out.push_back(std::move(k));
    }
    return out;
}

void PageSessions::restore(const std::vector<KeptSession>& kept) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    auto wall = std::chrono::system_clock::now();
    for (const KeptSession& k : kept) {
        if (k.session.cookie.empty() || k.session.key.empty() || k.session.asset.empty()) continue;
        Live live{k.session, 0, now};
        if (k.idle_since) {
            // A clock set back counts as no time passed.
            auto idle = std::max(wall - *k.idle_since, std::chrono::system_clock::duration::zero());
            if (idle >= idle_) continue;
            live.idle_since = now - std::chrono::duration_cast<Clock::duration>(idle);
        }
        sessions_.push_back(std::move(live));
    }
}

void PageSessions::on_change(std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    changed_ = std::move(changed);
}

void PageSessions::expire(Clock::time_point now) {
    std::erase_if(sessions_, [&](const Live& s) { return s.sockets == 0 && now - s.idle_since >= idle_; });
}

std::optional<PageSession> PageSessions::find(const char* cookie_header) {
    if (!cookie_header) return std::nullopt;
    auto value = cookie_value(cookie_header, kSessionCookie);
    if (!value) return std::nullopt;
    std::lock_guard lock(mutex_);
    expire(Clock::now());
    for (const Live& s : sessions_) {
        if (same_secret(*value, s.session.cookie)) return s.session;
    }
    return std::nullopt;
}

void PageSessions::socket_opened(const std::string& cookie) {
    std::unique_lock lock(mutex_);
    bool first = false;
    for (Live& s : sessions_) {
        if (s.session.cookie == cookie && s.sockets++ == 0) first = true;
    }
    if (first) changed(lock);
}

void PageSessions::socket_closed(const std::string& cookie) {
    std::unique_lock lock(mutex_);
    bool last = false;
    for (Live& s : sessions_) {
        if (s.session.cookie == cookie && s.sockets > 0 && --s.sockets == 0) {
            s.idle_since = Clock::now();
            last = true;
        }
    }
    if (last) changed(lock);
}

std::optional<std::string_view> offered_session_key(std::string_view protocols) {
    while (!protocols.empty()) {
        size_t end = protocols.find(',');
        std::string_view one = protocols.substr(0, end);
        protocols = end == std::string_view::npos ? std::string_view() : protocols.substr(end + 1);
        while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
        if (one.starts_with(kSessionProtocol)) return one.substr(kSessionProtocol.size());
    }
    return std::nullopt;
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

namespace {

// The page's files, each decompressed once and kept: every answer shares those bytes, so a
// client that asks again and again and never reads its answers holds no copies.
const PageAsset* shared_page_asset(std::string_view path) {
    static std::mutex mutex;
    static std::map<std::string, PageAsset, std::less<>> files;
    std::lock_guard lock(mutex);
    if (auto it = files.find(path); it != files.end()) return &it->second;
    auto file = page_asset(path);
    if (!file) return nullptr;
    return &files.emplace(std::string(path), std::move(*file)).first->second;
}

}  // namespace

void serve_page_file(SoupServerMessage* msg, std::string_view path) {
    common_headers(msg);
    const PageAsset* file = shared_page_asset(path);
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
    soup_server_message_set_response(msg, file->mime.c_str(), SOUP_MEMORY_STATIC, file->bytes.data(),
                                     file->bytes.size());
}

namespace {

struct FileJob {
    SoupServerMessage* msg;  // held and paused until answered
    std::filesystem::path path;
    std::optional<std::string> range;
    std::function<void(std::function<void()>)> on_loop;
};

void answer_part(SoupServerMessage* msg, const std::filesystem::path& path, FilePart& part) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    std::string mime(local_file_mime(path));
    auto plain = [&](guint status, const char* text) {
        soup_server_message_set_status(msg, status, nullptr);
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, text, strlen(text));
    };
    switch (part.kind) {
    case FilePart::Kind::unreadable:
        return plain(SOUP_STATUS_NOT_FOUND, "not found");
    case FilePart::Kind::too_large:
        return plain(SOUP_STATUS_INTERNAL_SERVER_ERROR, "too large to send whole: ask for a range");
    case FilePart::Kind::unsatisfiable:
        soup_message_headers_replace(h, "Content-Range", ("bytes */" + std::to_string(part.size)).c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
        return;
    case FilePart::Kind::part: {
        std::string content_range = "bytes " + std::to_string(part.first) + "-" + std::to_string(part.last) + "/" +
                                    std::to_string(part.size);
        soup_message_headers_replace(h, "Content-Range", content_range.c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
        break;
    }
    case FilePart::Kind::whole:
        soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
        break;
    }
    soup_message_headers_set_content_type(h, mime.c_str(), nullptr);
    auto* bytes = new std::string(std::move(part.bytes));
    GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    soup_message_body_append_bytes(soup_server_message_get_response_body(msg), body);
    g_bytes_unref(body);
}

}  // namespace

void serve_local_file(SoupServerMessage* msg, std::string_view path,
                      std::function<void(std::function<void()>)> on_loop) {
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
    const char* range = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Range");
    auto* job = new FileJob{msg, *file, range ? std::optional<std::string>(range) : std::nullopt, std::move(on_loop)};
    g_object_ref(msg);
    soup_server_message_pause(msg);
    // A slow disk or a network folder holds a worker, never the thread that answers.
    GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_set_task_data(task, job, nullptr);
    g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
        auto* job = static_cast<FileJob*>(data);
        auto part = std::make_shared<FilePart>(read_file_part(
            job->path, job->range ? std::optional<std::string_view>(*job->range) : std::nullopt, kMaxServedPart,
            kMaxServedWhole));
        job->on_loop([msg = job->msg, path = job->path, part] {
            answer_part(msg, path, *part);
            soup_server_message_unpause(msg);
            g_object_unref(msg);
        });
        delete job;
        g_task_return_boolean(task, TRUE);
    });
    g_object_unref(task);
}

void redirect_with_session(SoupServerMessage* msg, const PageSession& session) {
    common_headers(msg);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    std::string set = std::string(kSessionCookie) + "=" + session.cookie + "; Path=/; HttpOnly; SameSite=Strict";
    soup_message_headers_append(h, "Set-Cookie", set.c_str());
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    // The fragment stays in the browser: the page takes the key and the asset path from
    // it and drops it from the address.
    std::string location = "/#session=" + session.key + "&asset=" + session.asset;
    soup_message_headers_replace(h, "Location", location.c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_SEE_OTHER, nullptr);
}

}  // namespace host
