// Keys a reader does not know are accepted and ignored, but reported as
// warnings with the nearest known key, so that a misspelling is not silently
// without effect: "unknown key `source.sead` (did you mean `seed`?)".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvosk::loaders::config {

// The known key closest to `key`: equal but for letter case, or within an edit
// distance (insertions, deletions, substitutions, swaps of neighbours) of
// max(2, length / 3). Absent when none is that close; the first of equally
// close keys wins.
std::optional<std::string_view> nearest_key(std::string_view key, std::span<const std::string_view> known);

// "unknown key `{table}.{key}`" (just the key at the top level), followed by
// " (did you mean `{nearest}`?)" when a known key is close.
std::string unknown_key_warning(std::string_view table, std::string_view key,
                                std::span<const std::string_view> known);

}  // namespace tarvosk::loaders::config
