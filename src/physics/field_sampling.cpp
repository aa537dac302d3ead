#include "physics/field_sampling.hpp"

#include <algorithm>
#include <cmath>

namespace tarvosk::physics {

namespace {
// Smallest box span divided by, m: keeps a flat box from producing 0/0.
constexpr float kMinBoxSpan = 1e-30f;
}  // namespace

float grid_texcoord(float p, float min, float max, float n) {
    // A flat box (max = min, a single sample on this axis) reads that sample.
    float t = std::clamp((p - min) / std::max(max - min, kMinBoxSpan), 0.0f, 1.0f);
    return (t * (n - 1.0f) + 0.5f) / n;
}

namespace {

struct AxisTaps {
    std::uint32_t i0;
    std::uint32_t i1;
    float alpha;
};

AxisTaps axis_taps(float s, std::uint32_t n) {
    float u = s * static_cast<float>(n) - 0.5f;
    float i = std::floor(u);
    float alpha = u - i;
    auto clamp_index = [n](float k) {
        return static_cast<std::uint32_t>(std::clamp(k, 0.0f, static_cast<float>(n - 1)));
    };
    return {clamp_index(i), clamp_index(i + 1.0f), alpha};
}

Vec3 texel(const FieldGrid& g, std::uint32_t i, std::uint32_t j, std::uint32_t k) {
    std::size_t base = 3 * (i + static_cast<std::size_t>(g.nx) * (j + static_cast<std::size_t>(g.ny) * k));
    return {g.samples[base], g.samples[base + 1], g.samples[base + 2]};
}

Vec3 lerp(Vec3 a, Vec3 b, float alpha) { return a * (1.0f - alpha) + b * alpha; }

}  // namespace

Vec3 sample_trilinear_clamped(const FieldGrid& grid, Vec3 uvw) {
    AxisTaps x = axis_taps(uvw.x, grid.nx);
    AxisTaps y = axis_taps(uvw.y, grid.ny);
    AxisTaps z = axis_taps(uvw.z, grid.nz);
    auto plane = [&](std::uint32_t k) {
        Vec3 row0 = lerp(texel(grid, x.i0, y.i0, k), texel(grid, x.i1, y.i0, k), x.alpha);
        Vec3 row1 = lerp(texel(grid, x.i0, y.i1, k), texel(grid, x.i1, y.i1, k), x.alpha);
        return lerp(row0, row1, y.alpha);
    };
    return lerp(plane(z.i0), plane(z.i1), z.alpha);
}

Vec3 sample_field(const FieldGrid& grid, Vec3 pos, Vec3 field_min, Vec3 field_max) {
    if (pos.x < field_min.x || pos.y < field_min.y || pos.z < field_min.z || pos.x > field_max.x ||
        pos.y > field_max.y || pos.z > field_max.z) {
        return {0.0f, 0.0f, 0.0f};
    }
    Vec3 uvw{grid_texcoord(pos.x, field_min.x, field_max.x, static_cast<float>(grid.nx)),
             grid_texcoord(pos.y, field_min.y, field_max.y, static_cast<float>(grid.ny)),
             grid_texcoord(pos.z, field_min.z, field_max.z, static_cast<float>(grid.nz))};
    return sample_trilinear_clamped(grid, uvw);
}

}  // namespace tarvosk::physics
