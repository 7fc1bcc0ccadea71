// The scan family: scanning a project, the quick probe of its folders before any
// analysis, and forgetting what was kept for the folders of deleted projects.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analyze/scorer.h"
#include "base/applog.h"
#include "base/text.h"
#include "cache/cache.h"
#include "cache/journal.h"
#include "commands/workspace.h"
#include "engine/cache.h"
#include "engine/engine.h"
#include "engine/passes.h"
#include "engine/scan.h"
#include "engine/scope.h"
#include "json/record.h"
#include "library/files.h"
#include "library/media.h"
#include "nas/nas.h"
#include "shell/app_state.h"
#include "shell/power.h"
#include "shell/scan_rows.h"

namespace lib {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// scan_project

// The live decisions' settings as the page sends them ("live"): an object, or a list
// of one to four of the fields in this order.
struct LiveArgs {
    float keep_ratio = 0;
    std::optional<std::string> pick_mode;
    bool one_per_group = false;
    std::map<std::string, std::string> overrides;

    static const json::Record<LiveArgs>& json_record() {
        static constexpr json::Field<LiveArgs> fields[] = {
            json::field<&LiveArgs::keep_ratio>("keep_ratio"),
            json::field<&LiveArgs::pick_mode>("pick_mode", json::Need::optional),
            json::field<&LiveArgs::one_per_group>("one_per_group", json::Need::optional),
            json::field<&LiveArgs::overrides>("overrides", json::Need::optional),
        };
        static constexpr json::Record<LiveArgs> record{"LiveArgs", fields};
        return record;
    }
};

constexpr size_t kLiveFields = 4;

// The list form with fewer than four elements leaves the trailing fields at their
// defaults, so it is read as the object of the elements it has.
Result<LiveArgs> read_live(const json::Value& value) {
    if (const json::Array* list = value.get_array()) {
        if (list->empty() || list->size() > kLiveFields) {
            return fail("invalid length " + std::to_string(list->size()) + ", expected struct LiveArgs with 4 elements");
        }
        static constexpr const char* keys[kLiveFields] = {"keep_ratio", "pick_mode", "one_per_group", "overrides"};
        json::Object object;
        for (size_t i = 0; i < list->size(); ++i) object.set(keys[i], (*list)[i]);
        return json::from_value<LiveArgs>(json::Value(std::move(object)));
    }
    return json::from_value<LiveArgs>(value);
}

// One visible scan's slot in the scan rows, given back on every way out.
class ScanSlot {
public:
    explicit ScanSlot(bool take) : held_(take) {
        if (held_) take_scan_slot();
    }
    ~ScanSlot() {
        if (held_) release_scan_slot();
    }
    ScanSlot(const ScanSlot&) = delete;
    ScanSlot& operator=(const ScanSlot&) = delete;

private:
    bool held_;
};

// The element of a photo that an event already delivered: "path" and what changed since.
json::Value reduce(const json::Object& photo, const json::Object& row) {
    json::Object out;
    for (const json::Member& m : photo) {
        if (m.key != "path") {
            const json::Value* before = row.find(m.key);
            if (before && *before == m.value) continue;
        }
        out.set(m.key, m.value);
    }
    return json::Value(std::move(out));
}

Result<json::Value> scan_project(const Call& call, AppState& state) {
    engine::ScanOptions options;
    options.key = TRY(arg<std::string>(call, "key"));
    options.folders = TRY(paths_arg(call, "dirs"));
    options.compute = TRY(opt_arg<std::string>(call, "compute"));
    options.quality = TRY(opt_arg<std::string>(call, "quality"));
    options.learn = TRY(arg<bool>(call, "learn"));
    options.quiet = TRY(arg<bool>(call, "quiet"));
    options.style = TRY(opt_arg<std::string>(call, "style"));
    options.force = TRY(opt_arg<bool>(call, "force")).value_or(false);
    options.eye_method = TRY(opt_arg<std::string>(call, "eyeMethod"));
    if (const json::Value* live = call.args.find("live"); live && !live->is_null()) {
        auto read = read_live(*live);
        if (!read) return fail(invalid_args("live", call.name, read.error()));
        engine::DecideSettings settings;
        settings.keep_ratio = read->keep_ratio;
        settings.pick_mode = std::move(read->pick_mode);
        settings.one_per_group = read->one_per_group;
        settings.overrides = std::move(read->overrides);
        options.live = std::move(settings);
    }

    std::shared_ptr<engine::Engine> engine = state.engine;
    power::KeepAwake awake = power::keep_awake(power::kScanReason);
    ScanSlot slot(!options.quiet);
    auto photos = TRY(engine::scan(engine, options, {}));
    // A quiet load is the whole list, with no rows to compare: written straight as text.
    if (options.quiet) return json::Value::encoded(engine::photo_list_text(photos));

    json::Array reply;
    reply.reserve(photos.size());
    // One hold of the rows for the whole reply: a row is taken, compared and dropped in
    // one step with respect to the sink.
    with_scan_rows([&](ScanRows& table) {
        for (const photo::Photo& p : photos) {
            json::Value element = engine::serialize_photo(p);
            auto node = table.rows.extract(p.path);
            if (!node.empty()) {
                const json::Object* row = node.mapped().get_object();
                const json::Object* object = element.get_object();
                if (row && object) element = reduce(*object, *row);
            }
            reply.push_back(std::move(element));
        }
    });
    return json::Value(std::move(reply));
}

// ---------------------------------------------------------------------------
// probe_folder


Result<json::Value> probe_folder(const Call& call, AppState& state) {
    auto dirs = TRY(paths_arg(call, "dirs"));
    auto compute = TRY(opt_arg<std::string>(call, "compute"));
    auto quality = TRY(opt_arg<std::string>(call, "quality"));
    engine::Engine& engine = *state.engine;

    auto [reach, tier] = scorer::options_of(compute, quality);
    const std::string tag =
        engine::analysis_tag(scorer::model_key(scorer::pick_model(engine.models_folder, reach, tier)));

    const uint64_t generation = engine.cancel_generation.load();
    const bool offline =
        TRY(nas::sync_for_scan(engine, dirs, [&] { return engine.cancel_generation.load() != generation; }));

    files::PhotoListing listing = files::list_photos(dirs);
    engine::remember_listed(engine, dirs, listing);
    const size_t total = listing.photos.size();
    std::vector<engine::ProbeElement> elements(total);
    engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        const cache::AnalysisCache& cache = cache::ensure_loaded(slot, engine.data_folder);
        for (size_t i = 0; i < total; ++i) {
            const std::string& path = listing.photos[i];
            elements[i].path = path;
            const auto& stat = listing.stats[i];
            if (!stat) continue;
            elements[i].dims = engine::cached_dims(cache, path, stat->size, stat->mtime);
            auto it = cache.entries.find(path);
            elements[i].cached = it != cache.entries.end() && it->second && it->second->tag == tag &&
                                 it->second->size == stat->size && it->second->mtime == stat->mtime;
        }
    });

    const uint64_t step = engine::probe_step(total);
    engine::emit_progress(engine, "probe-progress", 0, total);
    std::atomic<uint64_t> done{0};
    auto found = engine::probe_folder(elements, engine, done, step, total);

    json::Array files;
    uint64_t bytes = 0;
    uint64_t uncached = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        if (!found[i]) continue;
        const engine::ProbeFile& f = *found[i];
        if (!f.cached) {
            ++uncached;
            if (listing.stats[i]) bytes += listing.stats[i]->size;
        }
        json::Object file(json::Order::insertion);
        file.set("path", f.path);
        file.set("width", f.width);
        file.set("height", f.height);
        file.set("cached", f.cached);
        files.push_back(json::Value(std::move(file)));
    }
    json::Object reply(json::Order::insertion);
    reply.set("files", std::move(files));
    reply.set("bytes", bytes);
    reply.set("uncached", uncached);
    reply.set("offline", offline);
    // The folders that could not be read, each with why: the page tells them, not an empty folder.
    if (!listing.unlisted.empty()) {
        json::Array unlisted;
        for (const files::Unlisted& u : listing.unlisted) unlisted.push_back(engine::unlisted_value(u));
        reply.set("unlisted", std::move(unlisted));
    }
    return json::Value(std::move(reply));
}

// ---------------------------------------------------------------------------
// forget_folders

// True when `path` is `folder` or lies below it, component by component.
bool inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f) {
        if (f->empty()) continue;  // a trailing separator
        while (p != path.end() && p->empty()) ++p;
        if (p == path.end() || *p != *f) return false;
        ++p;
    }
    return true;
}

bool has_dot_component(const fs::path& path) {
    return std::any_of(path.begin(), path.end(), [](const fs::path& c) { return c == "." || c == ".."; });
}

// The path with its folder made canonical and its last component kept as it is (a
// link at the top is removed as a link, never followed); nothing when the path is
// relative, names "." or "..", or its folder cannot be resolved.
std::optional<fs::path> resolved_in_place(const std::string& text) {
    fs::path path(text);
    if (!path.is_absolute() || has_dot_component(path)) return std::nullopt;
    path = path.lexically_normal();
    if (path.filename().empty()) path = path.parent_path();  // a trailing separator
    if (!path.has_parent_path() || path.filename().empty()) return std::nullopt;
    std::error_code ec;
    fs::path parent = fs::canonical(path.parent_path(), ec);
    if (ec) return std::nullopt;
    return parent / path.filename();
}

// Removes everything below `folder` that is not inside a kept sub-folder; folders that
// still hold something stay. Links are removed, never followed. Failures are ignored.
void thin_out(const fs::path& folder, const std::vector<fs::path>& kept) {
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    for (const fs::path& child : children) {
        if (std::any_of(kept.begin(), kept.end(), [&](const fs::path& k) { return inside(child, k); })) continue;
        std::error_code kind_ec;
        auto status = fs::symlink_status(child, kind_ec);
        if (kind_ec) continue;
        if (fs::is_directory(status)) {
            thin_out(child, kept);
            std::error_code rm_ec;
            fs::remove(child, rm_ec);  // only when empty
        } else {
            std::error_code rm_ec;
            fs::remove(child, rm_ec);
        }
    }
}

// The NAS mirror copies of the forgotten folders. A folder is only ever deleted inside
// the mirror folder of a listed NAS, found from its canonical form, so no text given
// by the page can reach a file outside the data folder's "nas".
void forget_mirror_copies(const engine::Engine& engine, const std::vector<std::string>& dirs,
                          const std::vector<std::string>& keep) {
    auto shares = nas::load_list(engine.data_folder.string());
    if (shares.empty()) return;
    std::error_code ec;
    const fs::path data = fs::canonical(engine.data_folder, ec);
    if (ec) {
        nas::release_shares(shares);
        return;
    }
    const fs::path mirrors = data / "nas";
    std::vector<fs::path> kept;
    for (const std::string& k : keep) {
        if (auto r = resolved_in_place(k)) kept.push_back(*r);
    }
    for (const std::string& dir : dirs) {
        auto target = resolved_in_place(dir);
        if (!target || !inside(*target, mirrors) || *target == mirrors) continue;
        auto located = nas::mirror_locate(data.string(), shares, target->string());
        if (!located || located->second.empty()) continue;
        std::error_code stat_ec;
        auto status = fs::status(*target, stat_ec);
        if (stat_ec || !fs::is_directory(status)) continue;
        if (std::any_of(kept.begin(), kept.end(), [&](const fs::path& k) { return inside(*target, k); })) continue;
        std::vector<fs::path> below;
        for (const fs::path& k : kept) {
            if (inside(k, *target)) below.push_back(k);
        }
        std::error_code rm_ec;
        if (below.empty()) {
            fs::remove_all(*target, rm_ec);
        } else if (fs::is_symlink(fs::symlink_status(*target, rm_ec))) {
            // A link whose target holds a kept folder: the copy behind it stays.
        } else {
            thin_out(*target, below);
        }
        applog::write("删掉了彻底删除的项目在 NAS 镜像里的本机副本：" + dir);
    }
    nas::release_shares(shares);
}

// The preview files named after one of the hashes (any suffix) in one preview folder.
void remove_previews(const fs::path& folder, const std::vector<std::string>& hashes) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = text::lossy_utf8(it->path().filename().string());
        if (name.size() < 16) continue;
        if (name.size() > 16 && (static_cast<unsigned char>(name[16]) & 0xC0) == 0x80) continue;
        if (!std::binary_search(hashes.begin(), hashes.end(), name.substr(0, 16))) continue;
        std::error_code rm_ec;
        fs::remove(it->path(), rm_ec);
    }
}

Result<json::Value> forget_folders(const Call& call, AppState& state) {
    auto dirs = TRY(paths_arg(call, "dirs"));
    auto keep = TRY(paths_arg(call, "keep"));
    engine::Engine& engine = *state.engine;

    forget_mirror_copies(engine, dirs, keep);

    std::vector<std::string> removed;
    cache::SaveJob save = engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        cache::AnalysisCache& cache = cache::ensure_loaded(slot, engine.data_folder);
        auto it = cache.entries.cbegin();
        while (auto key = cache::next_key_under(it, cache.entries.cend(), dirs, keep)) removed.push_back(*key);
        for (const std::string& key : removed) {
            cache.entries.erase(key);
            cache.dirty.insert(key);
        }
        return cache::prepare_save(cache);
    });
    cache::run_save(std::move(save));
    if (removed.empty()) return json::Value(0);

    std::vector<std::string> hashes;
    hashes.reserve(removed.size());
    for (const std::string& key : removed) hashes.push_back(media::preview_hash(key));
    std::sort(hashes.begin(), hashes.end());
    for (const fs::path& folder :
         {engine.previews_folder, engine.previews_folder / "large", engine.previews_folder / "detail"}) {
        remove_previews(folder, hashes);
    }

    std::vector<std::string> sorted = removed;
    std::sort(sorted.begin(), sorted.end());
    engine.decide_lists.with([&](auto& lists) {
        std::erase_if(lists, [&](const auto& list) {
            return std::any_of(list.second.begin(), list.second.end(), [&](const photo::Photo& p) {
                return std::binary_search(sorted.begin(), sorted.end(), p.path);
            });
        });
    });
    applog::write("忘掉了 " + std::to_string(removed.size()) + " 张照片的分析结果（彻底删除的项目）");
    return json::Value(static_cast<uint64_t>(removed.size()));
}

}  // namespace

void add_scan_commands(Commands& commands) {
    commands.add("scan_project", Kind::async, scan_project);
    commands.add("probe_folder", Kind::async, probe_folder);
    commands.add("forget_folders", Kind::async, forget_folders);
}

}  // namespace lib
