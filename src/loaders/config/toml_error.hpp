// Error framing of the deck reader: a position in the TOML text, shown as
//
//     TOML parse error at line 3, column 11
//       |
//     3 | scale_B = "x"
//       |           ^^^
//     invalid type: string "x", expected f64
//
// and the analysis that turns the TOML library's redefinition error into
// "duplicate key `{}` in table `{}`" / "duplicate key `{}` in document root".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvosk::loaders::config {

// A place in the text: 1-based line and column (columns count characters, not
// bytes) and the number of characters to mark; 0 marks to the end of the line.
struct TomlSpan {
    std::size_t line = 1;
    std::size_t column = 1;
    std::size_t width = 1;
};

// The four-line framed message for a span of the text and a detail line.
// Control characters and bytes that are not UTF-8 in the echoed line are shown
// escaped, and a line longer than 120 characters is cut around the span ("…").
std::string format_toml_error(std::string_view text, const TomlSpan& where, std::string_view detail);

// True when the span starts past the last character of its line (at the line break).
bool past_line_end(std::string_view text, const TomlSpan& where);

struct DuplicateKey {
    TomlSpan where;     // the key (or table header) written the second time
    std::string key;    // its last component
    std::string table;  // dotted path of the table that holds it; empty for the root

    std::string message() const;
};

// Finds the key definition (a key/value key or a table header) that starts last
// at or before `error_at`, with the table that holds it.
std::optional<DuplicateKey> find_duplicate_key(std::string_view text, const TomlSpan& error_at);

}  // namespace tarvosk::loaders::config
