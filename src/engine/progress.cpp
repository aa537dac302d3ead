/*
 * Estimates push progress, the remaining time, and readable durations. Ended protons count in
 * full. The rest of the share advances by the steps done against the expected steps, capped at
 * 0.999 until the run is over.
 */
#include "engine/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/format.hpp"

namespace tarvosk::engine {

namespace {

// Held below 1 until the last proton has ended: the step estimate cannot know
// how long deflected or slowed protons take.
constexpr double kMaxUnfinished = 0.999;

}  // namespace

double progress_fraction(std::uint64_t finished, std::uint64_t total, std::uint64_t steps_done,
                         std::uint64_t expected_steps) {
    if (total == 0) return 0.0;
    const double ended = std::min(1.0, static_cast<double>(finished) / static_cast<double>(total));
    const double steps =
        expected_steps == 0
            ? 0.0
            : std::min(1.0, static_cast<double>(steps_done) / static_cast<double>(expected_steps));
    // For example, 50 of 100 ended and 30 of 60 expected steps give 0.5 + 0.5·0.5 = 0.75.
    return std::min(kMaxUnfinished, ended + (1.0 - ended) * steps);
}

std::optional<double> seconds_left(double fraction, double elapsed_s) {
    // The negated comparisons also reject NaN, so a zero or NaN fraction yields no estimate rather
    // than a division by zero.
    if (!(fraction > 0.0) || !(elapsed_s >= 0.0)) return std::nullopt;
    return elapsed_s * (1.0 - fraction) / fraction;
}

std::string fmt_duration(double seconds) {
    if (!(seconds >= 0.0)) seconds = 0.0;
    if (seconds < 60.0) return fixed(seconds, 1) + " s";
    // Rounded to whole seconds before splitting, so 125.4 reads "2 min 05 s" and 3599.6 becomes
    // 3600, reading "1 h 00 min".
    const auto whole = static_cast<std::uint64_t>(std::llround(seconds));
    if (whole < 3600) return fmt::format("{} min {:02} s", whole / 60, whole % 60);
    return fmt::format("{} h {:02} min", whole / 3600, (whole % 3600) / 60);
}

}  // namespace tarvosk::engine
