// Field sampling: the value of a gridded vector field (tesla or V/m) at a point.
#pragma once

#include <cstdint>
#include <span>

#include "physics/vec.hpp"

namespace tarvosk::physics {

// A vector field sampled on a regular grid over a box: samples[3·(i + nx·(j + ny·k))]
// holds (x, y, z) of grid point (i, j, k), which sits at min + i·(max − min)/(nx − 1).
struct FieldGrid {
    std::span<const float> samples;
    std::uint32_t nx = 0;
    std::uint32_t ny = 0;
    std::uint32_t nz = 0;
};

// Texture coordinate of one axis so that grid point i is read at the centre of
// texel i: s = ((p − min)/(max − min)·(n − 1) + 0.5)/n, with the normalised
// position t = (p − min)/(max − min) clamped to [0, 1] first (t = 0 on a flat axis,
// max = min).
float grid_texcoord(float p, float min, float max, float n);

// The texture unit's linear filter with clamp-to-edge addressing at normalised
// coordinate uvw: per axis u = s·n − 0.5, i = ⌊u⌋, α = u − i, and the value
// blends texels i and i + 1 (both clamped to [0, n − 1]) by 1 − α and α.
Vec3 sample_trilinear_clamped(const FieldGrid& grid, Vec3 uvw);

// F(pos): zero outside [field_min, field_max]; inside, the trilinear blend of the
// eight grid points around pos (B in tesla or E in V/m).
Vec3 sample_field(const FieldGrid& grid, Vec3 pos, Vec3 field_min, Vec3 field_max);

}  // namespace tarvosk::physics
