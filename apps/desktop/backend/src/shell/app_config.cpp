/*
 * Turns the JSON text built into the program into an AppConfig, and answers from it which policy
 * header a page gets and which commands it may call. Reading stops at the first required value
 * that is missing or of the wrong type, with an error that names it. The later functions work only
 * from the finished configuration they are handed. For the header, feed addresses pass through
 * origin_source() and duplicates are dropped before they join the image sources.
 */
#include "shell/app_config.h"

#include <algorithm>

#include "app_config_json.h"
#include "base/text.h"
#include "json/json.h"
#include "shell/update.h"

namespace lib {

namespace {

// A success never holds null, so callers use the pointer without a check of their own.
Result<const json::Value*> member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    if (!m) return fail("app-config.json: missing " + std::string(key));
    return m;
}

Result<std::string> text(const json::Value& v, std::string_view key) {
    const json::Value* m = TRY(member(v, key));
    if (!m->get_string()) return fail("app-config.json: " + std::string(key) + " is not a text");
    return *m->get_string();
}

Result<int> number(const json::Value& v, std::string_view key) {
    const json::Value* m = TRY(member(v, key));
    auto n = m->get_i64();
    if (!n) return fail("app-config.json: " + std::string(key) + " is not an integer");
    return static_cast<int>(*n);
}

Result<std::vector<std::string>> texts(const json::Value& v, std::string_view key) {
    const json::Value* m = TRY(member(v, key));
    const json::Array* a = m->get_array();
    if (!a) return fail("app-config.json: " + std::string(key) + " is not a list");
    std::vector<std::string> out;
    for (auto& e : *a) {
        if (!e.get_string()) return fail("app-config.json: " + std::string(key) + " holds a non-text");
        out.push_back(*e.get_string());
    }
    return out;
}

}  // namespace

Result<AppConfig> generated_context() {
    // Insertion order matters for the policy: its directives are copied into a list and written to
    // the header in that same order.
    json::Value root = TRY(json::parse(kAppConfigJson, json::Order::insertion));
    AppConfig c;
    c.product_name = TRY(text(root, "productName"));
    c.version = TRY(text(root, "version"));
    c.identifier = TRY(text(root, "identifier"));
    c.dev_url = TRY(text(*TRY(member(root, "build")), "devUrl"));
    const json::Value& w = *TRY(member(root, "window"));
    c.window.label = TRY(text(w, "label"));
    c.window.url = TRY(text(w, "url"));
    c.window.title = TRY(text(w, "title"));
    c.window.width = TRY(number(w, "width"));
    c.window.height = TRY(number(w, "height"));
    c.window.min_width = TRY(number(w, "minWidth"));
    c.window.min_height = TRY(number(w, "minHeight"));
    const json::Value& security = *TRY(member(root, "security"));
    c.page_scheme = TRY(text(security, "pageScheme"));
    c.page_origin = TRY(text(security, "pageOrigin"));
    const json::Object* csp = TRY(member(security, "csp"))->get_object();
    if (!csp) return fail("app-config.json: csp is not an object");
    for (auto& [directive, sources] : *csp) {
        std::vector<std::string> list;
        if (!sources.get_array()) return fail("app-config.json: csp " + directive + " is not a list");
        for (auto& s : *sources.get_array()) {
            // An entry that is not a text is left out here, whereas texts() fails the whole
            // reading for one.
            if (s.get_string()) list.push_back(*s.get_string());
        }
        c.csp.emplace_back(directive, std::move(list));
    }
    // The key must be present, but a value that is not an object just leaves the table empty, and
    // pages then get no script hash.
    if (const json::Object* hashes = TRY(member(security, "scriptHashes"))->get_object()) {
        for (auto& [path, hash] : *hashes) {
            if (hash.get_string()) c.script_hashes[path] = *hash.get_string();
        }
    }
    const json::Value& asset = *TRY(member(security, "assetProtocol"));
    c.asset_scheme = TRY(text(asset, "scheme"));
    c.asset_origin = TRY(text(asset, "origin"));
    const json::Value& scope = *TRY(member(asset, "scope"));
    c.asset_allow = TRY(texts(scope, "allow"));
    c.asset_deny = TRY(texts(scope, "deny"));
    const json::Value& updater = *TRY(member(root, "updater"));
    c.update_endpoints = TRY(texts(updater, "endpoints"));
    c.update_pubkey = TRY(text(updater, "pubkey"));
    const json::Value& caps = *TRY(member(root, "capabilities"));
    // Looked up under the window's own label, so the window has to be read before this.
    const json::Object* main_caps = TRY(member(caps, c.window.label))->get_object();
    if (!main_caps) return fail("app-config.json: capabilities of the window are not an object");
    for (auto& [plugin, commands] : *main_caps) {
        // Makes the plug-in's entry even if its value is not a list; the set then stays empty and
        // capability_allows() refuses every command of it.
        auto& set = c.capabilities[plugin];
        if (!commands.get_array()) continue;
        for (auto& cmd : *commands.get_array()) {
            if (cmd.get_string()) set.insert(*cmd.get_string());
        }
    }
    return c;
}

namespace {

// Colons and brackets are needed for ports and IPv6 hosts. A "*" is not accepted, so no wildcard
// source can come out of an address.
bool authority_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
}

}  // namespace

std::optional<std::string> origin_source(std::string_view url) {
    const std::string head = ::text::ascii_lower(url.substr(0, 8));
    std::string_view scheme;
    if (head.starts_with("https://")) {
        scheme = "https";
    } else if (head.starts_with("http://")) {
        scheme = "http";
    } else {
        return std::nullopt;
    }
    std::string_view authority = url.substr(scheme.size() + 3);
    // Cuts at the path, query or fragment before looking for "@", which may also occur in those.
    // From "me@Host:8443/feed" this leaves "me@Host:8443", the next line leaves "Host:8443", and
    // the result ends in "host:8443".
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty() || !std::ranges::all_of(authority, authority_char)) return std::nullopt;
    return std::string(scheme) + "://" + ::text::ascii_lower(authority);
}

std::vector<std::string> release_image_sources(const AppConfig& config) {
    std::vector<std::string> out;
    for (const std::string& feed : update::asked_endpoints(config.update_endpoints, config.update_pubkey)) {
        auto source = origin_source(feed);
        // Searching the list instead of using a set keeps the feeds in their order. Two feeds on
        // one host give one source, and an address without a usable origin is passed over.
        if (source && std::ranges::find(out, *source) == out.end()) out.push_back(std::move(*source));
    }
    return out;
}

std::string content_security_policy(const AppConfig& config, std::string_view page_path) {
    std::string out;
    for (auto& [directive, sources] : config.csp) {
        if (!out.empty()) out += "; ";
        out += directive;
        for (auto& s : sources) out += " " + s;
        // The feeds' origins only extend an img-src that the configuration already has; without
        // that directive they are not written anywhere.
        if (directive == "img-src") {
            for (auto& s : release_image_sources(config)) {
                // Compared with the configured sources, so an origin listed there is not written
                // twice.
                if (std::ranges::find(sources, s) == sources.end()) out += " " + s;
            }
        }
        if (directive == "script-src") {
            // The path must equal the table's key exactly; otherwise the directive keeps just its
            // configured sources.
            auto hash = config.script_hashes.find(std::string(page_path));
            if (hash != config.script_hashes.end()) out += " " + hash->second;
        }
    }
    return out;
}

bool capability_allows(const AppConfig& config, std::string_view plugin, std::string_view command) {
    // Both names are compared whole and case-sensitively, without wildcards. An unknown plug-in is
    // refused just like an unknown command.
    auto it = config.capabilities.find(std::string(plugin));
    return it != config.capabilities.end() && it->second.contains(std::string(command));
}

}  // namespace lib
