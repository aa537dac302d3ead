// Crossing of the detector plane {x : (x − P)·n = 0} during one step.
#pragma once

#include <cmath>
#include <optional>

#include "physics/vec.hpp"

namespace tarvosk::physics {

#include "physics/plane-inl.hpp"

// The crossing point of the step x₀ → x₁, interpolated linearly:
// t = |d₀|/(|d₀| + |d₁|), x = x₀ + t·(x₁ − x₀). Crossings in either direction count.
inline std::optional<Vec3> plane_crossing(Vec3 pos_old, Vec3 pos, Vec3 plane_point, Vec3 normal) {
    const float d_old = plane_distance(pos_old, plane_point, normal);
    const float d_new = plane_distance(pos, plane_point, normal);
    if (!crosses_plane(d_old, d_new)) return std::nullopt;
    const float t_hit = std::fabs(d_old) / (std::fabs(d_old) + std::fabs(d_new));
    return pos_old + t_hit * (pos - pos_old);
}

}  // namespace tarvosk::physics
