// Self-update: the release feed of the compiled-in configuration, the check for a newer
// release, its streamed download with a size cap, the minisign signature check against
// the compiled-in public key, and the install as one atomic swap of the installed
// program folder (the folder that holds bin/zephlin and lib/zephlin).
//
// The feed document ("latest.json"):
//   {"version": "1.3.0", "notes": "...", "pub_date": "2025-03-03T14:25:01Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../zephlin.tar.gz", "signature": "..."}}}
// where the signature is the text of the release file's .minisig file, or that text in
// base64, and the release file is a gzip-compressed tar of the program folder's content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace update {

// Where the feed is and what a release must be signed with.
struct Config {
    std::vector<std::string> endpoints;  // feed addresses, tried in order
    std::string pubkey;                  // minisign public key: its base64 line, the .pub file, or that file in base64
    std::string platform;                // the feed's platform key, "linux-x86_64"
    std::filesystem::path install_root;  // the installed program folder; empty when not installed
    std::string not_installed;           // why there is no install_root (a build folder, ...)
    uint64_t max_bytes = uint64_t{1} << 30;  // a larger release file is refused
    std::optional<std::string> ca_file;      // roots to trust instead of the system's (tests)
};

// A release the feed offers.
struct Release {
    std::string version;
    std::string current;
    std::optional<std::string> notes;  // none when missing or blank
    std::optional<std::string> date;   // RFC 3339, none when missing or not writable so
    std::string url;
    std::string signature;  // the .minisig text
};

// The release found by the last successful check, for update_install.
struct Pending {
    std::mutex lock;
    std::optional<Release> release;
};

// The updater's state in the application: its configuration and the pending release.
struct Updates {
    Config config;
    Pending pending;
};

// The configuration of this program: the compiled-in feed and key, this machine's
// platform, and the installed program folder of the running executable, which is
// <root>/bin/zephlin beside <root>/lib/zephlin; a build folder (CMakeCache.txt above
// the executable's folder) is never treated as installed.
Config config_for(std::vector<std::string> endpoints, std::string pubkey);

// The feed addresses to use: the one named by the environment variable ZL_UPDATE_FEED
// (a feed of one's own, for example on a test server) in place of the compiled-in ones
// when it is set and not empty. Only the feed moves: releases are still checked against
// the compiled-in key.
std::vector<std::string> feed_endpoints(std::vector<std::string> compiled);

// The feed addresses this program asks: feed_endpoints of the compiled-in ones when the
// build carries the key to check their releases, else feed_endpoints of none (a compiled-in
// feed without its key is never asked: nothing it offers could be installed).
std::vector<std::string> asked_endpoints(std::vector<std::string> compiled, std::string_view pubkey);

// -1, 0 or 1 as version a is older than, equal to or newer than b (dot-separated
// numbers; a pre-release after "-" is older than the release itself).
int compare_versions(std::string_view a, std::string_view b);

// A date and time in RFC 3339 written again in its canonical form: four-digit year,
// "T", a fraction only when it is not zero (at most nine digits, no trailing zeros),
// "Z" for UTC or the offset as +hh:mm; none when it does not read as such a time or
// has an offset of more than 23 hours.
std::optional<std::string> rfc3339(std::string_view text);

// Whether this build can ask for updates at all: it has a feed (its own or one named by
// ZL_UPDATE_FEED). Without one nothing is ever requested.
bool available(const Config& config);

inline constexpr std::string_view kNotAvailable = "updates are not available in this build";
inline constexpr std::string_view kNotSigned = "updates are not signed in this build";

// Asks the feed: the release when it is newer than `current`, none when it is not, or
// the failure (the last endpoint's when none answers; kNotAvailable without a feed).
Result<std::optional<Release>> check(const Config& config, std::string_view current);

// {"version", "current", "notes", "date"}.
json::Value release_json(const Release& release);

// Checks a minisign signature (text of the .minisig file) of `data` with the public
// key: the key id, the signature of the file (prehashed or not) and the signature of
// the trusted comment. The failure names what did not match.
Result<void> verify_minisign(std::string_view pubkey, std::string_view signature, std::string_view data);

// What install reports while it downloads: bytes so far and the announced total.
using Progress = std::function<void(uint64_t done, std::optional<uint64_t> total)>;

// Downloads the release file to a private temporary file (progress for every piece,
// `downloaded` once it is complete), verifies it, unpacks it beside the installed
// folder and swaps the two in one rename; the old folder is removed afterwards.
// Nothing is installed unless every step succeeded. Without a key nothing is downloaded
// (kNotSigned). "Download request failed with
// status: {code} {reason}" for a refused download.
Result<void> install(const Config& config, const Release& release, const Progress& progress,
                     const std::function<void()>& downloaded);

}  // namespace update
