// `--set key=value` overrides: one canonical key and its value text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvosk::overrides {

struct ConfigOverride {
    std::string key;    // always a canonical key
    std::string value;  // trimmed, not yet parsed

    bool operator==(const ConfigOverride&) const = default;
};

// "key=value" -> canonical key and trimmed value.
Result<ConfigOverride> parse_override(std::string_view arg);
// One of the accepted spellings -> its canonical key.
Result<std::string> canonicalize_key(std::string_view key);

Result<double> parse_f64(std::string_view key, std::string_view value);
Result<std::uint32_t> parse_u32(std::string_view key, std::string_view value);
Result<std::uint64_t> parse_u64(std::string_view key, std::string_view value);

// The seven-line list of canonical keys shown after "Supported keys:" (no final
// newline).
std::string_view supported_keys_text();

// `text` without leading and trailing white space (ASCII and the Unicode
// White_Space characters, in UTF-8).
std::string_view trim(std::string_view text);

}  // namespace tarvosk::overrides
