/*
 * Looks for a newer release, checks its signature and puts it in place of the running copy's
 * folder. config_for collects the feed addresses, the key, the platform and the folder to replace;
 * check asks the feeds and turns a good answer into a Release; install downloads what that Release
 * names, verifies it, unpacks it and exchanges the folders. The order inside install matters:
 * nothing is unpacked before the signature has matched, and the installed folder is touched only
 * by the last rename. Config and Release carry what one step hands to the next.
 */
#include "shell/update.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/base64.h"
#include "base/errors.h"
#include "base/fsys.h"
#include "base/text.h"
#include "json/json.h"
#include "net/fetch.h"
#include "shell/setup.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// The second half of the platform name, which read_feed looks up in the feed: "x86_64" gives
// "linux-x86_64". That value also stands in when uname fails.
std::string machine() {
    utsname u{};
    if (uname(&u) != 0) return "x86_64";
    return u.machine;
}

}  // namespace

// A feed set in the environment replaces the whole compiled list and is not added to it. An empty
// variable counts as unset.
std::vector<std::string> feed_endpoints(std::vector<std::string> compiled) {
    if (const char* own = std::getenv("ZL_UPDATE_FEED"); own && *own) return {own};
    return compiled;
}

std::vector<std::string> asked_endpoints(std::vector<std::string> compiled, std::string_view pubkey) {
    // Without a key no release can pass verify_minisign, so the compiled feeds are not asked at
    // all. A feed from the environment still is: check then works, while install answers
    // kNotSigned.
    if (pubkey.empty()) compiled.clear();
    return feed_endpoints(std::move(compiled));
}

// The result has either install_root or a reason in not_installed, never both. install relies on
// this: it reports the reason when the root is empty. Checking for updates works in both cases.
Config config_for(std::vector<std::string> endpoints, std::string pubkey) {
    Config c;
    c.endpoints = std::move(endpoints);
    c.pubkey = std::move(pubkey);
    c.platform = "linux-" + machine();
    std::error_code ec;
    // This link names the running program file whatever the working folder or argv[0] may be.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        c.not_installed = "the program's own location cannot be read";
        return c;
    }
    // Two steps up from the program: "/opt/zephlin/bin/zephlin" gives "/opt/zephlin". install
    // exchanges this whole folder, so the layout is checked below before the root is accepted.
    const fs::path root = exe.parent_path().parent_path();
    if (fs::exists(root / "CMakeCache.txt", ec)) {
        c.not_installed = "this copy runs from a build folder (" + text::lossy_utf8(root.string()) +
                          "); updates are installed only into an installed copy";
    } else if (exe.parent_path().filename() != "bin" || !fs::is_directory(root / "lib" / "zephlin", ec)) {
        c.not_installed = "this copy is not an installed one (" + text::lossy_utf8(exe.string()) +
                          "); updates are installed only into an installed copy";
    } else {
        c.install_root = root;
    }
    return c;
}

// ---------------------------------------------------------------------------
// Versions and dates

namespace {

// The dot-separated numbers of a version ("v" and build metadata after "+" ignored)
// and whether a pre-release part follows.
std::pair<std::vector<uint64_t>, std::string> version_parts(std::string_view v) {
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    // Build metadata is cut first, so a dash inside it does not count as a pre-release:
    // "v1.2.0-rc1+7" gives the numbers 1 and 2 and the text "rc1", while "1.2.0+a-b" has no
    // pre-release.
    v = v.substr(0, v.find('+'));
    std::string pre;
    if (auto dash = v.find('-'); dash != std::string_view::npos) {
        pre = std::string(v.substr(dash + 1));
        v = v.substr(0, dash);
    }
    std::vector<uint64_t> numbers;
    size_t start = 0;
    while (start <= v.size()) {
        size_t end = v.find('.', start);
        if (end == std::string_view::npos) end = v.size();
        // from_chars leaves n at 0 when the piece is empty, starts with no digit or is too large,
        // so such a piece counts as 0. An empty version therefore gives the single number 0.
        uint64_t n = 0;
        std::from_chars(v.data() + start, v.data() + end, n);
        numbers.push_back(n);
        start = end + 1;
    }
    while (numbers.size() > 1 && numbers.back() == 0) numbers.pop_back();
    return {numbers, pre};
}

}  // namespace

// Answers -1, 0 or 1 for older, equal or newer. The parts are compared as numbers, with missing
// ones as 0: "1.10" is newer than "1.9", and "1.2" equals "1.2.0".
int compare_versions(std::string_view a, std::string_view b) {
    auto [na, pa] = version_parts(a);
    auto [nb, pb] = version_parts(b);
    for (size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
        uint64_t x = i < na.size() ? na[i] : 0, y = i < nb.size() ? nb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    if (pa == pb) return 0;
    if (pa.empty()) return 1;  // a release is newer than its pre-releases
    if (pb.empty()) return -1;
    // Two different pre-releases of the same version are ordered as plain text: "beta" comes
    // before "rc".
    return pa < pb ? -1 : 1;
}

// Checks a date and rewrites it in one form, with "T" in the middle, no trailing zeros in the
// fraction and "Z" for a zero offset; any other shape gives nothing. "2000-01-02
// 10:00:00.500+00:00" becomes "2000-01-02T10:00:00.5Z".
std::optional<std::string> rfc3339(std::string_view t) {
    auto digits = [&](size_t at, size_t n) -> std::optional<int> {
        if (at + n > t.size()) return std::nullopt;
        int v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    // The number tests must come first: once the seconds at 17 and 18 have been read, the text has
    // at least 19 characters, and the separators can be read without passing its end.
    if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
        (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':') {
        return std::nullopt;
    }
    // The day is checked against 31 for each month alike. Second 60 is let through because leap
    // seconds are written that way.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    size_t at = 19;
    std::string fraction;
    if (at < t.size() && t[at] == '.') {
        ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') fraction += t[at++];
        // A point needs one to nine digits behind it. A fraction of zeros only, as in ".000", is
        // then cut to nothing and the point is left out as well.
        if (fraction.empty() || fraction.size() > 9) return std::nullopt;
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    }
    std::string zone;
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
        zone = "Z";
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-') && at + 6 == t.size() && t[at + 3] == ':') {
        // The offset must be the last six characters, such as "+02:00". Both "+00:00" and "-00:00"
        // become "Z".
        auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        zone = (*oh == 0 && *om == 0) ? "Z" : std::string(t.substr(at, 6));
    } else {
        return std::nullopt;
    }
    std::string out(t.substr(0, 10));
    out += "T";
    out += t.substr(11, 8);
    if (!fraction.empty()) out += "." + fraction;
    return out + zone;
}

// ---------------------------------------------------------------------------
// The feed

namespace {

fetch::Agent agent_for(const Config& config, const std::string& url) {
    fetch::Agent a = fetch::agent(url, std::chrono::seconds(15), std::chrono::seconds(60));
    if (config.ca_file) a.ca_file = config.ca_file;
    return a;
}

// Answers null for a value that is not an object, so a feed of the wrong shape ends as a missing
// member. The pointer leads into the document and lives only as long as it does.
const json::Value* member(const json::Value& v, std::string_view key) {
    return v.get_object() ? v.find(key) : nullptr;
}

std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    return m && m->get_string() ? std::optional<std::string>(*m->get_string()) : std::nullopt;
}

// The signature field: the .minisig text itself, or that text in base64.
std::string signature_text(const std::string& field) {
    if (field.starts_with("untrusted comment:")) return field;
    auto decoded = base64::decode_lenient(text::trim(field));
    // A field that is not base64 is passed on unchanged and left for verify_minisign to judge.
    if (!decoded) return field;
    return std::string(decoded->begin(), decoded->end());
}

// There are three outcomes: an error for an unusable feed, an empty optional when the feed has
// nothing newer than `current`, and a Release.
Result<std::optional<Release>> read_feed(const Config& config, std::string_view body, std::string_view current) {
    auto doc = json::parse(body);
    if (!doc) return fail("the update feed cannot be read: " + doc.error());
    auto version = text_member(*doc, "version");
    if (!version) return fail("the update feed names no version");
    // The version is compared before the platform is looked up, so a feed without this platform is
    // an error only when it announces something newer. "1.4.0" against a current "1.4" compares as
    // 0 and gives no release.
    if (compare_versions(*version, current) <= 0) return std::optional<Release>();
    const json::Value* platforms = member(*doc, "platforms");
    const json::Value* mine = platforms ? member(*platforms, config.platform) : nullptr;
    if (!mine) return fail("the update feed has no release for " + config.platform);
    auto url = text_member(*mine, "url");
    auto signature = text_member(*mine, "signature");
    if (!url || !signature) return fail("the update feed's release for " + config.platform + " is incomplete");
    Release r;
    r.version = *version;
    r.current = std::string(current);
    // Notes of blanks only count as missing, and a date that rfc3339 refuses is dropped. Neither
    // stops the update.
    if (auto notes = text_member(*doc, "notes"); notes && !text::trim(*notes).empty()) r.notes = notes;
    if (auto date = text_member(*doc, "pub_date")) r.date = rfc3339(*date);
    r.url = *url;
    r.signature = signature_text(*signature);
    return std::optional<Release>(std::move(r));
}

}  // namespace

bool available(const Config& config) {
    return !config.endpoints.empty();
}

Result<std::optional<Release>> check(const Config& config, std::string_view current) {
    if (!available(config)) return fail(std::string(kNotAvailable));
    std::string last;
    // Only a failed request or a status outside 200 to 299 moves on to the next address. The first
    // good status decides, even when its body turns out to be unusable.
    for (const std::string& url : config.endpoints) {
        auto answer = fetch::send(agent_for(config, url), fetch::Request{}, 4u << 20);
        if (!answer) {
            last = "the update feed cannot be reached: " + answer.error();
            continue;
        }
        if (answer->head.status < 200 || answer->head.status > 299) {
            last = "the update feed answered HTTP " + std::to_string(answer->head.status);
            continue;
        }
        return read_feed(config, answer->body, current);
    }
    // available() has made sure of at least one address, so `last` holds the reason of the last
    // one that failed.
    return fail(last);
}

json::Value release_json(const Release& r) {
    json::Object o(json::Order::insertion);
    // Missing notes and dates are written as null, so the four keys are always there. The address
    // and the signature are not passed on.
    o.set("version", r.version);
    o.set("current", r.current);
    o.set("notes", r.notes ? json::Value(*r.notes) : json::Value());
    o.set("date", r.date ? json::Value(*r.date) : json::Value());
    return json::Value(std::move(o));
}

// ---------------------------------------------------------------------------
// minisign

namespace {

// The base64 line of a minisign key or signature file (the first line that is not a comment).
std::string payload_line(std::string_view text, size_t skip_lines) {
    // A text with fewer lines than asked for gives an empty string, which the callers then refuse
    // by its length or its missing prefix.
    size_t start = 0;
    for (size_t i = 0; i < skip_lines && start < text.size(); ++i) {
        size_t nl = text.find('\n', start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    size_t nl = text.find('\n', start);
    return text::trim(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
}

std::optional<std::vector<uint8_t>> b64(std::string_view text) {
    return base64::decode_lenient(text);
}

// The 42 bytes of a public key ("Ed", key id, key) from any of its written forms.
Result<std::vector<uint8_t>> public_key(std::string_view written) {
    std::string text = text::trim(written);
    if (!text.starts_with("untrusted comment:")) {
        // Three written forms are accepted: the bare base64 line, the key file's text, and that
        // whole text in base64 once more. A bare line decodes to exactly 42 bytes; at another
        // length the decoded bytes are looked at as a possible key file.
        if (auto decoded = b64(text); decoded && decoded->size() != 42) {
            std::string inner(decoded->begin(), decoded->end());
            if (inner.starts_with("untrusted comment:")) text = inner;
        }
    }
    std::string line = text.starts_with("untrusted comment:") ? payload_line(text, 1) : text;
    auto key = b64(line);
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
    if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') {
        return fail("the update key of this build is not a minisign public key");
    }
    return std::move(*key);
}

}  // namespace

Result<void> verify_minisign(std::string_view pubkey, std::string_view signature, std::string_view data) {
    // libsodium must be initialised before its other functions are used. A repeated call answers
    // 1, so only a negative value is a failure.
    if (sodium_init() < 0) return fail("the signature checker cannot start");
    auto pk = TRY(public_key(pubkey));
    const std::string sig_line = payload_line(signature, 1);
    const std::string trusted_line = payload_line(signature, 2);
    const std::string global_line = payload_line(signature, 3);
    constexpr std::string_view kTrusted = "trusted comment: ";
    auto sig = b64(sig_line);
    auto global = b64(global_line);
    if (!sig || sig->size() != 74 || !global || global->size() != 64 || !trusted_line.starts_with(kTrusted)) {
        return fail("the update's signature is not a minisign signature");
    }
    // The key ids are bytes 2 to 9 on both sides. Comparing them only gives a clearer message for
    // a wrong key; the proof is the signature check below.
    if (std::memcmp(sig->data() + 2, pk.data() + 2, 8) != 0) {
        return fail("the update is signed with another key than this build's");
    }
    const uint8_t* key = pk.data() + 10;
    const uint8_t* file_sig = sig->data() + 10;
    bool ok = false;
    // "ED" signs the 64-byte BLAKE2b digest of the file, "Ed" the file's own bytes. The wrong
    // choice would make a genuine signature fail.
    if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
        uint8_t digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr,
                           0);
        ok = crypto_sign_verify_detached(file_sig, digest, sizeof digest, key) == 0;
    } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
        ok = crypto_sign_verify_detached(file_sig, reinterpret_cast<const uint8_t*>(data.data()), data.size(), key) ==
             0;
    } else {
        return fail("the update's signature uses an unknown algorithm");
    }
    if (!ok) return fail("the update's signature does not match the downloaded file");
    // The second signature covers the 64 signature bytes followed by the trusted comment without
    // its prefix. This ties the comment to this very signature, so it cannot be taken over from
    // another release.
    std::string signed_comment(reinterpret_cast<const char*>(file_sig), 64);
    signed_comment += trusted_line.substr(kTrusted.size());
    if (crypto_sign_verify_detached(global->data(), reinterpret_cast<const uint8_t*>(signed_comment.data()),
                                    signed_comment.size(), key) != 0) {
        return fail("the update's trusted comment does not match its signature");
    }
    return {};
}

// ---------------------------------------------------------------------------
// Download and install

namespace {

std::string status_text(long status) {
    static const std::pair<long, const char*> kReasons[] = {
        {400, "Bad Request"},           {401, "Unauthorized"}, {403, "Forbidden"},
        {404, "Not Found"},             {410, "Gone"},         {429, "Too Many Requests"},
        {500, "Internal Server Error"}, {502, "Bad Gateway"},  {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    for (auto [code, reason] : kReasons) {
        if (code == status) return std::to_string(status) + " " + reason;
    }
    return std::to_string(status);
}

// The whole text must be one number: "12a", an empty text or a value beyond 64 bits gives nothing.
// install then treats the download's size as unknown.
std::optional<uint64_t> decimal(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    std::string t = text::trim(*text);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// Removes a folder tree when it goes out of scope, unless released.
struct Cleanup {
    // An empty path means there is nothing to remove. Errors go into `ec`, because a destructor
    // must not throw.
    fs::path path;
    ~Cleanup() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

Result<void> unpack(const fs::path& archive, const fs::path& into) {
    // With --no-same-owner the files belong to the user who runs the update, also when that is
    // root; tar would otherwise give root's files the owners named in the archive.
    auto pid = lib::spawn_program({"tar", "-xzf", archive.string(), "-C", into.string(), "--no-same-owner"}, true);
    if (!pid) return fail("the update cannot be unpacked: " + pid.error());
    if (!lib::exited_well(*pid)) return fail("the update cannot be unpacked: tar failed");
    return {};
}

}  // namespace

// Each return before the final rename leaves the installed folder as it was, and the two Cleanup
// objects remove the download and the unpacked folder on every way out.
Result<void> install(const Config& config, const Release& release, const Progress& progress,
                     const std::function<void()>& downloaded) {
    // No release can pass the signature check without a key: never download one for nothing.
    if (config.pubkey.find_first_not_of(" \t\r\n") == std::string::npos) return fail(std::string(kNotSigned));
    if (config.install_root.empty()) return fail(config.not_installed);
    const fs::path root = config.install_root;
    const fs::path parent = root.parent_path();

    // The download goes to a new private file beside the installed folder, so the swap
    // stays on one file system.
    std::string download_name = (parent / ("." + root.filename().string() + ".download-XXXXXX")).string();
    // mkostemp writes the chosen name over the X's, so download_name is the real path from here
    // on. The file is created for this user only, and O_CLOEXEC keeps the descriptor out of
    // programs started meanwhile.
    int fd = mkostemp(download_name.data(), O_CLOEXEC);
    if (fd < 0) return fail(errors::io_text(errors::IoError::os(errno), text::lossy_utf8(parent.string())));
    Cleanup download_cleanup{download_name};
    uint64_t done = 0;
    std::optional<uint64_t> total;
    std::optional<std::string> write_error;
    long status = 0;
    fetch::Receiver receiver;
    receiver.head = [&](const fetch::Head& head) {
        // The status is kept outside the receiver, so that a refused request can be reported by
        // its status after the transfer has been stopped.
        status = head.status;
        if (status < 200 || status > 299) return fetch::Flow::stop;
        total = decimal(head.header("Content-Length"));
        // An announced size above the limit ends the transfer before its body is taken. The count
        // in the body receiver covers answers that announce no size or a wrong one.
        if (total && *total > config.max_bytes) return fetch::Flow::stop;
        return fetch::Flow::proceed;
    };
    receiver.body = [&](std::string_view piece) {
        done += piece.size();
        if (done > config.max_bytes) return fetch::Flow::stop;
        // write may take only part of a piece, so it goes on from `off` until the piece is done.
        // An interrupted call is simply repeated.
        for (size_t off = 0; off < piece.size();) {
            ssize_t n = ::write(fd, piece.data() + off, piece.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                write_error = errors::io_text(errors::IoError::os(errno), text::lossy_utf8(download_name), piece.size());
                return fetch::Flow::stop;
            }
            off += static_cast<size_t>(n);
        }
        if (progress) progress(done, total);
        return fetch::Flow::proceed;
    };
    fetch::Outcome outcome = fetch::perform(agent_for(config, release.url), fetch::Request{}, receiver);
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    // The reasons found by the receivers are checked before outcome.error, because they tell why
    // the transfer was stopped.
    if (status != 0 && (status < 200 || status > 299)) {
        return fail("Download request failed with status: " + status_text(status));
    }
    if (write_error) return fail(*write_error);
    if ((total && *total > config.max_bytes) || done > config.max_bytes) {
        return fail("the update is larger than " + std::to_string(config.max_bytes) + " bytes");
    }
    if (outcome.error) return fail("the update cannot be downloaded: " + *outcome.error);
    // A connection can end early without an error, so the byte count is compared with the
    // announced size when there is one.
    if (!outcome.head || (total && done != *total)) return fail("the update's download was cut short");
    if (!flushed) return fail("the update cannot be saved: " + errors::IoError::os(errno).text());
    // This is called after the whole file has arrived and before its signature is checked, so it
    // does not mean that the update is accepted.
    if (downloaded) downloaded();

    auto bytes = fsys::read_file(download_name);
    if (!bytes) return fail(errors::io_text(bytes.error(), text::lossy_utf8(download_name)));
    TRY(verify_minisign(config.pubkey, release.signature, *bytes));
    // The archive was held in memory whole for the check. It is let go here, since tar reads it
    // from the disk.
    bytes->clear();
    bytes->shrink_to_fit();

    std::string fresh_name = (parent / ("." + root.filename().string() + ".new-XXXXXX")).string();
    if (!mkdtemp(fresh_name.data())) {
        return fail(errors::io_text(errors::IoError::os(errno), text::lossy_utf8(parent.string())));
    }
    // mkdtemp creates the folder with mode 0700. It is about to become the program folder, so it
    // is opened to 0755 for the other users.
    Cleanup fresh_cleanup{fresh_name};
    ::chmod(fresh_name.c_str(), 0755);
    TRY(unpack(download_name, fresh_name));
    std::error_code ec;
    // The archive must have bin/ at its top, without a folder around it. This is tested before the
    // exchange, since afterwards the program would be missing from its place.
    if (!fs::is_regular_file(fs::path(fresh_name) / "bin" / "zephlin", ec)) {
        return fail("the update holds no bin/zephlin; nothing was installed");
    }
    // One rename exchanges the two folders: the program folder is always whole, either
    // the old one or the new one.
    if (::syscall(SYS_renameat2, AT_FDCWD, fresh_name.c_str(), AT_FDCWD, root.c_str(), 2 /* RENAME_EXCHANGE */) != 0) {
        // A file system that cannot exchange two folders refuses the call, and the old copy then
        // stays in place.
        return fail(errors::io_text(errors::IoError::os(errno), text::lossy_utf8(root.string())));
    }
    // fresh_name now holds the old program folder, which the clean-up removes.
    return {};
}

}  // namespace update
