// The record of one analysed photo and its two JSON forms: the cache form written
// into the analysis cache files (declared key order, f32 in shortest form) and the
// value form sent to the web UI (keys in byte order, f32 widened to 64 bits).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace json {
class Reader;
class Writer;
class Value;
template <typename T>
struct Record;
}  // namespace json

namespace photo {

// A face box: x, y, width, height.
using FaceBox = std::array<float, 4>;

// One analysed photo. The first 37 fields, in this order, form its JSON object;
// emb, fe and hash travel only inside a cache entry. Plain floats are meant to be
// finite: the cache form writes a non-finite plain float as 0 (see write_cache_form).
struct Photo {
    std::string path;
    std::string name;
    std::string thumb;
    uint32_t width = 0;
    uint32_t height = 0;
    float sharpness = 0;
    float brightness = 0;
    float clipped_high = 0;
    float clipped_low = 0;
    float sharp_score = 0;
    float expo_score = 0;
    float tech_score = 0;
    std::optional<float> clip_score;
    std::optional<float> sys_score;
    std::optional<float> ai_score;
    std::optional<float> pref_score;
    float pref_delta = 0;
    uint32_t face_count = 0;
    std::optional<float> face_min;
    std::optional<float> eyes_open;
    std::optional<std::string> eye_method;
    std::string kind;
    bool utility = false;
    std::vector<std::string> flags;
    std::optional<int64_t> taken_at;
    float score = 0;
    uint64_t group = 0;
    uint64_t scene = 0;
    bool group_best = false;
    std::vector<FaceBox> face_boxes;
    std::vector<int32_t> people;
    bool faces_done = false;
    std::vector<std::string> companions;
    bool hdr = false;
    bool motion = false;
    bool media_done = false;
    uint16_t rotation = 0;

    std::vector<float> emb;
    std::vector<std::vector<float>> fe;
    uint64_t hash = 0;

    // Reads a Photo object (cache form or value form) from JSON text; the error is the
    // JSON reader's text. people, emb, fe and hash are never read (empty, empty, empty, 0).
    static Result<Photo> deserialize(std::string_view text);

    // The field table of both JSON forms (37 keys; people is written but never read).
    static const json::Record<Photo>& json_record();

    bool operator==(const Photo&) const = default;
};

// Reads one Photo object at the reader's position (the reading rules of deserialize).
Result<Photo> read(json::Reader& r);

// Appends the cache form: the 37 keys in declared order, no whitespace, each f32 in
// shortest form, an absent optional as null. A non-finite optional float is written
// as null and a non-finite plain float as 0, so that the reader always takes back
// what was written.
void write_cache_form(std::string& out, const Photo& p);

// The value form: a JSON object with the 37 keys in byte order, each f32 widened to
// 64 bits first, a non-finite float as null. Never fails.
json::Value value_form(const Photo& p);

// Appends the text of the value form, byte for byte what writing value_form(p) gives, without
// building the value: null when a text of the photo is not UTF-8, as value_form gives then.
void write_value_form(std::string& out, const Photo& p);

}  // namespace photo
