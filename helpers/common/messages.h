// The JSON-line messages the helper programs speak: one object per line, raw 8-bit RGB after a decoded head.
// zl-image's messages are below; zl-vision's live in vision_messages.h, included here so that this header
// names every message of both programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vision_messages.h"

namespace common {

// zl-image serve request: {"id":int?,"path":string,"max":int>0,"managed":bool?,"hw":bool|null?}
struct DecodeRequest {
    std::int64_t id = 0;
    std::string path;
    std::int64_t max = 0;
    bool managed = false;
    std::optional<bool> hw;  // unset: automatic choice
};

// A request line that carries no usable path or max; answered {"id":N,"error":"bad request"}.
struct BadRequest {
    std::int64_t id = 0;
};

// A line that is not a JSON object: skipped without a reply.
struct SkippedLine {};

using DecodeRequestLine = std::variant<DecodeRequest, BadRequest, SkippedLine>;

// Reads one serve request line.
DecodeRequestLine parse_decode_request(std::string_view line);

// zl-image serve reply head (`DecodeHead`) of a decoded image: {"id","w","h","ow","oh"[,"hw":true]};
// exactly w*h*3 payload bytes follow it.
std::string decoded_head(std::int64_t id, int w, int h, int ow, int oh, bool hardware);

// zl-image serve reply of a failed decode: {"id":N,"error":"cannot decode <path>"}.
std::string decode_failure_head(std::int64_t id, std::string_view path);

// zl-image serve reply of a bad request: {"id":N,"error":"bad request"}.
std::string bad_request_head(std::int64_t id);

// zl-image "info" answer (`InfoRow`): {"w":W,"h":H,"hdr":B}, in exactly this order.
std::string info_row(std::int64_t w, std::int64_t h, bool hdr);

}  // namespace common
