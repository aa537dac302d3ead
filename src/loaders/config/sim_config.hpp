// The resolved simulation configuration: one record in SI units (metres,
// radians, seconds, joules, m/s) that every run works from, produced from a
// TOML deck or a legacy JSON configuration, and stored in a run directory as
// resolved_config.json.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json_writer.hpp"
#include "config/detector_response.hpp"
#include "loaders/config/deck.hpp"
#include "loaders/field/field_source.hpp"
#include "overrides/overrides.hpp"
#include "physics/constants.hpp"

namespace tarvosk::loaders::config {

struct RawConfig;  // loaders/config/legacy_json.hpp

using Vec3f = std::array<float, 3>;
using Vec3d = std::array<double, 3>;

// Physical constants of the energy conversion.
using physics::kJoulesPerMeV;
using physics::kProtonRestMeV;
using physics::kSpeedOfLightMPerS;

// A parallel beam: protons start on a disk of radius `radius_m` around the
// beam centre and travel along `direction` (kept as written, not normalised).
struct ParallelGeometry {
    std::optional<Vec3f> center_m;  // absent: derived by the simulation setup
    Vec3f direction{1.0f, 0.0f, 0.0f};
    double radius_m = 0.0;
    float angular_spread_rad = 0.0f;

    bool operator==(const ParallelGeometry&) const = default;
};

// A pencil beam: every proton starts at `position_m` along the unit `direction`.
struct PencilGeometry {
    Vec3f position_m{};
    Vec3f direction{1.0f, 0.0f, 0.0f};

    bool operator==(const PencilGeometry&) const = default;
};

// A point source emitting into a cone of half-angle `half_angle_rad` around the
// unit `direction`.
struct PointGeometry {
    Vec3f position_m{};
    Vec3f direction{1.0f, 0.0f, 0.0f};
    float half_angle_rad = 0.0f;

    bool operator==(const PointGeometry&) const = default;
};

// A disk of radius `radius_m` (single precision) around `center_m`, emitting
// into a cone around the unit `direction`.
struct DiskGeometry {
    Vec3f center_m{};
    Vec3f direction{1.0f, 0.0f, 0.0f};
    float radius_m = 0.0f;
    float half_angle_rad = 0.0f;

    bool operator==(const DiskGeometry&) const = default;
};

// Tagged by "parallel", "pencil", "point", "disk" (in this order).
using SimSourceGeometry = std::variant<ParallelGeometry, PencilGeometry, PointGeometry, DiskGeometry>;

// The tag value of a geometry: "parallel", "pencil", "point" or "disk".
std::string_view geometry_tag(const SimSourceGeometry& geometry);

struct SimSourceConfig {
    std::uint32_t n_particles = 0;
    double particle_energy_mev = 0.0;  // kinetic energy per proton, MeV
    double energy_j = 0.0;             // the same in joules
    double particle_speed_m_s = 0.0;   // relativistic speed of that kinetic energy
    double energy_spread_percent = 0.0;
    std::optional<double> temperature_mev;
    std::optional<double> cutoff_mev;
    std::optional<std::uint64_t> seed;
    // The seed the protons were sampled with: `seed`, or one drawn from the entropy
    // source when none was given. Set by the simulation setup; written to
    // resolved_config.json only once set.
    std::optional<std::uint64_t> seed_used;
    SimSourceGeometry geometry;
    std::optional<double> source_distance_m;  // parallel beams only

    bool operator==(const SimSourceConfig&) const = default;
};

// The count grid of a detector that does not say: 1024 x 1024.
inline constexpr std::array<std::uint32_t, 2> kDefaultPixels{1024, 1024};

struct SimDetectorConfig {
    std::optional<Vec3d> center_m;     // absent for legacy inputs that give a distance
    std::optional<double> distance_m;  // legacy: plane distance along the beam
    Vec3f normal{1.0f, 0.0f, 0.0f};    // as given, not normalised
    Vec3f up{0.0f, 1.0f, 0.0f};        // as given, not normalised
    double width_m = 0.0;
    double height_m = 0.0;
    std::array<std::uint32_t, 2> pixels{1024, 1024};  // the count grid: columns (along y), rows (along z)

    bool operator==(const SimDetectorConfig&) const = default;
};

// The error at the detector the automatic time step aims for when the deck
// states none (`numerics.accuracy_um`), m.
inline constexpr double kDefaultAccuracyM = 1e-6;

struct SimConfig {
    std::filesystem::path field_path;  // exactly as written in the input
    std::optional<std::filesystem::path> e_field_path;
    tarvosk::loaders::field::FieldSource field_source;  // the deck's field.format and field.iteration
    double scale_b = 1.0;
    double scale_e = 0.0;
    SimSourceConfig source;
    SimDetectorConfig detector;
    double dt_s = 0.0;  // 0.0 when the input gave no time step
    bool dt_was_supplied = false;
    // The error at the detector the automatic time step aims for, m; with a
    // supplied dt, the level above which the setup warns.
    double accuracy_m = kDefaultAccuracyM;
    bool accuracy_was_supplied = false;
    std::uint32_t max_steps = 10000;
    // Outside the field box a proton flies its whole straight segment in one step.
    bool straight_flight = true;
    tarvosk::config::DetectorResponseConfig detector_response;

    bool operator==(const SimConfig&) const = default;

    // The two conversions (each may fail with a user-facing message). Every
    // number is checked on the way (non-finite values, zero or negative sizes,
    // energies and steps, parallel detector axes, ...), the error naming the key
    // and the value. Warnings (unknown keys found while reading, defaults and
    // deprecated keys) are logged at warn level and, when `warnings` is given,
    // appended to it in the order they arise.
    static Result<SimConfig> from_deck(const DeckConfig& deck, std::vector<std::string>* warnings = nullptr);
    static Result<SimConfig> from_raw(const RawConfig& raw, std::vector<std::string>* warnings = nullptr);

    // The JSON form (resolved_config.json): field order as above, null for
    // absent optionals, f32 fields written from their single-precision value.
    json::Value to_json() const;
    // The pretty text of to_json (no final newline).
    std::string to_json_text() const;
};

// An input file named in a deck (field, E field), found beside the deck: joined
// to the deck's directory, or to "." when the deck's path has none; an absolute
// path stays as it is.
std::filesystem::path beside_deck(const std::filesystem::path& deck, const std::filesystem::path& file);

// The deck's beam direction: `direction` normalised, or the unit vector from
// `origin_m` towards `aim_at_mm` (mm), or [1, 0, 0] when neither is given and
// `required` is false. Single precision throughout. Fails when both are given,
// when a required direction is missing, and when the direction has zero length
// (a zero direction or an aim point at the origin).
Result<Vec3f> deck_resolve_direction(const std::optional<Vec3d>& direction,
                                     const std::optional<Vec3d>& aim_at_mm, const Vec3f& origin_m,
                                     std::string_view source, bool required);
// Fails with "source type \"{}\" requires position_mm" when the position is absent.
Result<void> deck_require_position(const std::optional<Vec3d>& position_mm, std::string_view source);

// Writes each override, in order, into the deck and logs
// "  override applied: {key}={value}"; the first bad value ends the application.
Result<void> apply_overrides(DeckConfig& deck, std::span<const overrides::ConfigOverride> list);

// Kinetic energy in MeV -> (energy in joules, speed in m/s) of a proton.
struct ProtonKinematics {
    double energy_j;
    double speed_m_s;
};
ProtonKinematics proton_kinematics(double energy_mev);

}  // namespace tarvosk::loaders::config
