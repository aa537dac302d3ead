/*
 * Evaluates a gridded vector field at a point. grid_geometry turns each axis's bounds and point
 * count into tap parameters, grid_taps picks the cell and weights, and sample_field reads that
 * cell's eight corner vectors from the flat samples array and blends them trilinearly. The short
 * overload rebuilds the geometry on every call.
 */
#include "physics/field_sampling.hpp"

namespace tarvosk::physics {

namespace {

// For n = 5 over 0 to 2 m: inv_spacing 2, last 4, last_cell 3. For n = 2, last_cell is 0, so one
// cell spans the whole axis.
GridAxis axis(float min, float max, std::uint32_t n) {
    GridAxis a;
    a.min = min;
    const float span = max - min;
    a.inv_spacing = n > 1 && span > 0.0f ? static_cast<float>(n - 1) / span : 0.0f;
    a.last = n > 1 ? static_cast<float>(n - 1) : 0.0f;
    a.last_cell = n > 2 ? static_cast<float>(n - 2) : 0.0f;
    a.upper_offset = n > 1 ? 1u : 0u;
    return a;
}

}  // namespace

GridGeometry grid_geometry(Vec3 box_min, Vec3 box_max, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz) {
    return {axis(box_min.x, box_max.x, nx), axis(box_min.y, box_max.y, ny), axis(box_min.z, box_max.z, nz)};
}

Vec3 sample_field(const FieldGrid& grid, const GridGeometry& g, Vec3 pos, Vec3 box_min, Vec3 box_max) {
    if (outside_box(pos, box_min, box_max)) return {};
    const GridTaps<float> taps = grid_taps(g, pos);
    const std::size_t i = static_cast<std::size_t>(taps.x.cell);
    const std::size_t j = static_cast<std::size_t>(taps.y.cell);
    const std::size_t k = static_cast<std::size_t>(taps.z.cell);
    const std::size_t nx = grid.nx, ny = grid.ny;
    Vec3 c[8];
    for (std::size_t corner = 0; corner < 8; ++corner) {
        // Bits 0, 1 and 2 of corner pick the upper point on x, y and z, giving the c[i + 2j + 4k]
        // order trilinear expects; on a single-point axis, upper_offset 0 repeats the lower point.
        const std::size_t ci = i + ((corner & 1) ? g.x.upper_offset : 0);
        const std::size_t cj = j + ((corner & 2) ? g.y.upper_offset : 0);
        const std::size_t ck = k + ((corner & 4) ? g.z.upper_offset : 0);
        const std::size_t at = 3 * (ci + nx * (cj + ny * ck));
        c[corner] = {grid.samples[at], grid.samples[at + 1], grid.samples[at + 2]};
    }
    return trilinear(c, taps.x.alpha, taps.y.alpha, taps.z.alpha);
}

Vec3 sample_field(const FieldGrid& grid, Vec3 pos, Vec3 box_min, Vec3 box_max) {
    return sample_field(grid, grid_geometry(box_min, box_max, grid.nx, grid.ny, grid.nz), pos, box_min,
                        box_max);
}

}  // namespace tarvosk::physics
