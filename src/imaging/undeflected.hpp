// The undeflected fluence: how many protons a source puts into each detector
// pixel when nothing deflects them (straight flight from where they start).
// It is the I₀ of a contrast image I/I₀ − 1 and of a field inversion. Plain
// records in, a plain array out: the source and detector come from a resolved
// configuration (resolved_config.json) or from the caller.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvosk::imaging {

using Vec3d = std::array<double, 3>;

enum class SourceKind { Parallel, Pencil, Point, Disk };

// "parallel", "pencil", "point", "disk".
std::string_view source_kind_name(SourceKind kind);

// Where and how the protons start, in SI units (as resolved_config.json holds it).
struct BeamSource {
    SourceKind kind = SourceKind::Point;
    // Point and pencil: the start point. Disk: the disk centre. Parallel: the beam centre.
    Vec3d position_m{};
    Vec3d direction{1.0, 0.0, 0.0};  // unit beam axis
    double radius_m = 0.0;           // disk radius, or the parallel beam's radius
    // Point and disk: the emission cone's half-angle; parallel: the angular spread.
    double half_angle_rad = 0.0;
    std::uint64_t n_particles = 0;
    double energy_MeV = 0.0;
};

// The detector plane; its axes as the push bins hits: y = `up` projected into
// the plane, z = normal × y.
struct DetectorPlane {
    Vec3d center_m{};
    Vec3d normal{1.0, 0.0, 0.0};
    Vec3d up{0.0, 1.0, 0.0};
    double width_m = 0.0;   // along y
    double height_m = 0.0;  // along z
};

struct BeamSetup {
    BeamSource source;
    DetectorPlane detector;
};

// Orthonormal detector axes (u_y, v_z, n), as physics::detector_basis computes
// them, in double precision.
struct PlaneAxes {
    Vec3d y;
    Vec3d z;
    Vec3d n;
};
PlaneAxes plane_axes(const DetectorPlane& detector);

// The source and detector of resolved_config.json text. Missing or malformed
// members are errors naming the member ("source.geometry.position_m is missing").
Result<BeamSetup> parse_beam_setup(std::string_view resolved_config_json);
// parse_beam_setup of a file, the error naming it.
Result<BeamSetup> read_beam_setup(const std::filesystem::path& resolved_config);

// Expected protons per pixel on a rows × cols grid spanning the detector (row 0
// the most negative z, column 0 the most negative y; rows × cols values) for
// the source's n_particles protons in straight flight.
//   point: N/Ω_cap · Ω_pixel, with Ω_cap = 2π(1 − cos θ_max) the emission cone's
//          solid angle and Ω_pixel the pixel's solid angle seen from the source
//          (exact for a rectangle); this is the cos³θ/h² law per unit area;
//   disk:  the point law from the disk centre, with the cone's edge blurred by
//          the disk (start points averaged over the disk);
//   parallel: N/(πR²)·|d·n| per unit area inside the beam's footprint, the
//          footprint's edge blurred by the angular spread.
// Pixels cut by the cone's or the beam's edge get the covered share, by
// sub-sampling. A pencil beam (or a point source without a cone) has no
// fluence to spread over pixels and is an error, as is a source on or behind
// the detector plane.
Result<std::vector<double>> undeflected_fluence(const BeamSetup& setup, std::uint32_t rows,
                                                std::uint32_t cols);

}  // namespace tarvosk::imaging
