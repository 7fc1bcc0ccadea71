#include "page_server.h"

#include <libsoup/soup.h>
#include <openssl/sha.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "local_files.h"
#include "loopback.h"
#include "page_assets.h"
#include "shell/app_config.h"
#include "shell/asset_scope.h"

namespace host {

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string session_mark(std::string_view part) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(part.data()), part.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

SessionMarks SessionMarks::of(const PageSession& session) {
    return SessionMarks{session_mark(session.cookie), session_mark(session.key), session_mark(session.asset)};
}

bool SessionMarks::key_is(std::string_view presented) const {
    return same_secret(session_mark(presented), key);
}

bool SessionMarks::asset_is(std::string_view presented) const {
    return same_secret(session_mark(presented), asset);
}

namespace {

// The page's policy in a browser: everything from this origin only, its WebSocket
// included; release-note images also from where the update feed that is asked lives, as in
// the window's policy.
std::string page_policy() {
    auto config = lib::generated_context();
    std::string images = "'self' data:";
    for (const std::string& source : lib::release_image_sources(config ? *config : lib::AppConfig{})) {
        images += " " + source;
    }
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src " + images +
           "; media-src 'self'; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; "
           "form-action 'none'; frame-ancestors 'none'";
}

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

std::string PageSessions::open_secret() const {
    std::lock_guard lock(mutex_);
    return open_;
}

PageSessions::Opening PageSessions::open(std::string_view presented) {
    std::unique_lock lock(mutex_);
    Opening out;
    if (!spent_ && !open_.empty() && same_secret(presented, open_)) {
        auto cookie = random_token();
        auto key = random_token();
        auto asset = random_token();
        auto code = random_token();
        if (!cookie || !key || !asset || !code) return out;
        spent_ = true;
        PageSession session{*cookie, *key, *asset};
        SessionMarks marks = SessionMarks::of(session);
        spent_secrets_.emplace_back(open_, marks.cookie);
        sessions_.push_back(Live{std::move(marks), *code, session, 0, Clock::now()});
        out.kind = Opening::Kind::opened;
        out.session = std::move(session);
        out.code = *code;
        changed(lock);
        return out;
    }
    const std::string* opened = nullptr;
    for (const auto& [secret, cookie] : spent_secrets_) {
        if (same_secret(presented, secret)) opened = &cookie;
    }
    if (!opened) return out;
    out.kind = Opening::Kind::spent;
    if (std::erase_if(sessions_, [&](const Live& s) { return s.marks.cookie == *opened; })) out.ended = *opened;
    // The one who presented it needs a way in that works, and the current one is gone.
    if (spent_) {
        if (auto fresh = random_token()) {
            open_ = *fresh;
            spent_ = false;
            out.renewed = true;
        }
    }
    if (out.ended) changed(lock);
    return out;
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
        KeptSession k{s.marks, std::nullopt};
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
        // Its code was traded in the run that opened it, or can be no more.
        Live live{k.session, {}, std::nullopt, 0, now};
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

PageSessions::Live* PageSessions::live(const char* cookie_header) {
    if (!cookie_header) return nullptr;
    auto value = cookie_value(cookie_header, kSessionCookie);
    if (!value) return nullptr;
    expire(Clock::now());
    for (Live& s : sessions_) {
        if (same_secret(session_mark(*value), s.marks.cookie)) return &s;
    }
    return nullptr;
}

std::optional<SessionMarks> PageSessions::find(const char* cookie_header) {
    std::lock_guard lock(mutex_);
    Live* s = live(cookie_header);
    return s ? std::optional<SessionMarks>(s->marks) : std::nullopt;
}

bool PageSessions::code_matches(const char* cookie_header, std::string_view code) {
    std::lock_guard lock(mutex_);
    Live* s = live(cookie_header);
    return s && !s->code.empty() && same_secret(code, s->code);
}

std::optional<PageSession> PageSessions::trade(const char* cookie_header, std::string_view code) {
    std::lock_guard lock(mutex_);
    Live* s = live(cookie_header);
    if (!s || s->code.empty() || !s->untraded || !same_secret(code, s->code)) return std::nullopt;
    s->code.clear();
    auto parts = std::move(s->untraded);
    s->untraded.reset();
    return parts;
}

void PageSessions::socket_opened(const std::string& cookie) {
    std::unique_lock lock(mutex_);
    bool first = false;
    for (Live& s : sessions_) {
        if (s.marks.cookie == cookie && s.sockets++ == 0) first = true;
    }
    if (first) changed(lock);
}

void PageSessions::socket_closed(const std::string& cookie) {
    std::unique_lock lock(mutex_);
    bool last = false;
    for (Live& s : sessions_) {
        if (s.marks.cookie == cookie && s.sockets > 0 && --s.sockets == 0) {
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
    if (html) soup_message_headers_replace(h, "Content-Security-Policy", page_policy().c_str());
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

void forbidden(SoupServerMessage* msg) {
    soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "forbidden", 9);
}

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
    if (!file) return forbidden(msg);
    const char* range = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Range");
    auto job = std::make_shared<FileJob>(
        FileJob{msg, *file, range ? std::optional<std::string>(range) : std::nullopt, std::move(on_loop)});
    g_object_ref(msg);
    soup_server_message_pause(msg);
    // A slow disk or a network folder holds a worker, never the thread that answers: the
    // scope, which resolves the path, is asked there too.
    auto refused = on_file_worker(*file, [job] {
        std::optional<FilePart> part;
        if (lib::asset_scope().allows(job->path)) {
            part = read_file_part(job->path, job->range ? std::optional<std::string_view>(*job->range) : std::nullopt,
                                  kMaxServedPart, kMaxServedWhole);
        }
        auto read = std::make_shared<std::optional<FilePart>>(std::move(part));
        job->on_loop([job, read] {
            if (*read) {
                answer_part(job->msg, job->path, **read);
            } else {
                forbidden(job->msg);
            }
            soup_server_message_unpause(job->msg);
            g_object_unref(job->msg);
        });
    });
    if (refused) {
        job->on_loop([job, why = std::move(*refused)] {
            soup_server_message_set_status(job->msg, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
            soup_server_message_set_response(job->msg, "text/plain", SOUP_MEMORY_COPY, why.data(), why.size());
            soup_server_message_unpause(job->msg);
            g_object_unref(job->msg);
        });
    }
}

namespace {

std::string html_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

void answer_html(SoupServerMessage* msg, guint status, const std::string& html) {
    common_headers(msg);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, html.data(), html.size());
}

// The browser's first language that the page has texts in: "zh" or "en".
std::string_view page_language(std::string_view accept_language) {
    while (!accept_language.empty()) {
        size_t end = accept_language.find(',');
        std::string_view tag = accept_language.substr(0, end);
        accept_language = end == std::string_view::npos ? std::string_view() : accept_language.substr(end + 1);
        while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
        tag = tag.substr(0, tag.find(';'));
        std::string lower(tag.substr(0, 2));
        for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
        if (lower == "zh" || lower == "en") return lower == "zh" ? "zh" : "en";
    }
    return "en";
}

}  // namespace

void answer_opening(SoupServerMessage* msg, const PageSession& session, std::string_view code) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    std::string set = std::string(kSessionCookie) + "=" + session.cookie + "; Path=/; HttpOnly; SameSite=Strict";
    soup_message_headers_append(h, "Set-Cookie", set.c_str());
    std::string next = "/#code=" + std::string(code);
    answer_html(msg, SOUP_STATUS_OK,
                "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                    next + "\"><title>Zephlin</title></head><body><a href=\"" + next +
                    "\">Zephlin</a></body></html>\n");
}

void answer_session(SoupServerMessage* msg, const PageSession& session) {
    common_headers(msg);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
    std::string body = "{\"key\":\"" + session.key + "\",\"asset\":\"" + session.asset + "\"}";
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, body.data(), body.size());
}

void answer_spent(SoupServerMessage* msg, bool ended, std::string_view accept_language,
                  const std::string& open_file) {
    bool zh = page_language(accept_language) == "zh";
    std::string file = html_text(open_file);
    std::string heading = zh ? "此地址已经用过" : "This address has already been used";
    std::string what = ended ? (zh ? "打开地址只能用一次。它打开的页面已被关闭，以防在你之前有别人打开了它。"
                                   : "An opening address works once. The page it opened has been closed, in case "
                                     "someone other than you opened it first.")
                             : (zh ? "打开地址只能用一次，并且只在给出它的 Zephlin 运行时有效。"
                                   : "An opening address works once, and only while the Zephlin that gave it runs.");
    std::string how =
        open_file.empty()
            ? (zh ? "要再次打开 Zephlin，请使用 Zephlin 在启动处打印的最新地址。"
                  : "To open Zephlin again, use the latest address Zephlin printed where it was started.")
            : (zh ? "要再次打开 Zephlin，请在浏览器中打开文件 <code>" + file + "</code>（例如 <code>xdg-open " + file +
                        "</code>）：它存有现在可用的地址。"
                  : "To open Zephlin again, open the file <code>" + file +
                        "</code> in your browser (for example <code>xdg-open " + file +
                        "</code>): it holds the address that works now.");
    answer_html(msg, SOUP_STATUS_UNAUTHORIZED,
                std::string("<!doctype html><html lang=\"") + (zh ? "zh-CN" : "en") +
                    "\"><head><meta charset=\"utf-8\"><title>Zephlin</title><style>body{font:16px/1.5 "
                    "system-ui,sans-serif;max-width:40em;margin:4em auto;padding:0 1em}code{word-break:break-all}"
                    "</style></head><body><h1>" +
                    heading + "</h1><p>" + what + "</p><p>" + how + "</p></body></html>\n");
}

}  // namespace host
