// The proxy commands: what the settings page shows of the proxy choice, and the manual
// proxy it sets or clears in "proxy.txt".
#include <charconv>
#include <filesystem>

#include "base/diagnostics_report.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/text.h"
#include "commands/settings.h"
#include "engine/engine.h"
#include "shell/app_state.h"
#include "shell/proxy.h"

namespace lib {

namespace fs = std::filesystem;

namespace {

// A proxy address as the page may see it: a user name and password written into it
// (the system's proxy may carry them, for the requests to use) become "***".
json::Value shown_proxy(const std::optional<std::string>& proxy) {
    if (!proxy) return json::Value();
    return json::Value(diagnostics::hide_url_credentials(*proxy));
}

// ProxyInfo {system, manual, active, exceptions, exclude_simple}.
json::Value proxy_state(const fs::path& data_folder) {
    const SystemProxy& system = system_proxy_once();
    json::Object info(json::Order::insertion);
    info.set("system", shown_proxy(system.proxy));
    info.set("manual", shown_proxy(proxy_override(data_folder)));
    info.set("active", shown_proxy(engine::proxy()));
    json::Array exceptions;
    for (const auto& host : system.exceptions) exceptions.emplace_back(host);
    info.set("exceptions", json::Value(std::move(exceptions)));
    info.set("exclude_simple", system.exclude_simple);
    return json::Value(std::move(info));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A port text: decimal 0..65535 with an optional leading "+" and nothing else.
std::optional<uint16_t> port_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// The manual proxy of a typed text, "http://host:port", or the text naming what is
// wrong: "unsupported:<scheme>", "port" or "host". A user name or password in front of
// the host is refused too: "proxy.txt" is a plain file, so no credential goes into it.
Result<std::string> manual_proxy(std::string_view typed) {
    std::string text = text::trim(typed);
    std::string_view rest(text);
    if (auto sep = rest.find("://"); sep != std::string_view::npos) {
        std::string_view scheme = rest.substr(0, sep);
        if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) {
            return fail("unsupported:" + std::string(scheme));
        }
        rest.remove_prefix(sep + 3);
    }
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find('@') != std::string_view::npos) {
        return fail("host:a proxy with a user name or password cannot be saved; give only host:port");
    }
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return fail("port");
    std::string_view host = rest.substr(0, colon);
    auto port = port_number(rest.substr(colon + 1));
    if (!port) return fail("port");
    if (host.empty() || host.find('/') != std::string_view::npos || host.find(' ') != std::string_view::npos ||
        *port == 0) {
        return fail("host");
    }
    return "http://" + std::string(host) + ":" + std::to_string(*port);
}

Result<json::Value> proxy_info(const Call&, AppState& state) {
    return proxy_state(state.engine->data_folder);
}

Result<json::Value> proxy_set(const Call& call, AppState& state) {
    auto manual = TRY(opt_arg<std::string>(call, "manual"));
    const fs::path& data = state.engine->data_folder;
    (void)fsys::make_dirs(data.string(), 0700);
    const std::string file = (data / "proxy.txt").string();
    if (manual && !text::trim(*manual).empty()) {
        std::string proxy = TRY(manual_proxy(*manual));
        if (auto written = fsys::replace_file(file, proxy); !written)
            return fail(errors::space_in(written.error(), data.string(), proxy.size()).value_or(written.error().text()));
        engine::set_proxy(proxy);
    } else {
        (void)fsys::remove(file);
        engine::set_proxy(system_proxy_once().proxy);
    }
    return proxy_state(data);
}

}  // namespace

void add_proxy_commands(Commands& commands) {
    commands.add("proxy_info", Kind::sync, proxy_info);
    commands.add("proxy_set", Kind::sync, proxy_set);
}

}  // namespace lib
