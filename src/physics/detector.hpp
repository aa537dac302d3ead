// Detector plane geometry: its in-plane axes, plane coordinates of a hit, and the
// pixel of the count image a hit is binned into.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "physics/vec.hpp"

namespace tarvosk::physics {

// Orthonormal detector axes: n = n̂, u_y = the up vector projected into the plane,
// v_z = n × u_y. u_y is the image's column axis, v_z its row axis.
struct DetectorBasis {
    Vec3 u_y;
    Vec3 v_z;
    Vec3 n;
};

// n = N/|N|, up = U/|U|, u_y = normalise(up − (up·n)·n), v_z = normalise(n × u_y).
inline DetectorBasis detector_basis(Vec3 normal, Vec3 up) {
    Vec3 n = normalize(normal);
    Vec3 up_n = normalize(up);
    Vec3 u_y = normalize(up_n - dot(up_n, n) * n);
    Vec3 v_z = normalize(cross(n, u_y));
    return {u_y, v_z, n};
}

// Plane coordinates (m) of a point on the plane through the centre P:
// (u, v) = ((x − P)·u_y, (x − P)·v_z).
inline Vec2 detector_local(Vec3 hit_pos, Vec3 center, const DetectorBasis& basis) {
    Vec3 local = hit_pos - center;
    return {dot(local, basis.u_y), dot(local, basis.v_z)};
}

struct Pixel {
    std::int32_t column = 0;
    std::int32_t row = 0;
};

// Pixel of a width × height image spanning ±extent (half sizes, m): uv = local/extent·½ + ½;
// outside [0, 1]² (or NaN) there is none; else (⌊uv·size⌋) clamped to the image, so
// uv = 1 lands in the last column or row. No NaN ever reaches the integer cast.
inline std::optional<Pixel> detector_pixel(Vec2 local, Vec2 half_extent, std::int32_t width,
                                           std::int32_t height) {
    float u = (local.x / half_extent.x) * 0.5f + 0.5f;
    float v = (local.y / half_extent.y) * 0.5f + 0.5f;
    if (!(u >= 0.0f && u <= 1.0f && v >= 0.0f && v <= 1.0f)) return std::nullopt;
    auto column = static_cast<std::int32_t>(u * static_cast<float>(width));
    auto row = static_cast<std::int32_t>(v * static_cast<float>(height));
    return Pixel{std::clamp(column, 0, width - 1), std::clamp(row, 0, height - 1)};
}

}  // namespace tarvosk::physics
