// Straight flight through field-free space. Outside the field box B = E = 0, so a
// proton moves on the line x(s) = x₀ + s·u (s ≥ 0, u its proper velocity; s is a
// parameter, not a time). Instead of stepping along it at dt, the push takes the
// whole segment at once: to the point where the line enters the box, or, when it
// never will, to the exact line–plane intersection with the detector.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "physics/box.hpp"
#include "physics/vec.hpp"

namespace tarvosk::physics {

// The line parameter at which x₀ + s·d enters the box (slab method): per axis with
// d ≠ 0, the interval between (min − x₀)/d and (max − x₀)/d; an axis with d = 0
// must already lie within the slab. The line enters when the intersection of the
// intervals is non-empty and not behind the start: s_enter = max(lower ends, 0).
// +∞ when it never does.
inline float box_entry(Vec3 x0, Vec3 d, Vec3 box_min, Vec3 box_max) {
    const float inf = std::numeric_limits<float>::infinity();
    float near = 0.0f;
    float far = inf;
    for (int a = 0; a < 3; ++a) {
        if (d[a] == 0.0f) {
            if (x0[a] < box_min[a] || x0[a] > box_max[a]) return inf;
            continue;
        }
        const float s1 = (box_min[a] - x0[a]) / d[a];
        const float s2 = (box_max[a] - x0[a]) / d[a];
        near = std::max(near, std::min(s1, s2));
        far = std::min(far, std::max(s1, s2));
    }
    return near <= far ? near : inf;
}

// The line parameter at which x₀ + s·d reaches the plane through P with normal n,
// under the stepping rule's sides (a point on the plane counts as the non-negative
// side): from the negative side moving towards the plane, s = −d₀/(d·n) with
// d₀ = (x₀ − P)·n; from the non-negative side moving to the negative one, the same
// formula. +∞ when the line never changes side.
inline float plane_entry(Vec3 x0, Vec3 d, Vec3 plane_point, Vec3 normal) {
    const float d0 = dot(x0 - plane_point, normal);
    const float rate = dot(d, normal);
    const bool crosses = (d0 < 0.0f && rate > 0.0f) || (d0 >= 0.0f && rate < 0.0f);
    return crosses ? -d0 / rate : std::numeric_limits<float>::infinity();
}

// The fraction of the step x₀ → x₁ that lies inside the box, for x₀ inside it and
// x₁ outside: the smallest (face − x₀)/(x₁ − x₀) over the axes on which x₁ is
// beyond a face.
inline float chord_fraction_inside(Vec3 x0, Vec3 x1, Vec3 box_min, Vec3 box_max) {
    float f = 1.0f;
    for (int a = 0; a < 3; ++a) {
        if (x1[a] > box_max[a]) f = std::min(f, (box_max[a] - x0[a]) / (x1[a] - x0[a]));
        if (x1[a] < box_min[a]) f = std::min(f, (box_min[a] - x0[a]) / (x1[a] - x0[a]));
    }
    return std::max(f, 0.0f);
}

}  // namespace tarvosk::physics
