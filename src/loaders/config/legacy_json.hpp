// The legacy JSON configuration: the format experiments were described in
// before TOML decks. Read into `RawConfig`; resolved into `SimConfig` elsewhere.
//
// Keys are case-sensitive, unknown keys are ignored at every level, and an
// optional key may be absent or null. A key given twice in one object (or a
// key together with its alias) is refused.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "config/detector_response.hpp"

namespace tarvosk::json {
class Binder;
struct Node;
}  // namespace tarvosk::json

namespace tarvosk::loaders::config {

using RawVec3 = std::array<double, 3>;
using RawBins = std::array<std::uint32_t, 2>;

// Keys every source variant carries.
struct RawCommonSource {
    std::uint64_t n_particles = 0;  // alias "n_protons"
    double energy_MeV = 0.0;
    std::optional<double> energy_spread_percent;
    std::optional<double> temperature_mev;  // alias "temperature_MeV"
    std::optional<double> cutoff_mev;       // alias "cutoff_MeV"
    std::optional<std::uint64_t> seed;
};

// "source_type": "parallel" or "parallel_beam".
struct RawParallelBeamSource {
    RawCommonSource common;
    std::optional<RawVec3> beam_center;     // metres
    std::optional<RawVec3> beam_direction;  // used without normalisation
    std::optional<double> beam_radius_mm;
    std::optional<double> beam_radius;  // metres, deprecated
    std::optional<double> source_distance_mm;
    double angular_spread_deg = 0.0;  // alias "angular_spread" (read as degrees)
    std::optional<double> detector_distance_mm;
    std::optional<double> detector_distance;  // metres, deprecated
    std::optional<RawVec3> detector_normal;
    std::optional<RawVec3> point_position;  // accepted, not used
    std::optional<RawVec3> point_target;    // accepted, not used
};

// "source_type": "pencil".
struct RawPencilSource {
    RawCommonSource common;
    std::optional<RawVec3> position_mm;
    std::optional<RawVec3> direction;
    std::optional<RawVec3> aim_at_mm;
};

// "source_type": "point".
struct RawPointSource {
    RawCommonSource common;
    std::optional<RawVec3> position_mm;
    std::optional<RawVec3> direction;
    std::optional<RawVec3> aim_at_mm;
    std::optional<double> cone_half_angle_deg;
};

// "source_type": "disk".
struct RawDiskSource {
    RawCommonSource common;
    std::optional<RawVec3> center_mm;
    std::optional<RawVec3> normal;
    std::optional<RawVec3> direction;
    std::optional<RawVec3> aim_at_mm;
    std::optional<double> radius_um;
    std::optional<double> cone_half_angle_deg;
};

using RawSourceConfig = std::variant<RawParallelBeamSource, RawPencilSource, RawPointSource, RawDiskSource>;

// The "detector" object. Defaults are applied when the configuration is resolved.
struct RawDetectorConfig {
    std::optional<RawVec3> center_mm;
    std::optional<RawVec3> normal;
    std::optional<RawVec3> up;
    double width_mm = 0.0;
    double height_mm = 0.0;
    std::optional<RawBins> pixels;
};

struct RawConfig {
    std::string field_path;
    std::optional<std::string> e_field_path;
    RawSourceConfig source;
    std::optional<RawDetectorConfig> detector;
    std::optional<double> dt_ps;
    std::optional<double> dt;  // seconds, deprecated
    std::uint32_t max_steps = 0;
    std::optional<RawBins> detector_bins;
    tarvosk::config::DetectorResponseConfig detector_response;
    // Keys the reader did not know ("unknown key `source.sead` (did you mean
    // `seed`?)"), in document order; accepted and otherwise ignored.
    std::vector<std::string> warnings;
};

// The "detector" object, through the JSON binder.
Result<void> read_record(json::Binder& binder, const json::Node& node, RawDetectorConfig& out);

// Parses one JSON document. The error is the reader's message ending in
// " at line {} column {}" (1-based; the column of the offending token's last byte).
Result<RawConfig> parse_legacy_json(std::string_view text);

// Opens and parses a file through an 8192-byte buffered reader. Errors read
// "Failed to open config: {:?}" or "Failed to parse config: {:?}" over the cause.
Result<RawConfig> read_legacy_json(const std::filesystem::path& path);

}  // namespace tarvosk::loaders::config
