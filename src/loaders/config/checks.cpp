/*
 * Implements the range checks. Each returns success, or an Error from `invalid` whose message
 * names the key, shows the value through `debug`, and states a requirement with its bound and
 * unit. Length and point limits are kMaxLengthM converted into the key's unit, and time-step
 * limits are kMaxDtPs converted into the key's unit. The single-precision checks compare against
 * the largest finite float. `direction` redoes in float the length computation that normalising
 * performs, so a vector whose float length is zero or infinite is refused here; `axes` runs it on
 * both vectors before testing that they are not parallel.
 */
#include "loaders/config/checks.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/format.hpp"

namespace tarvosk::loaders::config::checks {

namespace {

// The bound for values later used as f32.
constexpr double kMaxF32 = std::numeric_limits<float>::max();

// True only for a finite value whose magnitude is at most the largest float; NaN and both
// infinities fail.
bool finite_in_f32(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxF32; }

// A bound as the messages show it: "1e9 MeV", "180 deg".
std::string with_unit(double value, std::string_view unit) {
    // Bounds of a million or more go through sci and smaller ones through display. For example,
    // kMaxEnergyMeV (1e9) takes the sci branch, while 180 takes display.
    std::string text = std::fabs(value) >= 1e6 ? sci(value) : display(value);
    if (!unit.empty()) text += fmt::format(" {}", unit);
    return text;
}

}  // namespace

// The one formatter every check ends in, so all messages share the shape "Invalid `key` = value:
// requirement".
Error invalid(std::string_view key, std::string_view value, std::string_view requirement) {
    return Error(fmt::format("Invalid `{}` = {}: {}", key, value, requirement));
}

// A number is rendered by debug before it reaches the shared formatter.
Error invalid(std::string_view key, double value, std::string_view requirement) {
    return invalid(key, std::string_view(debug(value)), requirement);
}

// A vector is rendered whole by debug, even when only one component failed.
Error invalid(std::string_view key, const Vec3& value, std::string_view requirement) {
    return invalid(key, std::string_view(debug(value)), requirement);
}

Result<void> finite_f32(std::string_view key, double value) {
    if (finite_in_f32(value)) return {};
    return fail(invalid(key, value, "must be a finite number (within single precision)"));
}

Result<void> positive_up_to(std::string_view key, double value, double max, std::string_view unit) {
    // Zero is refused, and max itself is accepted; NaN and infinities fail the isfinite test
    // first.
    if (std::isfinite(value) && value > 0.0 && value <= max) return {};
    return fail(
        invalid(key, value,
                fmt::format("must be a finite number greater than 0 and at most {}", with_unit(max, unit))));
}

Result<void> non_negative(std::string_view key, double value) {
    if (std::isfinite(value) && value >= 0.0) return {};
    return fail(invalid(key, value, "must be a finite number of at least 0"));
}

Result<void> non_negative_f32(std::string_view key, double value) {
    if (finite_in_f32(value) && value >= 0.0) return {};
    return fail(invalid(key, value, "must be a finite number of at least 0 (within single precision)"));
}

Result<void> within(std::string_view key, double value, double lo, double hi, std::string_view unit) {
    if (std::isfinite(value) && value >= lo && value <= hi) return {};
    return fail(invalid(
        key, value,
        fmt::format("must be a finite number from {} to {}", with_unit(lo, unit), with_unit(hi, unit))));
}

Result<void> length(std::string_view key, double value, LengthUnit unit, bool positive) {
    // The metre limit is converted into the key's unit. For example, kMm gives 1e9 / 1e-3 = 1e12
    // mm, and kUm gives 1e15 um.
    const double max = kMaxLengthM / unit.metres;
    // With positive false 0 passes, and with true it fails; negative values fail either way.
    const bool low_ok = positive ? value > 0.0 : value >= 0.0;
    if (std::isfinite(value) && low_ok && value <= max) return {};
    return fail(
        invalid(key, value,
                fmt::format("must be a finite length {} and at most {}",
                            positive ? "greater than 0" : "of at least 0", with_unit(max, unit.name))));
}

Result<void> point(std::string_view key, const Vec3& value, LengthUnit unit) {
    const double max = kMaxLengthM / unit.metres;
    // Stops at the first bad component, but the message shows the whole point.
    for (double c : value) {
        if (!std::isfinite(c) || std::fabs(c) > max) {
            return fail(invalid(key, value,
                                fmt::format("every component must be a finite number within ±{}",
                                            with_unit(max, unit.name))));
        }
    }
    return {};
}

Result<void> direction(std::string_view key, const Vec3& value) {
    for (double c : value) {
        if (!finite_in_f32(c)) {
            return fail(invalid(key, value, "every component must be a finite number"));
        }
    }
    // The length as single precision computes it when the direction is normalised.
    const float x = float(value[0]), y = float(value[1]), z = float(value[2]);
    const float length = std::sqrt(x * x + y * y + z * z);
    if (length == 0.0f) return fail(invalid(key, value, "a direction must not have zero length"));
    if (!std::isfinite(length)) return fail(invalid(key, value, "its length overflows single precision"));
    return {};
}

Result<void> axes(std::string_view normal_key, const Vec3& normal, std::string_view up_key, const Vec3& up) {
    if (auto r = direction(normal_key, normal); !r) return r;
    if (auto r = direction(up_key, up); !r) return r;
    // Parallel when the sine of the angle between them is negligible.
    const double nn = std::hypot(normal[0], normal[1], normal[2]);
    const double uu = std::hypot(up[0], up[1], up[2]);
    const Vec3 cross{normal[1] * up[2] - normal[2] * up[1], normal[2] * up[0] - normal[0] * up[2],
                     normal[0] * up[1] - normal[1] * up[0]};
    const double sine = std::hypot(cross[0], cross[1], cross[2]) / (nn * uu);
    // The threshold is 1e-6 rad, about 0.2 arcseconds. Antiparallel vectors also give a sine near
    // 0 and are refused.
    if (sine > 1e-6) return {};
    return fail(invalid(up_key, up,
                        fmt::format("must not be parallel to `{}` = {} (the image axes come from both)",
                                    normal_key, debug(normal))));
}

Result<void> time_step(std::string_view key, double value, double seconds_per_unit, std::string_view unit) {
    // The picosecond limit is converted into the key's unit. With seconds_per_unit = 1e-12 the
    // limit is 1e9, and with 1e-15 it is 1e12.
    const double max = kMaxDtPs * 1e-12 / seconds_per_unit;
    // The float test refuses a step that rounds to zero seconds in single precision. For example,
    // 1e-50 s passes every double test but becomes 0.0f.
    if (std::isfinite(value) && value > 0.0 && value <= max && float(value * seconds_per_unit) > 0.0f)
        return {};
    return fail(invalid(
        key, value,
        fmt::format("must be a finite time step greater than 0 and at most {}", with_unit(max, unit))));
}

Result<void> at_least_one(std::string_view key, unsigned long long value) {
    // The type is unsigned, so 0 is the only value that fails.
    if (value >= 1) return {};
    return fail(invalid(key, std::string_view(std::to_string(value)), "must be at least 1"));
}

Result<void> pixels(std::string_view key, const std::array<std::uint32_t, 2>& value) {
    // Both sides must lie in [1, kMaxPixelsPerSide]; the message shows the pair as "[w, h]".
    if (value[0] >= 1 && value[1] >= 1 && value[0] <= kMaxPixelsPerSide && value[1] <= kMaxPixelsPerSide) {
        return {};
    }
    return fail(invalid(key, std::string_view(fmt::format("[{}, {}]", value[0], value[1])),
                        fmt::format("each side must be from 1 to {} pixels", kMaxPixelsPerSide)));
}

}  // namespace tarvosk::loaders::config::checks
