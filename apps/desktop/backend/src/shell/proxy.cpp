/*
 * Finds the proxy for outgoing requests and hands it to the engine, with the exceptions going to
 * the fetch layer. The desktop's manual setting wins over the environment variables, and that
 * system result is read once and kept for the life of the process. The text in proxy.txt replaces
 * the system's address but not its exceptions, and it is read again on each refresh. A changed
 * file therefore takes effect at the next refresh, a changed desktop setting only after a restart.
 */
#include "shell/proxy.h"

#include <gio/gio.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/fsys.h"
#include "base/text.h"
#include "engine/engine.h"
#include "net/fetch.h"

namespace lib {
namespace {

constexpr uint16_t kDefaultPort = 8080;
constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr const char* kHttpsSchema = "org.gnome.system.proxy.https";

// The lower-case name wins when both are set, and a variable set to the empty text counts as
// unset. The view points into the environment itself, so it must be used before anything changes
// that variable.
std::optional<std::string_view> env(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* value = std::getenv(name);
        if (value && *value) return std::string_view(value);
    }
    return std::nullopt;
}

// One entry of the desktop's or the environment's exception list. "<local>" is the usual
// way to write "simple host names" in these lists (the desktop has no switch of its own).
void add_exception(SystemProxy& out, std::string_view entry) {
    // Trimming comes first, so blank entries, as in "a,,b" or "a, ", add nothing.
    std::string trimmed = text::trim(text::lossy_utf8(entry));
    if (trimmed.empty()) return;
    if (text::ascii_lower(trimmed) == "<local>") {
        out.exclude_simple = true;
        return;
    }
    out.exceptions.push_back(std::move(trimmed));
}

// The desktop's manual HTTPS proxy, or nothing when the proxy schema is not installed
// or names no manual proxy (then the environment decides).
std::optional<SystemProxy> gsettings_proxy() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return std::nullopt;
    // GSettings ends the process on a key its schema lacks: check every key first.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
    GSettingsSchema* https_schema = g_settings_schema_source_lookup(source, kHttpsSchema, TRUE);
    // The null checks must stay in front: g_settings_schema_has_key needs a real schema.
    bool usable = schema && https_schema && g_settings_schema_has_key(schema, "mode") &&
                  g_settings_schema_has_key(schema, "ignore-hosts") &&
                  g_settings_schema_has_key(https_schema, "host") && g_settings_schema_has_key(https_schema, "port");
    // Each successful lookup returned a reference of its own, and either one may be missing here.
    if (schema) g_settings_schema_unref(schema);
    if (https_schema) g_settings_schema_unref(https_schema);
    if (!usable) return std::nullopt;

    // Stays empty unless the mode is "manual" and the host is not blank; other modes, such as
    // "auto", thus fall through to the environment.
    std::optional<SystemProxy> result;
    GSettings* settings = g_settings_new(kSchema);
    gchar* mode = g_settings_get_string(settings, "mode");
    if (std::string_view(mode) == "manual") {
        GSettings* https = g_settings_new(kHttpsSchema);
        gchar* host = g_settings_get_string(https, "host");
        std::string host_text = text::trim(text::lossy_utf8(host));
        if (!host_text.empty()) {
            int port = g_settings_get_int(https, "port");
            // The schema's default port 0 means "not set".
            uint16_t chosen = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : kDefaultPort;
            result.emplace();
            result->proxy = "http://" + host_text + ":" + std::to_string(chosen);
            // The list ends with a null pointer, and g_strfreev frees both the entries and the
            // array.
            gchar** ignore = g_settings_get_strv(settings, "ignore-hosts");
            for (gchar** entry = ignore; entry && *entry; ++entry) add_exception(*result, *entry);
            g_strfreev(ignore);
        }
        g_free(host);
        g_object_unref(https);
    }
    g_free(mode);
    g_object_unref(settings);
    return result;
}

}  // namespace

// Falls back to 8080 for whatever is not a whole number up to 65535: "3128" and "+3128" give 3128,
// while "", "80a", "-1" and "70000" give 8080.
uint16_t proxy_port(std::optional<std::string_view> text) {
    if (!text) return kDefaultPort;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return kDefaultPort;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "80a"; a number too big for `value` shows up in `ec`.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return kDefaultPort;
    return static_cast<uint16_t>(value);
}

SystemProxy proxy_from_env(std::optional<std::string_view> https_proxy, std::optional<std::string_view> no_proxy) {
    SystemProxy result;
    if (!https_proxy) return result;
    std::string address = text::trim(text::lossy_utf8(*https_proxy));
    std::string_view rest = address;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    // When none of these characters occurs, the position is npos and substr keeps the whole text.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The port follows the last ":" unless that colon lies inside an IPv6 literal.
    std::string_view host = rest;
    std::optional<std::string_view> port;
    // In "[::1]" a "]" follows the last colon, so the whole text is the host and the port
    // defaults; "[::1]:3128" splits into "[::1]" and "3128".
    if (auto colon = rest.rfind(':');
        colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    // Catches addresses without a host, such as ":3128" or "user@".
    if (host.empty() || host.ends_with('@')) return result;
    result.proxy = "http://" + std::string(host) + ":" + std::to_string(proxy_port(port));
    if (no_proxy) {
        std::string_view list = *no_proxy;
        // With no comma left, substr takes the rest of the list and the loop ends after that
        // entry.
        while (!list.empty()) {
            size_t comma = list.find(',');
            add_exception(result, list.substr(0, comma));
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return result;
}

SystemProxy system_proxy() {
    // The sources are never mixed: with a desktop proxy, no_proxy is ignored too.
    if (auto from_desktop = gsettings_proxy()) return *from_desktop;
    return proxy_from_env(env("https_proxy", "HTTPS_PROXY"), env("no_proxy", "NO_PROXY"));
}

// Callers arriving together wait for the first one's reading. If that throws, the flag stays unset
// and the next call tries again.
const SystemProxy& system_proxy_once() {
    static std::once_flag once;
    static SystemProxy value;
    std::call_once(once, [] { value = system_proxy(); });
    return value;
}

// A file that is missing, blank or not UTF-8 counts as no override, which leaves the system's
// proxy in force.
std::optional<std::string> proxy_override(const std::filesystem::path& data_dir) {
    auto content = fsys::read_file((data_dir / "proxy.txt").string());
    if (!content || !text::is_utf8(*content)) return std::nullopt;
    std::string trimmed = text::trim(*content);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

void refresh_proxy(const std::filesystem::path& data_dir) {
    // The cached value is shared, so the rules below are lowered in copies.
    const SystemProxy& system = system_proxy_once();
    std::vector<std::string> rules;
    for (const auto& entry : system.exceptions) {
        std::string rule = text::ascii_lower(text::trim(entry));
        if (!rule.empty()) rules.push_back(std::move(rule));
    }
    // These rules are set even when proxy.txt supplies the address.
    fetch::set_proxy_bypass(std::move(rules), system.exclude_simple);
    auto manual = proxy_override(data_dir);
    engine::set_proxy(manual ? manual : system.proxy);
}

void spawn_refresh_proxy(const std::filesystem::path& data_dir) {
    // The path is captured by value because the detached thread can outlive the caller's argument.
    // The new settings may not be in place yet when this function returns.
    std::thread([data_dir] {
        // An exception leaving a thread's function would end the whole process.
        try {
            refresh_proxy(data_dir);
        } catch (...) {
            // Nothing here reports: without the follower the agent simply has no proxy.
        }
    }).detach();
}

}  // namespace lib
