/*
 * Computes a case-insensitive optimal string alignment distance with a full (n+1)×(m+1) table, and
 * uses it to pick the closest known name for a suggestion.
 */
#include "common/spelling.hpp"

#include <algorithm>
#include <vector>

namespace tarvosk {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of two neighbouring letters costs one edit, so "teh" to "the" is 1 instead of
            // 2 substitutions.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

std::optional<std::string_view> nearest_name(std::string_view name, std::span<const std::string_view> known) {
    // Names are short; a very long unknown name is nothing a user meant to type.
    constexpr std::size_t kLongest = 256;
    if (name.size() > kLongest) return std::nullopt;
    // A 9-letter name allows distance 3 and a 4-letter name 2; best_distance starts one past the
    // limit, so only names within it can be chosen.
    const std::size_t limit = std::max<std::size_t>(2, name.size() / 3);
    std::optional<std::string_view> best;
    std::size_t best_distance = limit + 1;
    for (std::string_view k : known) {
        const std::size_t distance = edit_distance(name, k);
        // Strict less-than keeps the first of equally close names. A name equal but for case has
        // distance 0.
        if (distance < best_distance) {
            best = k;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace tarvosk
