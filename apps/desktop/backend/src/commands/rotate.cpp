// set_rotation: the user's quarter turns of a photo, kept in its analysis-cache entry
// with a rotated thumbnail and the size as displayed; the photo file is never touched.
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "cache/cache.h"
#include "cache/journal.h"
#include "commands/workspace.h"
#include "engine/engine.h"
#include "library/media.h"
#include "shell/app_state.h"

namespace lib {

namespace {

// 0, 90, 180 or 270: clockwise, rounded down to a quarter turn.
uint16_t quarter_turn(int64_t deg) {
    int64_t r = deg % 360;
    // The remainder keeps the sign of `deg`, so a negative turn is moved into 0..359 before the
    // division. For -100 the remainder is -100, then 260, and 260 / 90 * 90 gives 180; 450 leaves
    // 90 and stays 90.
    if (r < 0) r += 360;
    return static_cast<uint16_t>(r / 90 * 90);
}

json::Value f32(float v) {
    // JSON has no number for NaN or infinity, so those become an empty value instead of breaking
    // the reply.
    return std::isfinite(v) ? json::Value::from_f32(v) : json::Value();
}

json::Value f32(const std::optional<float>& v) {
    return v ? f32(*v) : json::Value();
}

json::Value texts(const std::vector<std::string>& list) {
    json::Array a;
    for (const auto& s : list) a.push_back(json::Value(s));
    return json::Value(std::move(a));
}

// The photo with its keys in the record's declared order and floats in their 32-bit form.
json::Value declared_form(const photo::Photo& p) {
    // With insertion order the sequence of the `set` calls below is the key order of the reply, so
    // moving a line changes the output. Missing optionals are still set, with an empty value, so
    // their keys are present in every reply.
    json::Object o(json::Order::insertion);
    o.set("path", p.path);
    o.set("name", p.name);
    o.set("thumb", p.thumb);
    o.set("width", p.width);
    o.set("height", p.height);
    o.set("sharpness", f32(p.sharpness));
    o.set("brightness", f32(p.brightness));
    o.set("clipped_high", f32(p.clipped_high));
    o.set("clipped_low", f32(p.clipped_low));
    o.set("sharp_score", f32(p.sharp_score));
    o.set("expo_score", f32(p.expo_score));
    o.set("tech_score", f32(p.tech_score));
    o.set("clip_score", f32(p.clip_score));
    o.set("sys_score", f32(p.sys_score));
    o.set("ai_score", f32(p.ai_score));
    o.set("pref_score", f32(p.pref_score));
    o.set("pref_delta", f32(p.pref_delta));
    o.set("face_count", p.face_count);
    o.set("face_min", f32(p.face_min));
    o.set("eyes_open", f32(p.eyes_open));
    o.set("eye_method", p.eye_method ? json::Value(*p.eye_method) : json::Value());
    o.set("kind", p.kind);
    o.set("utility", p.utility);
    o.set("flags", texts(p.flags));
    o.set("taken_at", p.taken_at ? json::Value(static_cast<long long>(*p.taken_at)) : json::Value());
    o.set("score", f32(p.score));
    o.set("group", static_cast<unsigned long long>(p.group));
    o.set("scene", static_cast<unsigned long long>(p.scene));
    o.set("group_best", p.group_best);
    json::Array boxes;
    for (const auto& b : p.face_boxes) {
        json::Array box;
        // A coordinate that is not finite becomes an empty value but keeps its place, so the
        // positions within a box do not shift.
        for (float x : b) box.push_back(f32(x));
        boxes.push_back(json::Value(std::move(box)));
    }
    o.set("face_boxes", std::move(boxes));
    json::Array people;
    for (int32_t id : p.people) people.push_back(json::Value(id));
    o.set("people", std::move(people));
    o.set("faces_done", p.faces_done);
    o.set("companions", texts(p.companions));
    o.set("hdr", p.hdr);
    o.set("motion", p.motion);
    o.set("media_done", p.media_done);
    o.set("rotation", static_cast<unsigned>(p.rotation));
    return json::Value(std::move(o));
}

// Compares just the fields that set_rotation overwrites; a scan that changed only scores or flags
// does not force the thumbnail work to be repeated.
bool same_look(const media::ThumbFields& a, const photo::Photo& p) {
    return a.thumb == p.thumb && a.width == p.width && a.height == p.height && a.rotation == p.rotation;
}

// Bounds the retries: attempts 1 to 3 are dropped when the entry's look changed meanwhile, the
// fourth is applied regardless, so the loop ends even while scans keep rewriting the entry.
constexpr int kAttempts = 4;

Result<json::Value> set_rotation(const Call& call, AppState& state) {
    auto path = TRY(path_arg(call, "path"));
    auto deg = TRY(arg<int64_t>(call, "deg"));
    const uint16_t rotation = quarter_turn(deg);
    engine::Engine& engine = *state.engine;
    const std::filesystem::path previews = engine.previews_folder;

    // The thumbnail work may decode the photo: it runs without the cache lock, on a copy
    // of the entry's fields, which are applied only when a scan did not rewrite the entry
    // meanwhile (then the work is done again on the new entry).
    std::optional<photo::Photo> updated;
    cache::SaveJob save;
    for (int attempt = 1; !updated; ++attempt) {
        auto start = engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) -> std::optional<photo::Photo> {
            cache::AnalysisCache& cache = cache::ensure_loaded(slot, engine.data_folder);
            auto it = cache.entries.find(path);
            if (it == cache.entries.end() || !it->second) return std::nullopt;
            return it->second->photo;
        });
        if (!start) return fail(path + ": not analysed yet");
        // `before` stays as read, because ensure_thumb_fields works on `fields` and the second
        // hold needs the old values to notice a change.
        const media::ThumbFields before{start->thumb, start->width, start->height, start->rotation};
        media::ThumbFields fields = before;
        // A failure returns here, before the cache entry or the decision lists have been touched.
        TRY(media::ensure_thumb_fields(start->path, fields, rotation, previews));

        bool gone = false;
        engine.cache.with([&](std::shared_ptr<cache::AnalysisCache>& slot) {
            cache::AnalysisCache& cache = cache::ensure_loaded(slot, engine.data_folder);
            auto it = cache.entries.find(path);
            // The entry can vanish between the two holds, for instance when forget_folders erases
            // it; it is then reported like a photo that was never analysed, not created again.
            if (it == cache.entries.end() || !it->second) {
                gone = true;
                return;
            }
            // Returning with `updated` still empty is what sends the loop round again, with a
            // fresh copy of the entry.
            if (!same_look(before, it->second->photo) && attempt < kAttempts) return;
            cache.dirty.insert(path);
            cache::Entry& entry = cache::entry_mut(it->second);
            // Only these four fields are written back, not the whole copy from the first hold, so
            // scores a scan stored in between survive.
            entry.photo.thumb = fields.thumb;
            entry.photo.width = fields.width;
            entry.photo.height = fields.height;
            entry.photo.rotation = fields.rotation;
            updated = entry.photo;
            // Prepared in the same hold as the change and after the key is marked dirty; the job
            // itself is run once the hold has ended.
            save = cache::prepare_save(cache);
        });
        if (gone) return fail(path + ": not analysed yet");
    }
    if (save.kind == cache::SaveJob::Kind::compact) {
        cache::background_save(std::move(save));
    } else {
        cache::run_save(std::move(save));
    }

    // The decision lists hold their own copies of the photos, which would otherwise keep showing
    // the old thumbnail and size. The `break` leaves only the current list, since the photo may be
    // in several.
    engine.decide_lists.with([&](auto& lists) {
        for (auto& [key, photos] : lists) {
            for (photo::Photo& p : photos) {
                if (p.path != path) continue;
                p.thumb = updated->thumb;
                p.width = updated->width;
                p.height = updated->height;
                p.rotation = updated->rotation;
                break;
            }
        }
    });
    // `updated` is a copy, so clearing these leaves the cache entry's own data intact;
    // declared_form writes neither of them.
    updated->emb.clear();
    updated->fe.clear();
    return declared_form(*updated);
}

}  // namespace

void add_rotate_commands(Commands& commands) {
    commands.add("set_rotation", Kind::async, set_rotation);
}

}  // namespace lib
