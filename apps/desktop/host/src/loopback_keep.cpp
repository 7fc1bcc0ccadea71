#include "loopback_keep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ranges>
#include <string_view>
#include <vector>
#include <cerrno>
#include <charconv>
#include <fstream>

#include "base/errors.h"
#include "base/fsys.h"
#include "base/room.h"
#include "base/random.h"
#include "cache/cache.h"
#include "connections.h"
#include "json/json.h"

namespace host {

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

system_clock::time_point at(int64_t ms) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(milliseconds(ms)));
}

int64_t ms_of(system_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

const std::string* text_of(const json::Value& entry, std::string_view key) {
    const json::Value* v = entry.find(key);
    return v ? v->get_string() : nullptr;
}

constexpr uint64_t kMaxKeep = 1u << 20;

uint16_t port_of(const json::Value& root) {
    const json::Value* port = root.find("port");
    auto p = port ? port->get_u64() : std::nullopt;
    return p && *p > 0 && *p <= UINT16_MAX ? static_cast<uint16_t>(*p) : 0;
}

// The port of a damaged record whose start still reads whole, as save_loopback_keep
// writes it first: `{"port":N,` (cut or not, the digits must end before the damage).
uint16_t leading_port(std::string_view text) {
    constexpr std::string_view head = "{\"port\":";
    if (!text.starts_with(head)) return 0;
    text.remove_prefix(head.size());
    size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || digits > 5) return 0;
    if (text[digits] != ',' && text[digits] != '}') return 0;
    unsigned port = 0;
    std::from_chars(text.data(), text.data() + digits, port);
    return port <= UINT16_MAX ? static_cast<uint16_t>(port) : 0;
}

constexpr std::string_view kNameStart = "zephlin-", kNameEnd = ".localhost";

// Whether the text is a name as the host makes them ("zephlin-<32 hex digits>.localhost").
bool host_name(std::string_view name) {
    return name.size() == kNameStart.size() + 32 + kNameEnd.size() && name.starts_with(kNameStart) &&
           name.ends_with(kNameEnd) &&
           name.substr(kNameStart.size(), 32).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What still reads of a damaged record: the runs' names and the key marks of its sessions
// (those before its ended ones, and the keys their pages held before a wake), each whole, so
// that the tabs of those sessions can be told that they were set aside. The record holds the
// sessions before the names, so that names that read come with every key mark.
void salvage(std::string_view text, LoopbackKeep& keep) {
    const size_t name_size = kNameStart.size() + 32 + kNameEnd.size();
    for (size_t at = text.find(kNameStart); at != std::string_view::npos; at = text.find(kNameStart, at + 1)) {
        std::string_view name = text.substr(at, name_size);
        if (host_name(name) && keep.names.size() < kKeptNames && std::ranges::find(keep.names, name) == keep.names.end()) {
            keep.names.emplace_back(name);
        }
    }
    std::string_view live = text.substr(0, text.find("\"ended\":"));
    std::vector<std::string> keys;
    for (size_t at = live.find("key_sha256\":\""); at != std::string_view::npos;
         at = live.find("key_sha256\":\"", at + 1)) {
        // A session's own ("key_sha256") or its page's before a wake ("woken_key_sha256").
        std::string_view before = live.substr(0, at);
        if (!before.ends_with("\"") && !before.ends_with("\"woken_")) continue;
        std::string_view mark = live.substr(at + std::string_view("key_sha256\":\"").size(), 65);
        if (mark.size() == 65 && mark.back() == '"' &&
            mark.substr(0, 64).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
            keys.emplace_back(mark.substr(0, 64));
        }
    }
    // The newest first, as many as a record of this version holds.
    for (auto it = keys.rbegin(); it != keys.rend() && keep.set_aside_keys.size() < 2 * kKeptSessions; ++it) {
        keep.set_aside_keys.push_back(*it);
    }
}

// The runs' names of the record (or of its stand-in's), those made as the host makes them.
void read_names(const json::Value& holder, std::vector<std::string>& out) {
    const json::Value* names = holder.find("names");
    for (const json::Value& entry : names && names->get_array() ? *names->get_array() : json::Array()) {
        const std::string* name = entry.get_string();
        // Only a name as the host makes them can stand in a Host line it compares with.
        if (!name || !host_name(*name)) continue;
        if (out.size() < kKeptNames) out.push_back(*name);
    }
}

// The sessions and the ended ones of the record (or of its stand-in's), without the entries
// that are not whole; false when either is there but not a list.
bool read_sessions(const json::Value& holder, std::vector<KeptSession>& out, std::vector<EndedSession>& ended_out) {
    const json::Value* sessions = holder.find("sessions");
    const json::Array* list = sessions ? sessions->get_array() : nullptr;
    const json::Value* ended = holder.find("ended");
    if ((sessions && !list) || (ended && !ended->get_array())) return false;
    if (!list) return true;
    for (const json::Value& entry : *list) {
        const std::string* cookie = text_of(entry, "cookie_sha256");
        const std::string* key = text_of(entry, "key_sha256");
        const std::string* asset = text_of(entry, "asset_sha256");
        if (!cookie || !key || !asset) continue;
        KeptSession kept{SessionMarks{*cookie, *key, *asset}, std::nullopt};
        if (const json::Value* idle = entry.find("idle_since"); idle && !idle->is_null()) {
            auto ms = idle->get_i64();
            if (!ms) continue;
            kept.idle_since = at(*ms);
        }
        if (const json::Value* current = entry.find("current")) kept.current = current->get_bool().value_or(false);
        if (const std::string* resume = text_of(entry, "resume_sha256")) kept.resume = *resume;
        if (const std::string* before = text_of(entry, "resume_before_sha256")) kept.resume_before = *before;
        const std::string* woken_by = text_of(entry, "woken_by_sha256");
        const std::string* woken_key = text_of(entry, "woken_key_sha256");
        if (woken_by && woken_key) {
            kept.woken_by = *woken_by;
            kept.woken_key = *woken_key;
        }
        out.push_back(std::move(kept));
    }
    const json::Array* gone = ended ? ended->get_array() : nullptr;
    for (const json::Value& entry : gone ? *gone : json::Array()) {
        const std::string* key = text_of(entry, "key_sha256");
        const std::string* why = text_of(entry, "why");
        const json::Value* when = entry.find("at");
        auto ms = when ? when->get_i64() : std::nullopt;
        if (!key || !why || !ms) continue;
        ended_out.push_back(EndedSession{*key, *why, at(*ms)});
    }
    return true;
}

// A record that cannot be read is moved aside, never written over: the sessions in it are
// lost (their tabs open the page again from the opening file, and are told so as far as the
// record still reads), its port is kept when it still reads, and the log and standard error
// say so. Without `aside` it is left as it is, and nothing of it counts.
LoopbackKeep set_aside(const std::filesystem::path& file, bool aside, const std::string& why, uint16_t port,
                       std::string_view text = {}) {
    LoopbackKeep keep;
    if (!aside) return keep;
    keep.port = port;
    if (port) salvage(text, keep);
    cache::set_aside(file, why + ": the page's sessions were not kept, so a tab opened before needs the opening "
                                 "file again; " +
                               (port ? "its port " + std::to_string(port) + " still reads and is kept"
                                     : std::string("its port was lost too, and with it the page's settings, which "
                                                   "the browser keeps by address")));
    return keep;
}

void write_sessions(json::Object& root, const std::vector<KeptSession>& kept, const std::vector<EndedSession>& gone) {
    json::Array sessions;
    for (const KeptSession& s : kept) {
        json::Object entry(json::Order::insertion);
        entry.set("cookie_sha256", s.session.cookie);
        entry.set("key_sha256", s.session.key);
        entry.set("asset_sha256", s.session.asset);
        if (s.idle_since) {
            entry.set("idle_since", ms_of(*s.idle_since));
        } else {
            entry.set("idle_since", json::Value());
        }
        entry.set("current", s.current);
        if (!s.resume.empty()) entry.set("resume_sha256", s.resume);
        if (!s.resume_before.empty()) entry.set("resume_before_sha256", s.resume_before);
        if (!s.woken_by.empty() && !s.woken_key.empty()) {
            entry.set("woken_by_sha256", s.woken_by);
            entry.set("woken_key_sha256", s.woken_key);
        }
        sessions.push_back(json::Value(std::move(entry)));
    }
    root.set("sessions", json::Value(std::move(sessions)));
    json::Array ended;
    for (const EndedSession& e : gone) {
        json::Object entry(json::Order::insertion);
        entry.set("key_sha256", e.key);
        entry.set("why", e.why);
        entry.set("at", ms_of(e.at));
        ended.push_back(json::Value(std::move(entry)));
    }
    root.set("ended", json::Value(std::move(ended)));
}

}  // namespace

std::vector<std::string> proven_keys(const LoopbackKeep& keep) { return proven_keys(keep.sessions); }

std::vector<std::string> proven_keys(const std::vector<KeptSession>& sessions) {
    std::vector<std::string> keys;
    for (const KeptSession& k : sessions | std::views::reverse | std::views::take(kKeptSessions)) {
        keys.push_back(k.session.key);
        // A tab whose wake's answer was lost holds the key from before that wake.
        if (!k.woken_key.empty()) keys.push_back(k.woken_key);
    }
    return keys;
}

LoopbackKeep load_loopback_keep(const std::filesystem::path& file, bool set_aside_damaged) {
    const bool aside = set_aside_damaged;
    LoopbackKeep keep;
    auto text = fsys::read_file(file.string(), kMaxKeep);
    if (!text && text.error().code == ENOENT) return keep;
    if (!text && text.error().code == EFBIG) {
        std::string start(kMaxKeep, '\0');
        std::ifstream in(file, std::ios::binary);
        in.read(start.data(), static_cast<std::streamsize>(start.size()));
        start.resize(static_cast<size_t>(in.gcount()));
        return set_aside(file, aside, "larger than 1 MiB", leading_port(start), start);
    }
    if (!text) return set_aside(file, aside, "unreadable (" + text.error().text() + ")", 0);
    auto root = json::parse(*text, json::Order::insertion);
    if (!root) return set_aside(file, aside, "not JSON (" + root.error() + ")", leading_port(*text), *text);
    if (!root->get_object()) return set_aside(file, aside, "not a JSON object", 0);
    keep.port = port_of(*root);
    if (const std::string* language = text_of(*root, "language"); language && (*language == "en" || *language == "zh-CN")) {
        keep.language = *language;
    }
    read_names(*root, keep.names);
    if (const json::Value* store = root->find("page_store"); store && store->get_object()) {
        for (const auto& [name, value] : *store->get_object()) {
            if (const std::string* text = value.get_string()) keep.page_store[name] = *text;
        }
    }
    if (!read_sessions(*root, keep.sessions, keep.ended)) {
        return set_aside(file, aside, "its sessions are not a list", keep.port, *text);
    }
    // What a stand-in run kept for its own port is its tabs' only way back: one that does not
    // read costs them that, not the rest.
    if (const json::Value* stand_in = root->find("stand_in"); stand_in && stand_in->get_object()) {
        keep.stand_in.port = port_of(*stand_in);
        read_names(*stand_in, keep.stand_in.names);
        if (!keep.stand_in.port || keep.stand_in.port == keep.port ||
            !read_sessions(*stand_in, keep.stand_in.sessions, keep.stand_in.ended)) {
            keep.stand_in = {};
        }
    }
    return keep;
}

Result<void> save_loopback_keep(const std::filesystem::path& file, const LoopbackKeep& keep) {
    // In the order a damaged record is read back as far as it goes (see salvage): the port,
    // the sessions' marks, then the names, so that where a name is whole the key marks before
    // it are too; the page's settings, by far the largest part, last.
    json::Object root(json::Order::insertion);
    root.set("port", static_cast<unsigned>(keep.port));
    write_sessions(root, keep.sessions, keep.ended);
    if (!keep.names.empty()) {
        json::Array names;
        for (const std::string& name : keep.names) names.push_back(json::Value(name));
        root.set("names", std::move(names));
    }
    if (!keep.language.empty()) root.set("language", keep.language);
    if (!keep.page_store.empty()) {
        json::Object store(json::Order::insertion);
        for (const auto& [name, value] : keep.page_store) store.set(name, value);
        root.set("page_store", std::move(store));
    }
    // Last, after the first "ended": a damaged record's key marks are salvaged from before it.
    if (keep.stand_in.port) {
        json::Object stand_in(json::Order::insertion);
        stand_in.set("port", static_cast<unsigned>(keep.stand_in.port));
        write_sessions(stand_in, keep.stand_in.sessions, keep.stand_in.ended);
        json::Array names;
        for (const std::string& name : keep.stand_in.names) names.push_back(json::Value(name));
        stand_in.set("names", std::move(names));
        root.set("stand_in", std::move(stand_in));
    }
    std::string text = json::to_string(json::Value(std::move(root))) + "\n";
    auto written = fsys::replace_file(file.string(), text, 0600);
    if (!written) return fail(errors::written_text(written.error(), file.string(), text.size()));
    return {};
}

namespace {

// Whether a socket of the family binds at the port on its loopback address, as the host
// binds: connections of an earlier run that linger do not count. A system without an IPv6
// loopback has no ::1 that anyone could hold.
bool binds(int family, uint16_t port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return family == AF_INET6 && errno == EAFNOSUPPORT;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bool bound = false;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EADDRNOTAVAIL;
    }
    close(fd);
    return bound;
}

}  // namespace

bool nothing_listens(uint16_t port) {
    return binds(AF_INET, port) && binds(AF_INET6, port);
}

bool port_free(uint16_t port) {
    // A connection that another process accepted there while nobody listened counts too.
    return nothing_listens(port) && !port_held(port);
}

std::optional<pid_t> listener_process(uint16_t port) {
    const std::vector<std::string> inodes = listeners_at(port);
    if (inodes.empty()) return std::nullopt;
    // The names in a folder of /proc, whose entries may go while it is read.
    auto names_in = [](const std::string& folder) {
        std::vector<std::string> names;
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            names.push_back(it->path().filename().string());
        }
        return names;
    };
    for (const std::string& process : names_in("/proc")) {
        if (process.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process whose main thread has ended holds its descriptors in its other threads.
        for (const std::string& task : names_in("/proc/" + process + "/task")) {
            const std::string fds = "/proc/" + process + "/task/" + task + "/fd/";
            const std::vector<std::string> open = names_in(fds);
            for (const std::string& fd : open) {
                char link[64];
                ssize_t n = readlink((fds + fd).c_str(), link, sizeof link);
                std::string_view target(link, n > 0 ? static_cast<size_t>(n) : 0);
                if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
                if (std::ranges::find(inodes, target.substr(8, target.size() - 9)) != inodes.end()) {
                    return static_cast<pid_t>(std::stol(process));
                }
            }
            // Its threads share one table of descriptors: one that has it is enough.
            if (!open.empty()) break;
        }
    }
    return std::nullopt;
}

uint16_t lasting_port() {
    unsigned low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (unsigned first = 0; range >> first && first > 0) low = first;
    // Below the ports test servers and the like pick at random, too.
    constexpr unsigned kFrom = 10000;
    const unsigned to = std::min(low, 20000u);
    if (to <= kFrom + 100) return 0;
    for (int attempt = 0; attempt < 32; ++attempt) {
        uint32_t r = 0;
        if (!sysrandom::fill(&r, sizeof r)) return 0;
        auto port = static_cast<uint16_t>(kFrom + r % (to - kFrom));
        if (port_free(port)) return port;
    }
    return 0;
}

}  // namespace host
