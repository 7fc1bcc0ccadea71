/*
 * Turns photo records into JSON and back, with one field table driving the reader and both written
 * forms. The float mode of the writer tells the forms apart, and the table's order gives the cache
 * form its key order. The value form can be built as a JSON value or written straight to text from
 * a sorted view of the same table, so a field added there reaches every form.
 */
#include "library/photo.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "json/json.h"

namespace photo {

namespace {

// A plain float must stay a number in the cache form, where the reader rejects null;
// the value form (widened floats) shows a non-finite one as null.
void write_plain_f32(json::Writer& w, float v) {
    w.f32(w.floats() == json::Floats::exact && !std::isfinite(v) ? 0.0f : v);
}

// Gives the float reader the shape that field_with takes: the value goes out through a reference
// and only the error is returned.
Result<void> read_f32(json::Reader& r, float& v) {
    v = TRY(r.read_f32());
    return {};
}

// Each box becomes an inner array of four numbers, and its floats follow the same non-finite rule
// as the plain float fields.
void write_boxes(json::Writer& w, const std::vector<FaceBox>& boxes) {
    w.begin_array();
    for (const FaceBox& box : boxes) {
        w.begin_array();
        for (float x : box) write_plain_f32(w, x);
        w.end_array();
    }
    w.end_array();
}

Result<void> read_boxes(json::Reader& r, std::vector<FaceBox>& boxes) {
    return json::read(r, boxes);
}

// M is the member pointer. Fields made here get the non-finite rule; the optional floats use the
// ordinary field instead, since null is a legal value for them.
template <auto M>
constexpr json::Field<Photo> plain_f32(std::string_view key, json::Need need = json::Need::required) {
    return json::field_with<M, read_f32, write_plain_f32>(key, need);
}

}  // namespace

const json::Record<Photo>& Photo::json_record() {
    using json::field;
    using json::Need;
    // The order of these entries is the key order of the cache form, so moving one changes the
    // written text. emb, fe and hash have no entry and therefore appear in neither form.
    static constexpr json::Field<Photo> fields[] = {
        field<&Photo::path>("path"),
        field<&Photo::name>("name"),
        field<&Photo::thumb>("thumb"),
        field<&Photo::width>("width"),
        field<&Photo::height>("height"),
        plain_f32<&Photo::sharpness>("sharpness"),
        plain_f32<&Photo::brightness>("brightness"),
        plain_f32<&Photo::clipped_high>("clipped_high"),
        plain_f32<&Photo::clipped_low>("clipped_low"),
        plain_f32<&Photo::sharp_score>("sharp_score"),
        plain_f32<&Photo::expo_score>("expo_score"),
        plain_f32<&Photo::tech_score>("tech_score"),
        field<&Photo::clip_score>("clip_score", Need::optional),
        field<&Photo::sys_score>("sys_score", Need::optional),
        field<&Photo::ai_score>("ai_score", Need::optional),
        field<&Photo::pref_score>("pref_score", Need::optional),
        plain_f32<&Photo::pref_delta>("pref_delta", Need::optional),
        field<&Photo::face_count>("face_count"),
        field<&Photo::face_min>("face_min", Need::optional),
        field<&Photo::eyes_open>("eyes_open", Need::optional),
        field<&Photo::eye_method>("eye_method", Need::optional),
        field<&Photo::kind>("kind", Need::optional),
        field<&Photo::utility>("utility"),
        field<&Photo::flags>("flags"),
        field<&Photo::taken_at>("taken_at", Need::optional),
        plain_f32<&Photo::score>("score"),
        field<&Photo::group>("group"),
        field<&Photo::scene>("scene"),
        field<&Photo::group_best>("group_best"),
        json::field_with<&Photo::face_boxes, read_boxes, write_boxes>("face_boxes", Need::optional),
        field<&Photo::people>("people", Need::write_only),
        field<&Photo::faces_done>("faces_done", Need::optional),
        field<&Photo::companions>("companions", Need::optional),
        field<&Photo::hdr>("hdr", Need::optional),
        field<&Photo::motion>("motion", Need::optional),
        field<&Photo::media_done>("media_done", Need::optional),
        field<&Photo::rotation>("rotation", Need::optional),
    };
    static constexpr json::Record<Photo> record{"Photo", fields};
    return record;
}

Result<Photo> read(json::Reader& r) {
    // Starts from a default Photo, so members that the reader does not set keep their default
    // values.
    Photo p;
    TRY(json::read(r, p));
    return p;
}

Result<Photo> Photo::deserialize(std::string_view text) {
    return json::from_text<Photo>(text);
}

void write_cache_form(std::string& out, const Photo& p) {
    // Relies on the writer's default style and float mode, which give the cache form.
    json::Writer w(out);
    json::write(w, p);
}

json::Value value_form(const Photo& p) {
    return json::to_value(p, json::Order::sorted, json::Floats::widened);
}

// Must stay in step with value_form: the same key order, the same widened floats and the same
// result for text that is not UTF-8.
void write_value_form(std::string& out, const Photo& p) {
    // The record's fields in byte order of their names, as a sorted object keeps them.
    static const std::vector<const json::Field<Photo>*> sorted = [] {
        // Sorted once, on the first call. Keeping pointers is sound because the field table is
        // static and outlives every call.
        std::vector<const json::Field<Photo>*> fields;
        for (const auto& f : Photo::json_record().fields) fields.push_back(&f);
        std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->key < b->key; });
        return fields;
    }();
    // `out` may already hold earlier text, so the start of this object is remembered for the check
    // below.
    const size_t start = out.size();
    json::Writer w(out, json::Style::compact, json::Floats::widened);
    w.begin_object();
    for (const json::Field<Photo>* f : sorted) {
        w.key(f->key);
        f->write(w, p);
    }
    w.end_object();
    // Only the part appended here is tested. If it is not UTF-8 it is cut off and null takes its
    // place, leaving the earlier text untouched.
    if (!text::is_utf8(std::string_view(out).substr(start))) {
        out.resize(start);
        out += "null";
    }
}

}  // namespace photo
