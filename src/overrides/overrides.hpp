// `--set key=value` overrides: one canonical key and its value text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvosk::loaders::config {
struct DeckConfig;
}

namespace tarvosk::overrides {

struct ConfigOverride {
    std::string key;    // always a canonical key
    std::string value;  // trimmed, not yet parsed

    bool operator==(const ConfigOverride&) const = default;
};

// One deck value that `--set` (and a sweep's `--param`) can change: its canonical
// key, every spelling accepted for it (the canonical one first), whether the
// supported-keys list shows it, and the setter that parses a value for it and
// writes it into a parsed deck (`key` names the value in its messages).
struct OverrideKey {
    std::string_view canonical;
    std::span<const std::string_view> spellings;
    bool listed;
    Result<void> (*apply)(loaders::config::DeckConfig& deck, std::string_view key, std::string_view value);
};

// Every key, in the order of the supported-keys list.
std::span<const OverrideKey> override_keys();
// The key a spelling (or canonical key) stands for; none for any other text.
const OverrideKey* find_override_key(std::string_view spelling);

// "key=value" -> canonical key and trimmed value.
Result<ConfigOverride> parse_override(std::string_view arg);
// One of the accepted spellings -> its canonical key.
Result<std::string> canonicalize_key(std::string_view key);

Result<double> parse_f64(std::string_view key, std::string_view value);
Result<std::uint32_t> parse_u32(std::string_view key, std::string_view value);
Result<std::uint64_t> parse_u64(std::string_view key, std::string_view value);

// The list of the listed canonical keys shown after "Supported keys:", two to a
// line with the first padded to 28 columns, a key that fills the column alone
// (no final newline).
std::string_view supported_keys_text();

// `text` without leading and trailing white space (ASCII and the Unicode
// White_Space characters, in UTF-8).
std::string_view trim(std::string_view text);

}  // namespace tarvosk::overrides
