// Crossing of the detector plane {x : (x − P)·n = 0} during one step.
#pragma once

#include <cmath>
#include <optional>

#include "physics/vec.hpp"

namespace tarvosk::physics {

// Signed distance of x from the plane through P with normal n, in units of |n|·m:
// d = (x − P)·n. n need not be unit length.
inline float plane_distance(Vec3 x, Vec3 plane_point, Vec3 normal) { return dot(x - plane_point, normal); }

// The step from x₀ (distance d₀) to x₁ (distance d₁) crosses the plane when the two
// points lie on different sides, a point on the plane counting as the non-negative
// side. The crossing point interpolates linearly: t = |d₀|/(|d₀| + |d₁|),
// x = x₀ + t·(x₁ − x₀). Crossings in either direction count.
inline std::optional<Vec3> plane_crossing(Vec3 pos_old, Vec3 pos, Vec3 plane_point, Vec3 normal) {
    float d_old = plane_distance(pos_old, plane_point, normal);
    float d_new = plane_distance(pos, plane_point, normal);
    if ((d_old < 0.0f) == (d_new < 0.0f)) return std::nullopt;
    float t_hit = std::fabs(d_old) / (std::fabs(d_old) + std::fabs(d_new));
    return pos_old + t_hit * (pos - pos_old);
}

}  // namespace tarvosk::physics
