/*
 * Turns a serve line into one of three outcomes and builds the JSON heads that answer it. The
 * alternative held by the returned variant tells the caller whether to decode, to reply with an
 * error or to stay silent. The heads end without a line feed, because Output::write_reply adds it
 * when it frames a reply.
 */
#include "messages.h"

#include "json_line.h"

namespace common {

DecodeRequestLine parse_decode_request(std::string_view line) {
    auto json = parse_json(line);
    if (!json || !json->is_object()) return SkippedLine{};
    DecodeRequest r;
    // Read before the checks below so that a BadRequest can still echo the id.
    if (auto* id = json->find("id")) r.id = id->as_int().value_or(0);
    if (auto* m = json->find("managed")) r.managed = m->as_bool().value_or(false);
    const Json* path = json->find("path");
    const Json* max = json->find("max");
    const std::string* p = path ? path->as_string() : nullptr;
    std::optional<std::int64_t> mx = max ? max->as_int() : std::nullopt;
    // A NUL would cut the path short when it reaches the system: another file would be read.
    if (!p || !mx || *mx <= 0 || p->find('\0') != std::string::npos) return BadRequest{r.id};
    r.path = *p;
    r.max = *mx;
    // A JSON null leaves hw unset, just like a missing key, while false is kept as an explicit
    // choice.
    if (auto* hw = json->find("hw")) r.hw = hw->as_bool();
    return r;
}

std::string decoded_head(std::int64_t id, int w, int h, int ow, int oh, bool hardware) {
    JsonWriter j;
    j.add("id", id).add("w", w).add("h", h).add("ow", ow).add("oh", oh);
    if (hardware) j.add("hw", true);
    return j.str();
}

std::string decode_failure_head(std::int64_t id, std::string_view path) {
    return JsonWriter().add("id", id).add("error", "cannot decode " + std::string(path)).str();
}

std::string bad_request_head(std::int64_t id) { return JsonWriter().add("id", id).add("error", "bad request").str(); }

std::string info_row(std::int64_t w, std::int64_t h, bool hdr) {
    return "{\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) + ",\"hdr\":" + (hdr ? "true" : "false") +
           "}";
}

}  // namespace common
