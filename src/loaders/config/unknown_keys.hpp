// Keys a reader does not know are accepted and ignored, but reported as
// warnings with the nearest known key, so that a misspelling is not silently
// without effect: "unknown key `source.colour` (did you mean `color`?)". A near
// miss of a known key (`cone_half_angle` for `cone_half_angle_deg`, `sead` for
// `seed`) is a mistake rather than a key of the user's own, and decks refuse it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The known key `key` is a near miss of: the same key but for letter case; the
// same stem with its unit suffix missing, added or changed (`cone_half_angle`,
// `energy`, `radius_mm` for `radius_um`); or within kNearMissEdits edits (one
// for known keys of up to four characters). The closest wins, a stem match
// first.
std::optional<std::string_view> near_miss(std::string_view key, std::span<const std::string_view> known);

// "unknown key `{table}.{key}`: did you mean `{known}`?"
std::string near_miss_error(std::string_view table, std::string_view key, std::string_view known);

// What a deck does with the keys its tables do not know: a near miss of a known
// key of the table is an error, any key is one under `strict`, and the others
// are noted in `warnings` (when given). Every table reader of the deck goes
// through this, so a table's known keys are its one list.
struct UnknownKeyPolicy {
    bool strict = false;
    std::vector<std::string>* warnings = nullptr;

    // The error for `key` of `table` (dotted path, "" at the top), or none once
    // it is noted as a warning.
    std::optional<std::string> check(std::string_view table, std::string_view key,
                                     std::span<const std::string_view> known) const;
};

// The error of an unknown key under --strict: "unknown key `{table}.{key}`"
// with the nearest known key when one is close, then " (--strict accepts only
// known keys)".
std::string strict_unknown_key_error(std::string_view table, std::string_view key,
                                     std::span<const std::string_view> known);

}  // namespace tarvosk::loaders::config
