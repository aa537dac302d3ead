// Nearest known names for "did you mean" messages (deck keys, material names).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tarvosk {

// Optimal string alignment distance (insertions, deletions, substitutions and
// swaps of neighbours), ignoring letter case.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The known name closest to `name`: equal but for letter case, or within an
// edit distance of max(2, length / 3). Absent when none is that close; the
// first of equally close names wins.
std::optional<std::string_view> nearest_name(std::string_view name, std::span<const std::string_view> known);

}  // namespace tarvosk
