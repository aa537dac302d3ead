// Field sampling: the value of a gridded vector field (tesla or V/m) at a point,
// by trilinear interpolation between the eight grid points around it. The tap
// arithmetic (which cell, which weights) is lane-generic; reading the eight
// corners is the caller's, so each engine keeps its own memory layout and blends
// the same corner values with the same operations (trilinear below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "physics/box.hpp"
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

// One axis of the grid: grid point i sits at min + i/inv_spacing. `last` is the
// index of the last point (n − 1) and `last_cell` that of the last cell's lower
// point (n − 2, or 0 for a single point). A single point, or a box flat on this
// axis, has inv_spacing 0: every position reads point 0.
struct GridAxis {
    float min = 0.0f;
    float inv_spacing = 0.0f;  // (n − 1)/(max − min), 1/m
    float last = 0.0f;
    float last_cell = 0.0f;
    std::uint32_t upper_offset = 0;  // 1 when the axis has a second point, else 0
};

struct GridGeometry {
    GridAxis x, y, z;
};

// The axes of an nx × ny × nz grid over the box.
GridGeometry grid_geometry(Vec3 box_min, Vec3 box_max, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz);

#include "physics/field_taps-inl.hpp"

// F(pos) from a FieldGrid: zero outside [box_min, box_max]; inside, the trilinear
// blend of the eight grid points around pos (B in tesla or E in V/m).
Vec3 sample_field(const FieldGrid& grid, const GridGeometry& geometry, Vec3 pos, Vec3 box_min, Vec3 box_max);
Vec3 sample_field(const FieldGrid& grid, Vec3 pos, Vec3 box_min, Vec3 box_max);

}  // namespace tarvosk::physics
