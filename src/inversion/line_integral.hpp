// The true path integral of a field file along straight proton rays: what an
// inversion should recover, ∫B dl projected on the object plane's two axes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "imaging/undeflected.hpp"
#include "inversion/grid.hpp"
#include "loaders/field/field_data.hpp"

namespace tarvosk::inversion {

// Straight rays through an object plane: from a point source, or parallel.
struct Rays {
    bool parallel = false;
    imaging::Vec3d source_m{};                // point source
    imaging::Vec3d direction{1.0, 0.0, 0.0};  // parallel beam (unit)
    imaging::Vec3d origin_m{};                // the object-plane point with coordinates (0, 0)
    imaging::Vec3d axis_y{0.0, 1.0, 0.0};     // the plane's unit axes
    imaging::Vec3d axis_z{0.0, 0.0, 1.0};
};

struct LineIntegrals {
    Image int_b_y;  // ∫B·axis_y dl, T·mm
    Image int_b_z;  // ∫B·axis_z dl, T·mm
};

// For every bin centre of `grid` (object-plane mm), the ray through it (from
// the source, or along the beam) is followed through the field box and B,
// sampled trilinearly as the push samples it, is integrated by the midpoint
// rule in steps of a quarter of the smallest grid spacing; the result is
// multiplied by `scale_b`.
LineIntegrals line_integrals(const loaders::field::FieldData& field, const Rays& rays, const Grid& grid,
                             double scale_b = 1.0);

// The rays, the object-plane grid they cross and the field scale of one line
// integral, with a description of the rays for messages and file attributes.
struct RayGrid {
    Rays rays;
    Grid grid;
    double scale_b = 1.0;
    std::string described;  // "rays from the point source at [-50, 0, 0] mm"
};

// Rays of one's own choosing. `source` reads "point:X,Y,Z" (mm) or
// "parallel:DX,DY,DZ"; the plane passes through `center_mm` (default: the
// field box's centre) with the normal `normal` (default: the beam axis through
// that point) and the y axis `up` projected on it (default y, or z for a plane
// facing along y); the grid spans ±extent_mm (default: the box seen along the
// normal) in bins_y × bins_z bins (2 to 4096 each).
struct RaySetup {
    std::string source;
    std::optional<imaging::Vec3d> center_mm, normal, up;
    std::optional<std::array<double, 2>> extent_mm;
    std::uint32_t bins_y = 128, bins_z = 128;
    double scale_b = 1.0;
};
// `option` names the source in messages ("--source").
Result<RayGrid> rays_for(const loaders::field::FieldData& field, const RaySetup& setup,
                         std::string_view option = "source");

// The rays, plane, grid and field scale of an inversion (its inversion.h5).
Result<RayGrid> rays_like(const std::filesystem::path& inversion_h5);

// ∫B⊥ dl on a ray grid, with the magnitude.
struct LineIntegralMap {
    LineIntegrals integrals;
    Image magnitude;  // |∫B⊥ dl|, T·mm
};
LineIntegralMap line_integral_map(const loaders::field::FieldData& field, const RayGrid& rays);

}  // namespace tarvosk::inversion
