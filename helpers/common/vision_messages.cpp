/*
 * Sorts a vision request line into one of five outcomes and joins the results of the images into
 * one reply line. Parsing settles the id first, then a path, then the image list, whose sizes are
 * checked against the limits before a request is returned. Replies are built from the inside out,
 * from numbers to rows, objects and the envelope, and a number that cannot be written fails every
 * level above it.
 */
#include "vision_messages.h"

#include "json_line.h"

namespace common {

namespace {

// "imgs" as a list of integer lists, or nothing when it is something else.
std::optional<std::vector<std::vector<std::int64_t>>> integer_lists(const Json& imgs) {
    const JsonArray* outer = imgs.as_array();
    if (!outer) return std::nullopt;
    std::vector<std::vector<std::int64_t>> lists;
    lists.reserve(outer->size());
    for (const Json& item : *outer) {
        const JsonArray* inner = item.as_array();
        if (!inner) return std::nullopt;
        std::vector<std::int64_t> ints;
        for (const Json& v : *inner) {
            auto i = v.as_int();
            // One wrong element refuses the whole list: [[1,2],[3,"x"]] gives nothing, which the
            // caller turns into a VisionEmptyRequest.
            if (!i) return std::nullopt;
            ints.push_back(*i);
        }
        lists.push_back(std::move(ints));
    }
    return lists;
}

// Serves vectors and fixed arrays alike. On failure `out` is left with an unfinished list, so
// callers must discard it.
template <typename Numbers>
bool append_numbers(std::string& out, const Numbers& values) {
    out += '[';
    bool first = true;
    for (double v : values) {
        if (!first) out += ',';
        first = false;
        if (!append_json_number(out, v)) return false;
    }
    out += ']';
    return true;
}

template <typename Rows>
bool append_rows(std::string& out, const Rows& rows) {
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        if (!append_numbers(out, rows[i])) return false;
    }
    out += ']';
    return true;
}

std::optional<std::string> reply_object(const VisionReply& r) {
    JsonWriter w;
    if (!r.ok) return w.add("ok", false).add("error", r.error).str();
    // The lists are rendered first because add_raw takes finished JSON text, and a failure has to
    // show before the object is put together.
    std::string faces, eyes, boxes, marks;
    if (!append_numbers(faces, r.measures.faces) || !append_numbers(eyes, r.measures.eyes) ||
        !append_rows(boxes, r.measures.eye_boxes) || !append_rows(marks, r.measures.face_marks))
        return std::nullopt;
    return w.add("ok", true)
        .add("utility", r.utility)
        .add_raw("faces", faces)
        .add_raw("eyes", eyes)
        .add_raw("eyeBoxes", boxes)
        .add_raw("faceMarks", marks)
        .str();
}

}  // namespace

VisionRequestLine parse_vision_request(std::string_view line) {
    auto json = parse_json(line);
    if (!json || !json->is_object()) return VisionBadHeader{};
    std::int64_t id = 0;
    if (const Json* v = json->find("id")) id = v->as_int().value_or(0);
    // A path that is not a string is passed over, so {"path":3,"imgs":[[1,1]]} still counts as a
    // pixel request.
    if (const Json* path = json->find("path"); path && path->as_string())
        return VisionFileRequest{id, *path->as_string()};
    const Json* imgs = json->find("imgs");
    if (!imgs) return VisionEmptyRequest{id};
    auto lists = integer_lists(*imgs);
    if (!lists || lists->empty()) return VisionEmptyRequest{id};
    if (lists->size() > kVisionMaxRequestImages) return VisionBadSizes{};
    VisionPixelRequest request{id, {}};
    std::int64_t total = 0;
    for (const auto& pair : *lists) {
        // Refusing negative sides here keeps the divisor below positive once zero is excluded.
        if (pair.size() != 2 || pair[0] < 0 || pair[1] < 0) return VisionBadSizes{};
        // Checked by division so that huge sides cannot overflow the product.
        if (pair[0] != 0 && pair[1] > kVisionMaxImagePixels / pair[0]) return VisionBadSizes{};
        // For 8000 x 8001 the division gives 64000000 / 8000 = 8000, and 8001 is above it, so that
        // pair never gets here. The product is therefore at most 64000000.
        std::int64_t pixels = pair[0] * pair[1];
        // Compared with what is left of the budget, so the total never passes the limit: after a
        // 64000000 x 1 image nothing is left, and even 1 x 1 is refused.
        if (pixels > kVisionMaxRequestPixels - total) return VisionBadSizes{};
        total += pixels;
        request.sizes.emplace_back(pair[0], pair[1]);
    }
    return request;
}

std::optional<std::string> vision_envelope(std::int64_t id, std::span<const VisionReply> results) {
    std::string list = "[";
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto object = reply_object(results[i]);
        if (!object) return std::nullopt;
        if (i) list += ',';
        list += *object;
    }
    list += ']';
    return JsonWriter().add("id", id).add_raw("results", list).str();
}

}  // namespace common
