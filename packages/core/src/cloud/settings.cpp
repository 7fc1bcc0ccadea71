// "backup.json": the backup targets and options, their status and the target keys.
#include <algorithm>
#include <mutex>
#include <set>

#include "base/fsys.h"
#include "cloud/r2.h"
#include "cloud/secrets.h"

namespace r2 {

namespace {

namespace fs = std::filesystem;

// The file and its temporary sibling share a folder, as the closing rename needs.
fs::path settings_path(const fs::path& data) {
    return data / "backup.json";
}
fs::path settings_temp(const fs::path& data) {
    return data / "backup.json.tmp";
}

// Id "t1" gives "backup:t1". Looking up and removing a key both go through this name, and it is
// bound into the sealed value, so changing the prefix would cut off the keys already stored.
std::string secret_name(std::string_view id) {
    return "backup:" + std::string(id);
}

// The file as read: a missing keep is 30 (a missing file is keep 0), and the members of
// the older single-target layout.
struct FileSettings {
    bool enabled = false;
    uint64_t keep = 30;
    std::vector<Target> targets;
    std::string account;
    std::string bucket;
    std::string access_key;

    // All members are optional, so one record reads both layouts; which of them the file had is
    // decided afterwards in parse_file.
    static const json::Record<FileSettings>& json_record() {
        static constexpr json::Field<FileSettings> fields[] = {
            json::field<&FileSettings::enabled>("enabled", json::Need::optional),
            json::field<&FileSettings::keep>("keep", json::Need::optional),
            json::field<&FileSettings::targets>("targets", json::Need::optional),
            json::field<&FileSettings::account>("account", json::Need::optional),
            json::field<&FileSettings::bucket>("bucket", json::Need::optional),
            json::field<&FileSettings::access_key>("access_key", json::Need::optional),
        };
        static constexpr json::Record<FileSettings> record{"FileSettings", fields};
        return record;
    }
};

// Fails on a member name given twice in one object, at any depth (the typed reader
// checks only the members it knows).
Result<void> check_no_repeats(json::Reader& r) {
    json::Kind kind = TRY(r.peek());
    if (kind == json::Kind::object) {
        TRY(r.begin_object());
        // One set per object, so only siblings clash: {"a":{"x":1},"b":{"x":2}} passes,
        // {"a":1,"a":2} fails. The set owns copies of the names, while the reader hands out views.
        std::set<std::string, std::less<>> seen;
        std::string_view key;
        while (TRY(r.next_member(key))) {
            if (!seen.emplace(key).second) return fail(r.error("duplicate field `" + std::string(key) + "`"));
            TRY(check_no_repeats(r));
        }
        return {};
    }
    if (kind == json::Kind::array) {
        TRY(r.begin_array());
        while (TRY(r.next_element())) TRY(check_no_repeats(r));
        return {};
    }
    return r.skip();
}

// Serialises every read-change-write of "backup.json" in this process.
std::recursive_mutex& lock_of_settings() {
    // Recursive because set_options and remove_target hold it while calling load_settings and
    // save_settings, which take it again; a plain mutex would deadlock there.
    static std::recursive_mutex lock;
    return lock;
}

// The settings of the file's text; `migrated` tells whether the older layout was taken over.
Result<BackupSettings> parse_file(std::string_view text, bool& migrated) {
    {
        // This pass uses up its own reader, and the typed read below starts again from the text.
        json::Reader r(text);
        TRY(check_no_repeats(r));
    }
    FileSettings file = TRY(json::from_text<FileSettings>(text));
    BackupSettings out{file.enabled, file.keep, std::move(file.targets)};
    // The older members count only when there are no targets. With both present the targets win
    // and the older members are dropped.
    migrated = out.targets.empty() && !file.account.empty();
    if (migrated) {
        Target t;
        // The fixed id makes the migrated target look up its key under "backup:t1". An older file
        // with just an account and a bucket becomes one target "t1", disabled, with keep 30.
        t.id = "t1";
        t.name = "Cloudflare R2";
        t.account = std::move(file.account);
        t.bucket = std::move(file.bucket);
        t.access_key = std::move(file.access_key);
        out.targets.push_back(std::move(t));
    }
    return out;
}

}  // namespace

// Hands out the same mutex outside this file's unnamed namespace, so other code can hold it across
// its own read and save.
std::recursive_mutex& detail::settings_lock() {
    return lock_of_settings();
}

// Only id and name are not marked optional; the other members may be missing from a target in the
// file.
const json::Record<Target>& Target::json_record() {
    static constexpr json::Field<Target> fields[] = {
        json::field<&Target::id>("id"),
        json::field<&Target::name>("name"),
        json::field<&Target::kind>("kind", json::Need::optional),
        json::field<&Target::account>("account", json::Need::optional),
        json::field<&Target::bucket>("bucket", json::Need::optional),
        json::field<&Target::access_key>("access_key", json::Need::optional),
        json::field<&Target::last_ok>("last_ok", json::Need::optional),
        json::field<&Target::last_error>("last_error", json::Need::optional),
    };
    static constexpr json::Record<Target> record{"Target", fields};
    return record;
}

const json::Record<BackupSettings>& BackupSettings::json_record() {
    static constexpr json::Field<BackupSettings> fields[] = {
        json::field<&BackupSettings::enabled>("enabled"),
        json::field<&BackupSettings::keep>("keep"),
        json::field<&BackupSettings::targets>("targets"),
    };
    static constexpr json::Record<BackupSettings> record{"BackupSettings", fields};
    return record;
}

// Carries has_secret in place of the key itself, so a status tells that a key is there without
// giving it away.
const json::Record<TargetStatus>& TargetStatus::json_record() {
    static constexpr json::Field<TargetStatus> fields[] = {
        json::field<&TargetStatus::id>("id"),
        json::field<&TargetStatus::name>("name"),
        json::field<&TargetStatus::kind>("kind"),
        json::field<&TargetStatus::account>("account"),
        json::field<&TargetStatus::bucket>("bucket"),
        json::field<&TargetStatus::access_key>("access_key"),
        json::field<&TargetStatus::has_secret>("has_secret"),
        json::field<&TargetStatus::last_ok>("last_ok"),
        json::field<&TargetStatus::last_error>("last_error"),
    };
    static constexpr json::Record<TargetStatus> record{"TargetStatus", fields};
    return record;
}

const json::Record<BackupStatus>& BackupStatus::json_record() {
    static constexpr json::Field<BackupStatus> fields[] = {
        json::field<&BackupStatus::configured>("configured"),
        json::field<&BackupStatus::enabled>("enabled"),
        json::field<&BackupStatus::keep>("keep"),
        json::field<&BackupStatus::targets>("targets"),
    };
    static constexpr json::Record<BackupStatus> record{"BackupStatus", fields};
    return record;
}

const json::Record<BackupMeta>& BackupMeta::json_record() {
    static constexpr json::Field<BackupMeta> fields[] = {
        json::field<&BackupMeta::device>("device"),           json::field<&BackupMeta::platform>("platform"),
        json::field<&BackupMeta::exported_at>("exported_at"), json::field<&BackupMeta::app_version>("app_version"),
        json::field<&BackupMeta::styles>("styles"),           json::field<&BackupMeta::examples>("examples"),
    };
    static constexpr json::Record<BackupMeta> record{"BackupMeta", fields};
    return record;
}

// Writes just enabled, keep and targets, so the older layout's members vanish with the first save
// and the migration does not run again.
std::string settings_text(const BackupSettings& settings) {
    return json::to_text(settings, json::Style::pretty);
}

// Takes over the older layout in memory only; the flag is dropped and nothing is written.
Result<BackupSettings> parse_settings(std::string_view text) {
    bool migrated = false;
    return parse_file(text, migrated);
}

// A file that is missing, unreadable or refused by the parser gives default settings, and the
// caller is not told which it was.
BackupSettings load_settings(const fs::path& data_folder) {
    std::lock_guard lock(lock_of_settings());
    auto read = fsys::read_file(settings_path(data_folder).string());
    if (!read) return {};
    bool migrated = false;
    auto settings = parse_file(*read, migrated);
    if (!settings) return {};
    // Written back at once so later reads see the new layout; when this fails the
    // next read migrates again.
    if (migrated) (void)save_settings(data_folder, *settings);
    return std::move(*settings);
}

// The lock also keeps two saves off the one temporary name. Unlike the secret files, this one gets
// the permissions the umask allows.
Result<void> save_settings(const fs::path& data_folder, const BackupSettings& settings) {
    std::lock_guard lock(lock_of_settings());
    return secrets::replace_settings_file(settings_path(data_folder), settings_temp(data_folder),
                                          settings_text(settings), secrets::Access::umask);
}

// Works on a copy of the settings and takes the secrets lock anew for each target. Callers that
// need the answer to match their own save hold the settings lock around it, as set_options does.
BackupStatus status(const fs::path& data_folder) {
    BackupSettings settings = load_settings(data_folder);
    BackupStatus out;
    out.enabled = settings.enabled;
    // Zero is what a missing file gives, so it is shown as 30; the stored number is not changed.
    out.keep = settings.keep == 0 ? 30 : settings.keep;
    for (const Target& t : settings.targets) {
        // One complete target is enough to count as configured.
        out.configured = out.configured || t.complete();
        // The key is really decrypted for has_secret, so one that is stored but no longer opens
        // counts as missing.
        out.targets.push_back(TargetStatus{t.id, t.name, t.kind, t.account, t.bucket, t.access_key,
                                           secrets::get(data_folder, secret_name(t.id)).has_value(), t.last_ok,
                                           t.last_error});
    }
    return out;
}

// An absent key and one that cannot be opened give the same message, since entering it again
// settles both.
Result<std::string> secret_key(const fs::path& data_folder, const Target& target) {
    auto value = secrets::get(data_folder, secret_name(target.id));
    if (!value) return fail("the Secret Access Key of \"" + target.name + "\" is missing: enter it again in Settings");
    return std::move(*value);
}

// Points into the caller's vector, so the result is good only until that vector changes or goes
// away. Null when no id matches; with repeated ids the first wins.
const Target* find_target(const std::vector<Target>& targets, std::string_view id) {
    for (const Target& t : targets) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

// An option not given keeps its stored value. The lock spans read, change, save and the status, so
// no other writer in this process gets in between.
Result<BackupStatus> set_options(const fs::path& data_folder, std::optional<bool> enabled,
                                 std::optional<uint64_t> keep) {
    std::lock_guard lock(lock_of_settings());
    BackupSettings settings = load_settings(data_folder);
    if (enabled) settings.enabled = *enabled;
    // Out-of-range numbers are pulled in, not refused: 0 becomes 1 and 5000 becomes 1000.
    if (keep) settings.keep = std::clamp<uint64_t>(*keep, 1, 1000);
    TRY(save_settings(data_folder, settings));
    // Qualified because the path argument also brings std::filesystem::status into the lookup, and
    // a bare call would be ambiguous.
    return r2::status(data_folder);
}

// An unknown id is no error: the settings are saved unchanged and the current status is returned.
Result<BackupStatus> remove_target(const fs::path& data_folder, std::string_view id) {
    std::lock_guard lock(lock_of_settings());
    BackupSettings settings = load_settings(data_folder);
    std::erase_if(settings.targets, [&](const Target& t) { return t.id == id; });
    // Goes before the save, so if the save fails the target can still be listed, with its key
    // already gone. The settings lock is taken before the secrets lock here, and secrets never
    // takes them the other way round.
    secrets::remove(data_folder, secret_name(id));
    TRY(save_settings(data_folder, settings));
    return r2::status(data_folder);
}

}  // namespace r2
