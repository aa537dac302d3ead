// Reading JSON text (nlohmann-json) the way every reader of ours does: an
// object that repeats a key is refused.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/error.hpp"

namespace tarvosk::json {

// The parsed document; "duplicate field `x`" for a repeated key, the parser's
// message for a syntax error.
Result<nlohmann::json> parse_rejecting_duplicates(std::string_view text);

}  // namespace tarvosk::json
