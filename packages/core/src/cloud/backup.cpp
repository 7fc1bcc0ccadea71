// The backup operations that talk to the buckets: saving a target with a connection
// test, the backup run, and the peek at and restore of the latest backup.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/seams.h"
#include "base/text.h"
#include "cloud/r2.h"
#include "cloud/secrets.h"

namespace r2 {

engine::Registration<TasteFiles> TASTE_FILES;

Result<std::pair<std::string, prefs::TasteCounts>> TasteFiles::export_taste(engine::Engine& engine,
                                                                            const json::Value& ui_settings) {
    return prefs::export_taste(engine, ui_settings);
}

Result<prefs::Pack> TasteFiles::read_taste(std::string_view text) {
    return prefs::Pack::deserialize(text);
}

Result<std::pair<prefs::TasteCounts, json::Value>> TasteFiles::merge_taste(engine::Engine& engine, prefs::Pack pack) {
    return prefs::merge_taste(engine, std::move(pack));
}

namespace {

namespace fs = std::filesystem;

std::string secret_name(std::string_view id) {
    return "backup:" + std::string(id);
}

uint64_t now_seconds() {
    return static_cast<uint64_t>(std::max<int64_t>(seams::unix_seconds(), 0));
}

uint64_t now_millis() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        std::max<int64_t>(duration_cast<milliseconds>(seams::now().time_since_epoch()).count(), 0));
}

TasteFiles& taste_files() {
    static TasteFiles own;
    TasteFiles* files = TASTE_FILES.get();
    return files ? *files : own;
}

// What one run did to one target.
struct Outcome {
    bool ok = false;
    std::string error;
};

// Uploads the run's three objects to one target and prunes its daily copies.
Result<void> upload(const fs::path& data, const Target& target, const std::string& taste, const std::string& note,
                    const std::string& day_key, uint64_t keep) {
    const std::string secret = TRY(secret_key(data, target));
    TRY(request(target, secret, "PUT", kTasteKey, "", taste));
    TRY(request(target, secret, "PUT", kMetaKey, "", note));
    TRY(request(target, secret, "PUT", day_key, "", taste));
    TRY(prune_auto(target, secret, keep));
    return {};
}

// The object under `key` in the bucket of the target with the id; nothing when the
// bucket answers that it holds none.
Result<std::optional<std::string>> read_latest(const fs::path& data, std::string_view id, std::string_view key) {
    const BackupSettings settings = load_settings(data);
    const Target* target = find_target(settings.targets, id);
    if (!target) return fail("unknown backup target");
    const std::string secret = TRY(secret_key(data, *target));
    auto answer = request(*target, secret, "GET", key, "", "");
    if (answer) return std::optional<std::string>(std::move(answer->body));
    if (means_no_object(answer.error())) return std::optional<std::string>();
    return fail(answer.error());
}

}  // namespace

std::string daily_key(std::string_view date) {
    return std::string(kAutoPrefix) + std::string(date.substr(0, 4)) + "-" + std::string(date.substr(4, 2)) + "-" +
           std::string(date.substr(6, 2)) + ".json";
}

Result<BackupStatus> save_target(engine::Engine& engine, std::optional<std::string_view> id, std::string_view name,
                                 std::string_view kind, std::string_view account, std::string_view bucket,
                                 std::string_view access_key, std::optional<std::string_view> secret) {
    if (kind != "r2") return fail("unknown backup kind " + std::string(kind));
    const fs::path& data = engine.data_folder;
    Target target;
    target.id = id && !id->empty() ? std::string(*id) : "t" + std::to_string(now_millis());
    target.bucket = text::trim(bucket);
    target.name = text::trim(name);
    if (target.name.empty()) target.name = "Cloudflare R2 · " + target.bucket;
    target.kind = std::string(kind);
    target.account = text::trim(account);
    target.access_key = text::trim(access_key);
    if (!target.complete()) return fail("the endpoint, the bucket and the Access Key ID are all needed");

    std::string key = secret ? text::trim(*secret) : std::string();
    if (key.empty()) {
        // The stored key goes only where it was stored for: the same endpoint with the same
        // Access Key ID. A changed one asks for the key again, so it never reaches a server
        // it was not given for.
        const BackupSettings saved = load_settings(data);
        const bool same_account = std::any_of(saved.targets.begin(), saved.targets.end(), [&](const Target& t) {
            return t.id == target.id && t.account == target.account && t.access_key == target.access_key;
        });
        auto stored = same_account ? secrets::get(data, secret_name(target.id)) : std::nullopt;
        if (!stored) return fail("the Secret Access Key is needed");
        key = std::move(*stored);
    }
    // Both a bucket with a backup and one without pass the test.
    TRY(fetch_taste(target, key));
    TRY(secrets::set(data, secret_name(target.id), key));

    // The list is read afresh after the test, so a change made meanwhile is kept.
    std::lock_guard lock(detail::settings_lock());
    BackupSettings settings = load_settings(data);
    bool replaced = false;
    for (Target& t : settings.targets) {
        if (t.id != target.id) continue;
        target.last_ok = t.last_ok;
        t = target;
        replaced = true;
        break;
    }
    if (!replaced) settings.targets.push_back(target);
    TRY(save_settings(data, settings));
    return r2::status(data);
}

Result<BackupStatus> backup_now(engine::Engine& engine, const json::Value& ui_settings) {
    const fs::path& data = engine.data_folder;
    const BackupSettings settings = load_settings(data);
    if (std::none_of(settings.targets.begin(), settings.targets.end(), [](const Target& t) { return t.complete(); })) {
        return fail("cloud backup is not set up");
    }
    const auto [taste, counts] = TRY(taste_files().export_taste(engine, ui_settings));
    const std::string day_key = daily_key(clock().date);
    const uint64_t keep = settings.keep == 0 ? 30 : settings.keep;
    const uint64_t exported_at = now_seconds();
    const BackupMeta meta{
        engine::device_name(engine), "linux", exported_at, engine.version, counts.styles, counts.examples};
    const std::string note = json::to_text(meta);

    std::map<std::string, Outcome> outcomes;
    std::vector<std::string> failures;
    size_t complete = 0;
    for (const Target& target : settings.targets) {
        if (!target.complete()) continue;
        ++complete;
        auto done = upload(data, target, taste, note, day_key, keep);
        if (done) {
            outcomes.insert_or_assign(target.id, Outcome{true, {}});
        } else {
            outcomes.insert_or_assign(target.id, Outcome{false, done.error()});
            failures.push_back(target.name + ": " + done.error());
        }
    }

    {
        // The outcomes go into the list as it is now, so targets and options changed
        // while the uploads ran are not undone.
        std::lock_guard lock(detail::settings_lock());
        BackupSettings current = load_settings(data);
        for (Target& t : current.targets) {
            auto it = outcomes.find(t.id);
            if (it == outcomes.end()) continue;
            if (it->second.ok) {
                t.last_ok = exported_at;
                t.last_error.reset();
            } else {
                t.last_error = it->second.error;
            }
        }
        TRY(save_settings(data, current));
    }
    if (failures.size() == complete) {
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
        return fail(joined);
    }
    return r2::status(data);
}

Result<std::optional<BackupMeta>> peek(engine::Engine& engine, std::string_view id) {
    auto body = TRY(read_latest(engine.data_folder, id, kMetaKey));
    if (!body) return std::optional<BackupMeta>();
    auto meta = json::from_text<BackupMeta>(*body);
    if (!meta) return fail("the backup's note cannot be read: " + meta.error());
    return std::optional<BackupMeta>(std::move(*meta));
}

Result<std::pair<prefs::TasteCounts, json::Value>> restore(engine::Engine& engine, std::string_view id) {
    auto body = TRY(read_latest(engine.data_folder, id, kTasteKey));
    if (!body) return fail("there is no backup in that bucket yet");
    auto pack = taste_files().read_taste(*body);
    if (!pack) return fail("the backup cannot be read: " + pack.error());
    return taste_files().merge_taste(engine, std::move(*pack));
}

}  // namespace r2
