// The compiled-in application configuration: identity, the one window, the page's
// security policy, the scope of the local-file protocol, the update feed and the
// commands the page may call of the shell's own plug-ins.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lib {

struct WindowConfig {
    std::string label;  // "main"
    std::string url;    // the page, relative to the page's origin
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string dev_url;  // development builds only
    WindowConfig window;
    std::string page_scheme;  // "zephlin"
    std::string page_origin;  // "zephlin://localhost"
    std::vector<std::pair<std::string, std::vector<std::string>>> csp;  // directive -> sources, in order
    std::map<std::string, std::string> script_hashes;                   // page path -> "'sha256-…'"
    std::string asset_scheme;                                           // "asset"
    std::string asset_origin;                                           // "asset://localhost"
    std::vector<std::string> asset_allow;                               // patterns with $VARIABLES
    std::vector<std::string> asset_deny;
    std::vector<std::string> update_endpoints;
    std::string update_pubkey;
    std::map<std::string, std::set<std::string>> capabilities;  // plug-in -> commands, window "main"
};

// Reads the compiled-in configuration; fails only when the build carried a broken one.
Result<AppConfig> generated_context();

// The origin of an http or https address as a policy source ("https://host" or
// "http://host:port", lower-cased, without user or path), or none for any other address
// and for one whose host and port hold anything but a host name, an address and a port,
// so that an address from the environment cannot add sources or directives of its own.
std::optional<std::string> origin_source(std::string_view url);

// Where release notes may show pictures from: the origin of each update feed this program
// asks (update::asked_endpoints), each once. A build without a feed names no host.
std::vector<std::string> release_image_sources(const AppConfig& config);

// The Content-Security-Policy header value for a page path: every directive, img-src with
// release_image_sources added, plus the page's script hash when the table has one for
// that path.
std::string content_security_policy(const AppConfig& config, std::string_view page_path);

// True when the page may call the plug-in's command.
bool capability_allows(const AppConfig& config, std::string_view plugin, std::string_view command);

}  // namespace lib
