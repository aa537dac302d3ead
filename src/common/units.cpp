/*
 * Picks a unit from the value's magnitude, scales the value to that unit, and prints it with fixed
 * decimals, a space and the unit.
 */
#include "common/units.hpp"

#include <cmath>

#include "common/format.hpp"

namespace tarvosk::units {

namespace {

std::string with_unit(double value, int decimals, const char* unit) {
    return fixed(value, decimals) + " " + unit;
}

}  // namespace

std::string fmt_time(double t) {
    const double a = std::fabs(t);
    // Every time of a microsecond or more stays in µs, so 2 s prints as 2000000 µs with three
    // decimals.
    if (a >= 1e-6) return with_unit(t * 1e6, 3, "µs");
    if (a >= 1e-9) return with_unit(t * 1e9, 3, "ns");
    return with_unit(t * 1e12, 3, "ps");
}

std::string fmt_length(double x) {
    const double a = std::fabs(x);
    if (a >= 1.0) return with_unit(x, 2, "m");
    // Lengths under 1 m but at least 1 mm are shown in millimetres, and smaller ones in
    // micrometres: 2.5e-4 m becomes 250.00 µm.
    if (a >= 1e-3) return with_unit(x * 1000.0, 2, "mm");
    return with_unit(x * 1e6, 2, "µm");
}

std::string fmt_b_field(double b) {
    if (b >= 1.0) return with_unit(b, 3, "T");
    if (b >= 1e-3) return with_unit(b * 1000.0, 3, "mT");
    return with_unit(b * 1e6, 3, "µT");
}

std::string fmt_e_field(double e) {
    if (e >= 1e6) return with_unit(e * 1e-6, 3, "MV/m");
    if (e >= 1e3) return with_unit(e * 1e-3, 3, "kV/m");
    return with_unit(e, 3, "V/m");
}

}  // namespace tarvosk::units
