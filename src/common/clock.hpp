// Time stamps: UTC RFC 3339 for files, the local "%Y%m%d_%H%M%S" stamp for
// exported file names.
#pragma once

#include <chrono>
#include <string>

namespace tarvosk::clock {

using SystemTime = std::chrono::system_clock::time_point;

inline SystemTime now() { return std::chrono::system_clock::now(); }

// "2025-01-31T08:15:02.123+00:00": UTC with `fraction_digits` (0, 3, 6 or 9)
// digits of the second after a point (none for 0) and the offset "+00:00".
std::string rfc3339_utc(SystemTime t, int fraction_digits);

// The same with as many groups of three fraction digits as the nanoseconds
// need (none when they are zero): the form of metadata time stamps.
std::string rfc3339_utc(SystemTime t);

// "2025-01-31T08:15:02Z": UTC to the second with "Z" (console log lines).
std::string rfc3339_utc_seconds_z(SystemTime t);

// Local time as "%Y%m%d_%H%M%S".
std::string local_stamp(SystemTime t);

}  // namespace tarvosk::clock
