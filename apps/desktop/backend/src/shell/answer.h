// The text of one answer to the page, as both hosts send it: {"id":..,"ok":value} or
// {"id":..,"error":"text"}, the id left out when there is none.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "json/value.h"

namespace lib {

std::string answer_text(const std::optional<json::Value>& id, const Result<json::Value>& outcome);

}  // namespace lib
