// Reading JSON text (nlohmann-json) the way every reader of ours does: an
// object that repeats a key is refused.
#pragma once

#include <nlohmann/json.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvosk::json {

// The parsed document; "duplicate field `x`" for a repeated key, the parser's
// message for a syntax error. Linear in the length of the text.
Result<nlohmann::json> parse_rejecting_duplicates(std::string_view text);

// The message of a JSON library exception without the library's own
// "[json.exception.parse_error.101] " tag.
std::string library_message(const std::exception& e);

}  // namespace tarvosk::json
