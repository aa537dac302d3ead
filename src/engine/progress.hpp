// How far a push is: the share of the work done from the protons that have ended
// and the steps the live ones have taken, the time left at the rate so far, and
// durations as people read them. The batch progress line and the viewer's HUD
// both count this way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvosk::engine {

// The share of the work done, in [0, 1): the protons that have ended count whole,
// every live proton counts as far as its steps go towards the steps a proton is
// expected to need (straight line from source to detector, capped by max_steps),
// held below 1 until every proton has ended.
double progress_fraction(std::uint64_t finished, std::uint64_t total, std::uint64_t steps_done,
                         std::uint64_t expected_steps);

// Seconds left at the rate so far: elapsed × (1 − p) / p; none before any progress.
std::optional<double> seconds_left(double fraction, double elapsed_s);

// "12.3 s", "4 min 05 s", "1 h 02 min".
std::string fmt_duration(double seconds);

}  // namespace tarvosk::engine
