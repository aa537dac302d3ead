#include "loaders/config/unknown_keys.hpp"

#include "common/spelling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tarvosk::loaders::config {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The key as a warning shows it: control characters escaped ("\u{1b}") so that
// nothing reaches a terminal raw, and cut after kShown bytes (at a character
// boundary) with "…".
std::string shown(std::string_view key) {
    constexpr std::size_t kShown = 120;
    std::string out;
    std::size_t i = 0;
    for (; i < key.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += key[i];
        }
    }
    if (i < key.size()) {
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
        if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
        out += "…";
    }
    return out;
}

// "`{table}.{key}`", or "`{key}`" at the top level, for messages.
std::string dotted(std::string_view table, std::string_view key) {
    return table.empty() ? fmt::format("`{}`", shown(key)) : fmt::format("`{}.{}`", table, shown(key));
}

// Edits that still make a near miss of a known key (of more than four characters).
constexpr std::size_t kNearMissEdits = 2;

// Unit suffixes of deck keys, and the ones a user may put in their place.
constexpr std::string_view kUnitSuffixes[] = {"_mm",  "_um", "_nm", "_cm",      "_m",   "_deg", "_rad",
                                              "_ps",  "_ns", "_fs", "_s",       "_MeV", "_mev", "_keV",
                                              "_kev", "_eV", "_ev", "_percent", "_pct"};

// The key without a unit suffix.
std::string_view stem(std::string_view key) {
    for (std::string_view suffix : kUnitSuffixes) {
        if (key.size() > suffix.size() && key.ends_with(suffix))
            return key.substr(0, key.size() - suffix.size());
    }
    return key;
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> near_miss(std::string_view key, std::span<const std::string_view> known) {
    constexpr std::size_t kLongest = 256;
    if (key.empty() || key.size() > kLongest) return std::nullopt;
    for (std::string_view k : known) {
        if (iequal(stem(key), stem(k))) return k;
    }
    std::optional<std::string_view> best;
    std::size_t best_distance = kNearMissEdits + 1;
    for (std::string_view k : known) {
        const std::size_t limit = k.size() <= 4 ? 1 : kNearMissEdits;
        const std::size_t distance = edit_distance(key, k);
        if (distance <= limit && distance < best_distance) {
            best = k;
            best_distance = distance;
        }
    }
    return best;
}

std::string near_miss_error(std::string_view table, std::string_view key, std::string_view known) {
    return fmt::format("unknown key {}: did you mean `{}`?", dotted(table, key), known);
}

std::string strict_unknown_key_error(std::string_view table, std::string_view key,
                                     std::span<const std::string_view> known) {
    std::string out = "unknown key " + dotted(table, key);
    if (auto near = nearest_key(key, known)) out += fmt::format(": did you mean `{}`?", *near);
    return out + " (--strict accepts only known keys)";
}

std::optional<std::string> UnknownKeyPolicy::check(std::string_view table, std::string_view key,
                                                   std::span<const std::string_view> known) const {
    if (auto near = near_miss(key, known)) return near_miss_error(table, key, *near);
    if (strict) return strict_unknown_key_error(table, key, known);
    if (warnings != nullptr) warnings->push_back(unknown_key_warning(table, key, known));
    return std::nullopt;
}

std::optional<std::string_view> nearest_key(std::string_view key, std::span<const std::string_view> known) {
    return nearest_name(key, known);
}

std::string unknown_key_warning(std::string_view table, std::string_view key,
                                std::span<const std::string_view> known) {
    std::string out = "unknown key " + dotted(table, key);
    if (auto near = nearest_key(key, known)) out += fmt::format(" (did you mean `{}`?)", *near);
    return out;
}

}  // namespace tarvosk::loaders::config
