// write_marks and undo_marks: the user's marks carried into the photos' own XMP (inside
// a JPEG, or in a sidecar beside a RAW or TIFF file), each change answered with the
// record that puts it back. Only photos that a scan listed are marked, in the folder
// they were listed in (engine/scope.h). An undo record comes back from the page, so it
// is acted on only when this run handed it out unchanged and not yet used
// (shell/receipts.h), its photo is still one a scan listed, and the file it names is
// that photo's JPEG or sidecar, reached through no link.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/applog.h"
#include "base/base64.h"
#include "base/fsys.h"
#include "base/pathorder.h"
#include "base/text.h"
#include "cache/cache.h"
#include "commands/files.h"
#include "engine/cache.h"
#include "engine/engine.h"
#include "engine/scope.h"
#include "json/json.h"
#include "library/files.h"
#include "library/media_facts.h"
#include "library/xmp.h"
#include "shell/app_state.h"
#include "shell/receipts.h"

namespace lib {
namespace {

struct MarkArgs {
    std::string path;
    std::string state;
    float score = 0;
    std::optional<int32_t> stars;
    static const json::Record<MarkArgs>& json_record() {
        static constexpr json::Field<MarkArgs> fields[] = {
            json::field<&MarkArgs::path>("path"),
            json::field<&MarkArgs::state>("state"),
            json::field<&MarkArgs::score>("score", json::Need::optional),
            json::field<&MarkArgs::stars>("stars", json::Need::optional),
        };
        static constexpr json::Record<MarkArgs> record{"MarkArgs", fields};
        return record;
    }
};

// An undo record as the page hands it back.
struct Before {
    std::string path;
    std::string carrier;
    std::string file;
    std::optional<std::string> was;
    int64_t mtime = 0;
    static const json::Record<Before>& json_record() {
        static constexpr json::Field<Before> fields[] = {
            json::field<&Before::path>("path"),
            json::field<&Before::carrier>("carrier"),
            json::field<&Before::file>("file"),
            json::field<&Before::was>("was", json::Need::optional),
            json::field<&Before::mtime>("mtime", json::Need::optional),
        };
        static constexpr json::Record<Before> record{"Before", fields};
        return record;
    }
};

int32_t clamp_stars(int64_t stars) {
    return static_cast<int32_t>(std::clamp<int64_t>(stars, 1, 5));
}

// score x 5 rounded up in single precision, 1 to 5.
int32_t stars_from_score(float score) {
    float product = std::ceil(score * 5.0f);
    if (std::isnan(product) || product < 1.0f) return 1;
    if (product > 5.0f) return 5;
    return static_cast<int32_t>(product);
}

// What one item writes into each of its files; nothing drops the item.
std::optional<xmp::XmpMarks> mark_edit(const MarkArgs& item, bool stars, bool labels) {
    xmp::XmpMarks edit;
    if (item.state == "keep") {
        if (stars) edit.rating = item.stars ? clamp_stars(*item.stars) : stars_from_score(item.score);
        if (labels) edit.label = "Green";
    } else if (item.state == "review") {
        if (stars && item.stars) edit.rating = clamp_stars(*item.stars);
        if (labels) edit.label = "Yellow";
    } else if (item.state == "reject") {
        if (stars) edit.rating = -1;
        if (labels) edit.label = "Red";
    } else {
        return std::nullopt;
    }
    if (!edit.rating && !edit.label) return std::nullopt;
    return edit;
}

std::optional<std::string> optional_base64(const std::optional<std::string>& bytes) {
    if (!bytes) return std::nullopt;
    return base64::encode(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

constexpr std::string_view kReceipt = "marks";

// The undo record as the page gets it and must send it back.
json::Value before_json(const Before& r) {
    json::Object before(json::Order::insertion);
    before.set("path", text::lossy_utf8(r.path));
    before.set("carrier", r.carrier);
    before.set("file", text::lossy_utf8(r.file));
    before.set("was", r.was ? json::Value(*r.was) : json::Value());
    before.set("mtime", r.mtime);
    return json::Value(std::move(before));
}

// The analysis cache's entry keeps matching a JPEG whose bytes were rewritten. The new
// stamps reach the cache's journal before the call answers (save_cache), or the next
// start would find every marked photo changed and analyse it again.
void restamp(engine::Engine& engine, const std::string& path) {
    auto stat = files::size_and_mtime(path);
    if (!stat) return;
    engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
        cache::restamp(cache::ensure_loaded(slot, engine.data_folder), path, stat->size, stat->mtime);
    });
}

struct MarksReply {
    uint64_t sidecars = 0;
    uint64_t embedded = 0;
    json::Array skipped;
    json::Array failed;
    json::Array undo;

    void add_failed(const std::string& path, std::string error) {
        json::Object item(json::Order::insertion);
        item.set("path", text::lossy_utf8(path));
        item.set("error", std::move(error));
        failed.emplace_back(std::move(item));
    }
    json::Value to_json() && {
        json::Object out(json::Order::insertion);
        out.set("sidecars", sidecars);
        out.set("embedded", embedded);
        out.set("skipped", std::move(skipped));
        out.set("failed", std::move(failed));
        out.set("undo", std::move(undo));
        return out;
    }
};

void mark_file(engine::Engine& engine, Receipts& receipts, const std::string& file, const xmp::XmpMarks& edit,
               MarksReply& reply) {
    auto st = fsys::stat(file, fsys::Follow::yes);
    if (!st || !S_ISREG(st->st_mode)) {
        reply.add_failed(file, "missing");
        return;
    }
    xmp::Carrier carrier = xmp::carrier_of(file);
    if (carrier == xmp::Carrier::none) {
        reply.skipped.emplace_back(text::lossy_utf8(file));
        return;
    }
    auto place = engine::open_scanned(engine, file);
    if (!place) {
        reply.add_failed(file, place.error());
        return;
    }
    auto written = xmp::write_marks(*place, edit);
    if (!written) {
        reply.add_failed(file, written.error());
        return;
    }
    if (!*written) return;  // the carrier test above makes this unreachable
    const xmp::MarkUndo& undo = **written;
    const bool jpeg = carrier == xmp::Carrier::jpeg;
    json::Value before = before_json(Before{file, jpeg ? "jpeg" : "sidecar", undo.path, optional_base64(undo.previous),
                                            jpeg ? std::max<int64_t>(undo.mtime, 0) : int64_t{0}});
    receipts.keep(kReceipt, before);
    reply.undo.push_back(std::move(before));
    if (jpeg) {
        ++reply.embedded;
        restamp(engine, file);
    } else {
        ++reply.sidecars;
    }
}

Result<json::Value> write_marks(const Call& call, AppState& state) {
    auto items = TRY(arg<std::vector<MarkArgs>>(call, "items"));
    bool stars = TRY(arg<bool>(call, "stars"));
    bool labels = TRY(arg<bool>(call, "labels"));
    MarksReply reply;
    for (const MarkArgs& item : items) {
        auto edit = mark_edit(item, stars, labels);
        if (!edit) continue;
        for (const std::string& file : media::with_companions({item.path}))
            mark_file(*state.engine, *state.receipts, file, *edit, reply);
    }
    if (reply.embedded > 0) engine::save_cache(*state.engine);
    return std::move(reply).to_json();
}

// A record may only touch what write_marks would have written for its own photo, as
// the scan listed it: the JPEG itself, or the photo's sidecar in the same folder.
Result<void> check_record(const engine::Engine& engine, const Before& r) {
    auto photo = engine::scanned_file(engine, r.path);
    if (!photo) return fail(std::string(engine::kNotScanned));
    const xmp::Carrier carrier = xmp::carrier_of(r.path);
    bool own = false;
    if (r.carrier == "jpeg") {
        own = carrier == xmp::Carrier::jpeg && r.file == *photo;
    } else {
        const std::string sidecar = xmp::sidecar_path(*photo);
        own = carrier == xmp::Carrier::sidecar && pathorder::parent(r.file) == pathorder::parent(sidecar) &&
              text::ascii_iequal(pathorder::file_name(r.file), pathorder::file_name(sidecar));
    }
    if (!own) return fail(text::lossy_utf8(r.file) + " is not the marks file of " + text::lossy_utf8(r.path));
    return {};
}

// The failure of a record that no write_marks reply of this run carried.
constexpr std::string_view kNotOurs = "not a change this program made";

Result<std::string> decoded(const std::string& was) {
    auto bytes = base64::decode(was);
    if (!bytes) return fail("undo record is damaged: " + bytes.error());
    return std::string(bytes->begin(), bytes->end());
}

Result<void> put_back(const engine::Engine& engine, const Before& r, const xmp::MarkUndo& undo) {
    TRY(check_record(engine, r));
    // The file is reached through real folders only: one that became a link since the
    // write leads nowhere, and the file itself is never followed.
    auto place = fsys::open_place(r.file);
    if (!place) {
        // A sidecar the write made is gone with its folder: nothing is left to delete.
        if (undo.carrier == xmp::Carrier::sidecar && !undo.previous && place.error().code == ENOENT) return {};
        return fail(place.error().text());
    }
    if (undo.carrier == xmp::Carrier::jpeg) {
        if (!undo.previous) return xmp::remove_from_jpeg(*place, r.mtime);
        return xmp::embed_in_jpeg(*place, *undo.previous, r.mtime);
    }
    return xmp::undo_marks(undo, *place);
}

Result<void> restore(const engine::Engine& engine, Receipts& receipts, const Before& r) {
    if (r.carrier != "jpeg" && r.carrier != "sidecar") return fail("unknown carrier " + r.carrier);
    xmp::MarkUndo undo{r.carrier == "jpeg" ? xmp::Carrier::jpeg : xmp::Carrier::sidecar, r.file, std::nullopt, 0};
    if (r.was) undo.previous = TRY(decoded(*r.was));
    const json::Value record = before_json(r);
    // A record serves once: used again after a later write it would undo that write.
    auto kept = receipts.take(kReceipt, record);
    if (!kept) return fail(std::string(kNotOurs));
    auto done = put_back(engine, r, undo);
    if (!done) receipts.keep(kReceipt, record, *kept);
    return done;
}

Result<json::Value> undo_marks(const Call& call, AppState& state) {
    auto records = TRY(arg<std::vector<Before>>(call, "before"));
    json::Array restored;
    json::Array failed;
    bool restamped = false;
    for (const Before& r : records) {
        auto done = restore(*state.engine, *state.receipts, r);
        if (done) {
            if (r.carrier == "jpeg") {
                restamp(*state.engine, r.path);
                restamped = true;
            }
            restored.emplace_back(r.path);
        } else {
            applog::write("undo marks " + r.file + ": " + done.error());
            failed.emplace_back(r.path);
        }
    }
    if (restamped) engine::save_cache(*state.engine);
    json::Object out(json::Order::insertion);
    out.set("restored", std::move(restored));
    out.set("failed", std::move(failed));
    return out;
}

}  // namespace

void add_mark_commands(Commands& commands) {
    commands.add("write_marks", Kind::async, write_marks);
    commands.add("undo_marks", Kind::async, undo_marks);
}

}  // namespace lib
