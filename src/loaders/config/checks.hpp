// Range checks of the numbers a user writes in a deck, a legacy JSON
// configuration or a `--set` override. Each check names the key and the value
// as written, for example
//
//     Invalid `source.energy_MeV` = -5: must be a finite number greater than 0
//
// Checks run in the order a user reads the input; `Checks` keeps the first
// failure so that a conversion can run a list of them and report one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvosk::loaders::config::checks {

// Largest position or size accepted, in metres. Geometry beyond a million
// kilometres has no meaning for radiography, and anything larger makes squared
// distances overflow single precision on the GPU.
inline constexpr double kMaxLengthM = 1e9;
// Largest kinetic energy (and temperature, cut-off) accepted, MeV: the
// momentum of a 1 PeV proton still squares within single precision.
inline constexpr double kMaxEnergyMeV = 1e9;
// Largest relative energy spread accepted, percent: wider Gaussians only add
// draws far beyond the largest energy.
inline constexpr double kMaxSpreadPercent = 1000.0;
// Largest time step accepted, picoseconds (1 ms).
inline constexpr double kMaxDtPs = 1e9;

using Vec3 = std::array<double, 3>;

// The unit a length key is written in: its size in metres and its name.
struct LengthUnit {
    double metres;
    std::string_view name;
};
inline constexpr LengthUnit kMm{1e-3, "mm"};
inline constexpr LengthUnit kUm{1e-6, "um"};
inline constexpr LengthUnit kMetres{1.0, "m"};

// "Invalid `{key}` = {value}: {requirement}".
Error invalid(std::string_view key, std::string_view value, std::string_view requirement);
Error invalid(std::string_view key, double value, std::string_view requirement);
Error invalid(std::string_view key, const Vec3& value, std::string_view requirement);

// A finite number that stays finite in single precision (it is used as f32).
Result<void> finite_f32(std::string_view key, double value);
// A finite number greater than 0 and at most `max` (`unit` is shown after max).
Result<void> positive_up_to(std::string_view key, double value, double max, std::string_view unit);
// A finite number, at least 0.
Result<void> non_negative(std::string_view key, double value);
// The same, and finite in single precision (a value used as f32).
Result<void> non_negative_f32(std::string_view key, double value);
// A finite number within [lo, hi] (both shown with `unit`).
Result<void> within(std::string_view key, double value, double lo, double hi, std::string_view unit);
// A finite length, at least 0 (`positive` true: greater than 0), at most kMaxLengthM.
Result<void> length(std::string_view key, double value, LengthUnit unit, bool positive = false);
// A point: every component finite and within ±kMaxLengthM.
Result<void> point(std::string_view key, const Vec3& value, LengthUnit unit);
// A direction: finite components whose length is not zero and stays finite in
// single precision (the direction is normalised there).
Result<void> direction(std::string_view key, const Vec3& value);
// A plane's normal and its image "up": both directions, and not parallel
// (the in-plane axes are built from their cross product).
Result<void> axes(std::string_view normal_key, const Vec3& normal, std::string_view up_key, const Vec3& up);
// A time step written in a unit of `seconds_per_unit` seconds: finite, greater
// than 0, at most kMaxDtPs picoseconds, and not zero in single precision seconds.
Result<void> time_step(std::string_view key, double value, double seconds_per_unit, std::string_view unit);
// An unsigned count of at least 1.
Result<void> at_least_one(std::string_view key, unsigned long long value);
// The largest count grid side: the 2-D image size the GPUs the Vulkan engine runs
// on offer (a detector of 80 mm binned at 5 um).
inline constexpr std::uint32_t kMaxPixelsPerSide = 16384;
// A count grid: each side from 1 to kMaxPixelsPerSide.
Result<void> pixels(std::string_view key, const std::array<std::uint32_t, 2>& value);

// The first failure of a sequence of checks.
class Checks {
public:
    Checks& operator()(Result<void> result) {
        if (!first_ && !result) first_ = std::move(result.error());
        return *this;
    }
    // The first failure, or success.
    Result<void> result() const {
        if (first_) return std::unexpected(*first_);
        return {};
    }

private:
    std::optional<Error> first_;
};

}  // namespace tarvosk::loaders::config::checks
