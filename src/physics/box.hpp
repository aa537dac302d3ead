// The field box [min, max]: inside it the push samples the field, outside it the
// field is zero.
#pragma once

#include <algorithm>

#include "physics/vec.hpp"

namespace tarvosk::physics {

#include "physics/box-inl.hpp"

// The point moved onto the box, coordinate by coordinate.
inline Vec3 clamp_to_box(Vec3 p, Vec3 box_min, Vec3 box_max) {
    return {std::clamp(p.x, box_min.x, box_max.x), std::clamp(p.y, box_min.y, box_max.y),
            std::clamp(p.z, box_min.z, box_max.z)};
}

// A point on the box's surface moving out through a face it lies on: on some
// axis at the maximum with u > 0, or at the minimum with u < 0. A proton on a face
// moving along it or back in is still inside.
inline bool leaving_face(Vec3 p, Vec3 u, Vec3 box_min, Vec3 box_max) {
    for (int a = 0; a < 3; ++a) {
        if ((p[a] >= box_max[a] && u[a] > 0.0f) || (p[a] <= box_min[a] && u[a] < 0.0f)) return true;
    }
    return false;
}

}  // namespace tarvosk::physics
