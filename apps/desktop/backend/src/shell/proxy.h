// The system proxy follower: at start-up the core's HTTP agent gets the user's manual
// proxy ("proxy.txt" in the data folder) or else the desktop's HTTPS proxy, and the
// desktop's exception list. The desktop settings are read once per run: the manual
// proxy of GSettings "org.gnome.system.proxy" when it names one, else https_proxy / no_proxy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// The desktop's proxy settings as read once per run.
struct SystemProxy {
    std::optional<std::string> proxy;     // "http://host:port"; absent without an HTTPS proxy
    std::vector<std::string> exceptions;  // trimmed, never empty; empty without an HTTPS proxy
    bool exclude_simple = false;          // simple host names bypass the proxy
    bool operator==(const SystemProxy&) const = default;
};

// The port of a proxy setting: decimal 0..65535 with an optional leading "+";
// anything else (missing, empty, out of range, not a number) gives 8080.
uint16_t proxy_port(std::optional<std::string_view> text);

// The proxy of environment variable values (https_proxy, no_proxy): the address's
// scheme and path dropped, "http://" + host + ":" + port; exceptions from the
// comma-separated list. No or a blank proxy gives the empty record.
SystemProxy proxy_from_env(std::optional<std::string_view> https_proxy, std::optional<std::string_view> no_proxy);

// Reads the desktop's settings now (the GSettings manual proxy when set, else the
// environment); never fails: nothing readable gives the empty record.
SystemProxy system_proxy();

// The settings read on first use by any caller (concurrent first callers wait for one
// read); later calls answer the same value even when the settings change.
const SystemProxy& system_proxy_once();

// The trimmed content of "proxy.txt" in the data folder; absent when the file is
// missing, unreadable, not UTF-8 or blank.
std::optional<std::string> proxy_override(const std::filesystem::path& data_dir);

// Hands the exception rules and the chosen proxy (the override, else the system's)
// to the HTTP agent; never fails. Start-up runs it once on a detached thread.
void refresh_proxy(const std::filesystem::path& data_dir);

// Runs refresh_proxy once on a detached thread of its own, so reading the desktop's
// settings never delays the window.
void spawn_refresh_proxy(const std::filesystem::path& data_dir);

}  // namespace lib
