// Human-readable physical quantities: the magnitude picks the unit, the number is
// the value scaled to it, fixed decimals, a space, the unit.
#pragma once

#include <string>

namespace tarvosk::units {

// Seconds: "{:.3} µs" from 1e-6 s up (also for seconds and more), "{:.3} ns" from
// 1e-9 s, else "{:.3} ps".
std::string fmt_time(double seconds);
// Metres: "{:.2} m" from 1 m, "{:.2} mm" from 1e-3 m, else "{:.2} µm".
std::string fmt_length(double metres);
// Tesla: "{:.3} T" from 1 T, "{:.3} mT" from 1e-3 T, else "{:.3} µT".
std::string fmt_b_field(double tesla);
// V/m: "{:.3} MV/m" from 1e6, "{:.3} kV/m" from 1e3, else "{:.3} V/m".
std::string fmt_e_field(double volts_per_metre);

}  // namespace tarvosk::units
