// The true path integral of a field file along straight proton rays: what an
// inversion should recover, ∫B dl projected on the object plane's two axes.
#pragma once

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

}  // namespace tarvosk::inversion
