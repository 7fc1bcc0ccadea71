// trash_photos and untrash_photos: rejected photos (with their RAW files) moved out of
// the library without deleting them, and put back from the records the move answered.
// A file in a NAS mirror is moved on the NAS itself, every other file by the TRASH
// implementation. Neither direction ever replaces a file: a place that is taken stays
// as it is and the record fails. Only files that a scan listed are moved, out of the
// folder they were listed in (engine/scope.h), and a record is put back once, only when
// this run handed it out unchanged (shell/receipts.h), it names a place inside a
// recycle or trash folder where the very file that was moved still is, and the former
// place is reached through no link.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/applog.h"
#include "base/fsys.h"
#include "base/text.h"
#include "commands/files.h"
#include "engine/engine.h"
#include "engine/scope.h"
#include "json/json.h"
#include "library/files.h"
#include "library/media_facts.h"
#include "nas/nas.h"
#include "nas/status.h"
#include "shell/app_state.h"
#include "shell/receipts.h"
#include "shell/trash.h"

namespace lib {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecycleBin = ".Zephlin Recycle Bin";

struct Trashed {
    std::string path;
    std::string at;
    std::optional<std::string> nas;
    std::optional<std::string> from;
    static const json::Record<Trashed>& json_record() {
        static constexpr json::Field<Trashed> fields[] = {
            json::field<&Trashed::path>("path"),
            json::field<&Trashed::at>("at"),
            json::field<&Trashed::nas>("nas", json::Need::optional),
            json::field<&Trashed::from>("from", json::Need::optional),
        };
        static constexpr json::Record<Trashed> record{"Trashed", fields};
        return record;
    }
};

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value();
}

json::Value trashed_json(const Trashed& t) {
    json::Object out(json::Order::insertion);
    out.set("path", text::lossy_utf8(t.path));
    out.set("at", text::lossy_utf8(t.at));
    out.set("nas", optional_text(t.nas));
    out.set("from", optional_text(t.from));
    return out;
}

constexpr std::string_view kReceipt = "trash";

// The record as it goes to the page, kept so that it alone can come back, with the file
// that was moved.
json::Value kept(AppState& state, const Trashed& t, std::optional<FileId> file = std::nullopt) {
    json::Value record = trashed_json(t);
    state.receipts->keep(kReceipt, record, file);
    return record;
}

FileId file_id(const struct stat& st) {
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// True when a path on a NAS ("share/...") lies in the share's recycle folder, where
// the NAS client puts what it recycles.
bool in_nas_recycle_bin(std::string_view at) {
    auto names = trash::plain_names(at);
    return names && names->size() >= 3 && (*names)[1] == kRecycleBin;
}

void add_once(json::Array& list, const std::string& text) {
    json::Value value(text::lossy_utf8(text));
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// A listed photo in the folder it was listed in, when it is a regular file there (not a
// link that took its name).
std::optional<std::pair<fsys::Place, struct stat>> scanned_photo(const engine::Engine& engine,
                                                                 const std::string& path) {
    if (!files::is_photo_name(path)) return std::nullopt;
    auto place = engine::open_scanned(engine, path);
    if (!place) return std::nullopt;
    auto st = fsys::stat(*place);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return std::pair{std::move(*place), *st};
}

// The NAS client of the run: the app's handle, else the one start-up gave the Engine.
std::shared_ptr<nas::NasClient> nas_client(AppState& state) {
    return state.nas ? state.nas : state.engine->nas_client.get();
}

const nas::Share* find_share(const std::vector<nas::Share>& shares, const std::string& id) {
    for (const nas::Share& s : shares) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

struct NasFile {
    std::string path;   // the mirror's copy, as the page named it
    fsys::Place place;  // where it lies
    std::string on_nas;
};

struct NasGroup {
    nas::Share share;
    std::vector<NasFile> files;
};

struct LocalFile {
    std::string path;
    fsys::Place place;
    FileId file;
};

Result<json::Value> trash_photos(const Call& call, AppState& state) {
    auto paths = TRY(paths_arg(call, "paths"));
    engine::Engine& engine = *state.engine;
    const std::string data_folder = engine.data_folder.string();
    const std::vector<nas::Share> shares = nas::load_list(data_folder);

    uint64_t moved = 0;
    json::Array failed, network_bins, deferred, undo;
    std::vector<NasGroup> groups;
    std::vector<LocalFile> local;
    for (const std::string& path : media::with_companions(paths)) {
        auto photo = scanned_photo(engine, path);
        if (!photo) {
            failed.emplace_back(path);
            continue;
        }
        if (auto located = nas::mirror_locate(data_folder, shares, path)) {
            auto group = std::find_if(groups.begin(), groups.end(),
                                      [&](const NasGroup& g) { return g.share.id == located->first.id; });
            if (group == groups.end()) group = groups.insert(groups.end(), NasGroup{located->first, {}});
            group->files.push_back(NasFile{path, std::move(photo->first), located->second});
            continue;
        }
        local.push_back(LocalFile{path, std::move(photo->first), file_id(photo->second)});
    }

    auto client = nas_client(state);
    for (const NasGroup& group : groups) {
        (void)nas::ensure_connected(engine, group.share);
        std::vector<std::string> remote;
        for (const NasFile& f : group.files) remote.push_back(f.on_nas);
        Result<std::vector<nas::TrashOutcome>> answer = fail(std::string(nas::stopped_text));
        if (client) answer = nas::trash(*client, group.share.id, remote);
        std::vector<nas::TrashOutcome> outcomes =
            answer && answer->size() == remote.size()
                ? std::move(*answer)
                : nas::repeat_result<nas::TrashOutcome>(fail(std::string(nas::stopped_text)), remote.size());
        for (size_t i = 0; i < group.files.size(); ++i) {
            const auto& [path, place, from] = group.files[i];
            if (!outcomes[i]) {
                applog::write("recycle on " + group.share.name + ": " + outcomes[i].error());
                failed.emplace_back(path);
                continue;
            }
            const std::string& at = *outcomes[i];
            (void)fsys::remove(place);  // the mirror's copy; the next sync would bring it back otherwise
            ++moved;
            undo.push_back(kept(state, Trashed{path, at, group.share.id, from}));
            std::string_view rest(at);
            while (rest.starts_with('/')) rest.remove_prefix(1);
            std::string share_name(rest.substr(0, rest.find('/')));
            add_once(network_bins, "smb://" + group.share.host + "/" + share_name + "/" + std::string(kRecycleBin));
        }
    }

    engine::Trash* trash = engine::TRASH.get();
    for (const LocalFile& f : local) {
        if (!trash) {
            deferred.emplace_back(f.path);
            continue;
        }
        auto place = trash->trash_in(f.place);
        if (!place) {
            failed.emplace_back(f.path);
            continue;
        }
        ++moved;
        if (place->moved_to) {
            undo.push_back(kept(state, Trashed{f.path, *place->moved_to, std::nullopt, std::nullopt}, f.file));
        }
        if (place->bin) add_once(network_bins, *place->bin);
    }

    json::Object out(json::Order::insertion);
    out.set("moved", moved);
    out.set("failed", std::move(failed));
    out.set("network_bins", std::move(network_bins));
    out.set("deferred", std::move(deferred));
    out.set("undo", std::move(undo));
    return out;
}

// A file put back out of a freedesktop.org trash folder (<trash>/files/<name>) leaves
// no record behind that would make a file manager list it as still in the trash.
void forget_trash_record(const std::string& at) {
    fs::path item(at);
    if (item.parent_path().filename() != "files") return;
    fs::path record = item.parent_path().parent_path() / "info" / (item.filename().string() + ".trashinfo");
    auto st = fsys::stat(record.string(), fsys::Follow::no);
    if (st && S_ISREG(st->st_mode)) (void)fsys::remove(record.string());
}

// One rename back to the former place, which must be free: the file system refuses to
// replace anything there, so a file that appeared meanwhile is kept. The file in the
// trash must be the one that was moved there, and the former place is the photo's
// place as its scan listed it, reached through real folders only (the ones that are
// gone are made again).
Result<void> restore_local(const engine::Engine& engine, const Trashed& r, const std::optional<FileId>& moved) {
    auto at = fsys::place_of(r.at);
    if (!at) return fail("missing");
    auto st = fsys::stat(*at);
    if (!st || !S_ISREG(st->st_mode)) return fail("missing");
    if (moved && file_id(*st) != *moved) return fail("not the file that was moved");
    if (!engine::scanned_file(engine, r.path)) return fail(std::string(engine::kNotScanned));
    if (fsys::stat(r.path, fsys::Follow::no)) return fail("exists");
    fsys::Place former = TRY(engine::open_scanned(engine, r.path, true));
    TRY(fsys::on_path(fsys::rename(*at, former, fsys::RenameMode::no_replace), r.path));
    forget_trash_record(r.at);
    return {};
}

// The records as the page sends them back: objects, or arrays by position whose last
// two values (nas, from) may be left out.
Result<std::vector<Trashed>> read_items(const Call& call) {
    auto values = TRY(arg<std::vector<json::Value>>(call, "items"));
    std::vector<Trashed> items;
    for (const json::Value& v : values) {
        json::Value record = v;
        if (const json::Array* a = v.get_array()) {
            if (a->size() < 2 || a->size() > 4) {
                return fail(invalid_args("items", call.name,
                                         "invalid length " + std::to_string(a->size()) +
                                             ", expected struct Trashed with 4 elements"));
            }
            json::Object named(json::Order::insertion);
            const char* keys[] = {"path", "at", "nas", "from"};
            for (size_t i = 0; i < a->size(); ++i) named.set(keys[i], (*a)[i]);
            record = json::Value(std::move(named));
        }
        auto item = json::from_value<Trashed>(record);
        if (!item) return fail(invalid_args("items", call.name, item.error()));
        items.push_back(std::move(*item));
    }
    return items;
}

Result<json::Value> untrash_photos(const Call& call, AppState& state) {
    auto items = TRY(read_items(call));
    engine::Engine& engine = *state.engine;
    json::Array restored, failed;
    std::vector<std::pair<std::string, std::vector<const Trashed*>>> groups;
    // A record serves once: it is taken out while it is used and kept again when it failed.
    std::vector<std::optional<FileId>> moved(items.size());
    auto take = [&](size_t i) {
        const Trashed& r = items[i];
        if (!files::is_photo_name(r.path) || !files::is_photo_name(r.at)) return false;
        if (!(r.nas ? in_nas_recycle_bin(r.at) : trash::in_trash_folder(r.at))) return false;
        auto kept = state.receipts->take(kReceipt, trashed_json(r));
        if (!kept) return false;
        moved[i] = *kept;
        return true;
    };
    for (size_t i = 0; i < items.size(); ++i) {
        const Trashed& r = items[i];
        if (!take(i)) {
            failed.emplace_back(r.path);
        } else if (!r.nas) {
            auto done = restore_local(engine, r, moved[i]);
            if (done) {
                restored.emplace_back(r.path);
            } else {
                // The answer says which photo stayed away; a local failure leaves no log line.
                state.receipts->keep(kReceipt, trashed_json(r), moved[i]);
                failed.emplace_back(r.path);
            }
        } else {
            auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *r.nas; });
            if (group == groups.end()) group = groups.insert(groups.end(), {*r.nas, {}});
            group->second.push_back(&r);
        }
    }

    const std::vector<nas::Share> shares = nas::load_list(engine.data_folder.string());
    auto client = nas_client(state);
    for (const auto& [id, records] : groups) {
        const nas::Share* share = find_share(shares, id);
        auto give_back = [&](const Trashed* r) {
            state.receipts->keep(kReceipt, trashed_json(*r));
            failed.emplace_back(r->path);
        };
        if (!share) {
            for (const Trashed* r : records) give_back(r);
            continue;
        }
        (void)nas::ensure_connected(engine, *share);
        std::vector<const Trashed*> sent;
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const Trashed* r : records) {
            if (!r->from) {
                give_back(r);
                continue;
            }
            sent.push_back(r);
            pairs.emplace_back(r->at, *r->from);
        }
        if (sent.empty()) continue;
        Result<std::vector<nas::UntrashOutcome>> answer = fail(std::string(nas::stopped_text));
        if (client) answer = nas::untrash(*client, id, pairs);
        std::vector<nas::UntrashOutcome> outcomes =
            answer && answer->size() == pairs.size()
                ? std::move(*answer)
                : nas::repeat_result<nas::UntrashOutcome>(fail(std::string(nas::stopped_text)), pairs.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            if (outcomes[i]) {
                restored.emplace_back(sent[i]->path);
            } else {
                applog::write("put back on " + share->name + ": " + outcomes[i].error());
                give_back(sent[i]);
            }
        }
    }

    json::Object out(json::Order::insertion);
    out.set("restored", std::move(restored));
    out.set("failed", std::move(failed));
    return out;
}

}  // namespace

void add_trash_commands(Commands& commands) {
    commands.add("trash_photos", Kind::async, trash_photos);
    commands.add("untrash_photos", Kind::async, untrash_photos);
}

}  // namespace lib
