// The cloud backup of the taste file to S3-compatible buckets: the targets and
// options in "backup.json" with their status (settings.cpp), the bucket client
// that signs each request with AWS Signature Version 4 for region "auto" and service
// "s3" (client.cpp), and the backup runs, peek and restore (backup.cpp).
// A target's Secret Access Key lives only in the secret store, as "backup:{id}".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/engine.h"
#include "json/json.h"
#include "taste/merge.h"
#include "taste/taste.h"

namespace r2 {

// ---------------------------------------------------------------------------
// Settings

// One backup destination.
struct Target {
    std::string id;  // "t" + Unix milliseconds at creation; "t1" for the migrated older layout
    std::string name;
    std::string kind = "r2";
    std::string account;  // an account id, or a whole endpoint address (contains "://")
    std::string bucket;
    std::string access_key;
    uint64_t last_ok = 0;                   // Unix seconds of the last completed run; 0 = never
    std::optional<std::string> last_error;  // the last failed run's error; absent after a completed run

    // Account, bucket and access key all set: only such targets take part in runs.
    bool complete() const { return !account.empty() && !bucket.empty() && !access_key.empty(); }

    static const json::Record<Target>& json_record();
    bool operator==(const Target&) const = default;
};

// The content of "backup.json".
struct BackupSettings {
    bool enabled = false;
    uint64_t keep = 0;  // daily copies kept; 0 means 30 wherever it is used
    std::vector<Target> targets;

    static const json::Record<BackupSettings>& json_record();
    bool operator==(const BackupSettings&) const = default;
};

// One target as the user interface is shown it.
struct TargetStatus {
    std::string id;
    std::string name;
    std::string kind;
    std::string account;
    std::string bucket;
    std::string access_key;
    bool has_secret = false;  // a Secret Access Key is stored and opens
    uint64_t last_ok = 0;
    std::optional<std::string> last_error;

    static const json::Record<TargetStatus>& json_record();
};

// What the user interface is shown of the backup.
struct BackupStatus {
    bool configured = false;  // at least one target is complete
    bool enabled = false;
    uint64_t keep = 30;
    std::vector<TargetStatus> targets;

    static const json::Record<BackupStatus>& json_record();
};

// The note stored beside the latest backup ("zephlin/taste.meta.json"), compact JSON.
struct BackupMeta {
    std::string device;
    std::string platform = "linux";  // the system that wrote the backup
    uint64_t exported_at = 0;
    std::string app_version;
    uint64_t styles = 0;
    uint64_t examples = 0;

    static const json::Record<BackupMeta>& json_record();
    bool operator==(const BackupMeta&) const = default;
};

// Object keys in a bucket.
inline constexpr std::string_view kTasteKey = "zephlin/taste.json";
inline constexpr std::string_view kMetaKey = "zephlin/taste.meta.json";
inline constexpr std::string_view kAutoPrefix = "zephlin/auto/";

// The settings of "backup.json"; the defaults (enabled false, keep 0, no targets) when
// it is missing, unreadable or malformed (left in place). An older single-target file
// becomes the target "t1" and is rewritten at once.
BackupSettings load_settings(const std::filesystem::path& data_folder);

// Writes "backup.json" pretty-printed through "backup.json.tmp". Errors: the bare system
// text when the folder cannot be made, "{path}: {reason}" for the temporary file or the rename.
Result<void> save_settings(const std::filesystem::path& data_folder, const BackupSettings& settings);

// The status of the settings on disk, with whether each target's key is stored.
BackupStatus status(const std::filesystem::path& data_folder);

// The target's Secret Access Key, or "the Secret Access Key of "{name}" is missing:
// enter it again in Settings".
Result<std::string> secret_key(const std::filesystem::path& data_folder, const Target& target);

// The first target with the id, or nothing.
const Target* find_target(const std::vector<Target>& targets, std::string_view id);

// Stores the options given (keep held to 1..1000) and answers the new status.
Result<BackupStatus> set_options(const std::filesystem::path& data_folder, std::optional<bool> enabled,
                                 std::optional<uint64_t> keep);

// Removes every target with the id and its stored key; answers the new status.
Result<BackupStatus> remove_target(const std::filesystem::path& data_folder, std::string_view id);

namespace detail {
// Held across each read-change-write of "backup.json" in this process.
std::recursive_mutex& settings_lock();
}  // namespace detail

// The JSON text of the settings as "backup.json" holds them.
std::string settings_text(const BackupSettings& settings);

// Reads the text of "backup.json" strictly (before migration): the reader's error when
// it is not one object of the expected members and types, or repeats a member.
Result<BackupSettings> parse_settings(std::string_view text);

// ---------------------------------------------------------------------------
// Bucket client

// An answer below status 400.
struct Answer {
    uint16_t status = 0;
    std::string body;
};

// The UTC stamps of one moment: "YYYYMMDD" and "YYYYMMDDTHHMMSSZ".
struct Stamps {
    std::string date;
    std::string date_time;
};

// The stamps of now (seams::now; a clock before the epoch counts as 0).
Stamps clock();
// The stamps of a Unix time (negative counts as 0).
Stamps stamps_at(int64_t unix_seconds);

// The template of an account's R2 endpoint: the account id becomes the first label.
inline constexpr std::string_view kR2EndpointTemplate = "https://{}.r2.cloudflarestorage.com";

// Where the requests of a target go: the base address and its host.
struct Endpoint {
    std::string base;  // "https://host" with no trailing "/"
    std::string host;
};

// The account trimmed and without trailing "/": itself when it holds "://", else the
// account's R2 endpoint; the host is what follows "://", without trailing "/".
Endpoint endpoint_of(std::string_view account);

// What one request signs.
struct SigningInput {
    std::string method;
    std::string canonical_uri;  // already encoded
    std::string query;          // already canonical
    std::string host;
    std::string payload_hash;  // hex SHA-256 of the body
    Stamps stamps;
};

// The pieces of a signature, for the Authorization header.
struct Signature {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;      // 64 hex digits
    std::string authorization;  // "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..."
};

// Signs with the headers host, x-amz-content-sha256 and x-amz-date (the backup always
// uses region "auto" and service "s3"; others serve the published test vectors).
Signature sign(const SigningInput& input, std::string_view access_key, std::string_view secret,
               std::string_view region = "auto", std::string_view service = "s3");

// The SigV4 signing key: HMAC chain from "AWS4" + secret over date, region, service, "aws4_request".
std::array<uint8_t, 32> signing_key(std::string_view secret, std::string_view date, std::string_view region,
                                    std::string_view service);

// The refusal of an endpoint that would carry the taste and the signed requests in the clear.
inline constexpr std::string_view kInsecureEndpoint =
    "the endpoint must be an https:// address (plain http:// only to this computer)";

// Nothing for an https endpoint, or an http one on this computer (localhost, 127.0.0.0/8,
// [::1]); otherwise kInsecureEndpoint.
Result<void> check_transport(const Endpoint& endpoint);

// Sends one signed request to the target's bucket (empty key: the bucket itself) and
// answers the status and body of an answer below 400, or one line of error text:
// "cannot reach R2: {}", "the Access Key ID is not known to R2", "R2 refused the
// credentials ({status} {code})", "no such bucket in that account", "R2 answered
// {status} {code}", "R2 answered {status}: {reason}" (error body unreadable or > 10 MiB),
// or kInsecureEndpoint before anything is sent.
Result<Answer> request(const Target& target, std::string_view secret, std::string_view method, std::string_view key,
                       std::string_view query, std::string_view body);

// Deletes the oldest daily copies beyond `keep` (0: 30) from one listing page; answers
// how many were beyond it. The first failure stops and is the result.
Result<uint64_t> prune_auto(const Target& target, std::string_view secret, uint64_t keep);

// True for a request's error that means the object is not there ("NoSuchKey" or "404 ").
bool means_no_object(std::string_view error);

// The connection test: true when the bucket holds "zephlin/taste.json", false when it
// answers that it holds none (an error with "NoSuchKey" or "404 "), or the error.
Result<bool> fetch_taste(const Target& target, std::string_view secret);

// Bytes A-Z a-z 0-9 - . / _ ~ kept, every other byte as "%XX" (upper-case hex).
std::string uri_encode(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string hex(std::string_view bytes);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// The keys of a listing answer, one at a time.
class KeyIterator {
public:
    explicit KeyIterator(std::string_view text) : text_(text) {}

private:
    friend std::optional<std::string> next_key(KeyIterator& it);
    std::string_view text_;
    size_t pos_ = 0;
};

// The next "<Key>" piece (cut at "</Key>", else at the next "<Key>" or the end), with
// the five predefined XML entities decoded once; nothing at the end.
std::optional<std::string> next_key(KeyIterator& it);

// ---------------------------------------------------------------------------
// Backup runs

// The taste export and import the backup runs use: the taste module's own
// (prefs::export_taste, prefs::Pack::deserialize, prefs::merge_taste) unless a test
// puts another into TASTE_FILES.
class TasteFiles {
public:
    virtual ~TasteFiles() = default;
    // The taste file's text of the engine's styles with the UI settings, and its counts.
    virtual Result<std::pair<std::string, prefs::TasteCounts>> export_taste(engine::Engine& engine,
                                                                            const json::Value& ui_settings);
    // Reads a taste file's text; the error is the reader's description.
    virtual Result<prefs::Pack> read_taste(std::string_view text);
    // Merges a read taste file into the engine's styles: the counts and the stored settings.
    virtual Result<std::pair<prefs::TasteCounts, json::Value>> merge_taste(engine::Engine& engine, prefs::Pack pack);
};
extern engine::Registration<TasteFiles> TASTE_FILES;

// Tests the target and stores it with its key: "unknown backup kind {}", "the endpoint,
// the bucket and the Access Key ID are all needed", "the Secret Access Key is needed",
// the bucket client's text; answers the new status.
Result<BackupStatus> save_target(engine::Engine& engine, std::optional<std::string_view> id, std::string_view name,
                                 std::string_view kind, std::string_view account, std::string_view bucket,
                                 std::string_view access_key, std::optional<std::string_view> secret);

// Uploads the taste file, its note and the day's copy to every complete target in turn,
// then prunes the daily copies; records each target's outcome. Fails with "cloud backup
// is not set up", or with "{name}: {error}" per target joined by "; " when all failed.
Result<BackupStatus> backup_now(engine::Engine& engine, const json::Value& ui_settings);

// The note of the target's latest backup, or nothing when the bucket holds none.
Result<std::optional<BackupMeta>> peek(engine::Engine& engine, std::string_view id);

// Merges the target's latest taste file into the styles: "unknown backup target",
// "there is no backup in that bucket yet", "the backup cannot be read: {}".
Result<std::pair<prefs::TasteCounts, json::Value>> restore(engine::Engine& engine, std::string_view id);

// The daily copy's key for a date stamp "YYYYMMDD": "zephlin/auto/YYYY-MM-DD.json".
std::string daily_key(std::string_view date);

}  // namespace r2
