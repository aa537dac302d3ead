// The simulation domain: the box around the field and the detector in which a
// proton is still followed.
#pragma once

#include <algorithm>

#include "physics/vec.hpp"

namespace tarvosk::physics {

// Domain box: min(field_min, P) − m to max(field_max, P) + m, with the margin
// m = (½·(field_max.x − field_min.x), half-width, half-height) of the detector
// centred at P.
//
// A proton has left the domain when, on some axis, it is beyond the box and still
// moving away from it (below the minimum with a negative velocity component, or
// above the maximum with a positive one). A proton that starts outside but flies
// towards the box is followed until it enters it.
inline bool is_outside_domain(Vec3 pos, Vec3 vel, Vec3 field_min, Vec3 field_max, Vec3 detector_pos,
                              Vec2 detector_extent) {
    Vec3 margin{0.5f * (field_max.x - field_min.x), detector_extent.x, detector_extent.y};
    Vec3 lo{std::min(field_min.x, detector_pos.x), std::min(field_min.y, detector_pos.y),
            std::min(field_min.z, detector_pos.z)};
    Vec3 hi{std::max(field_max.x, detector_pos.x), std::max(field_max.y, detector_pos.y),
            std::max(field_max.z, detector_pos.z)};
    Vec3 domain_min = lo - margin;
    Vec3 domain_max = hi + margin;
    auto leaving = [](float p, float v, float a, float b) {
        return (p < a && v < 0.0f) || (p > b && v > 0.0f);
    };
    return leaving(pos.x, vel.x, domain_min.x, domain_max.x) ||
           leaving(pos.y, vel.y, domain_min.y, domain_max.y) ||
           leaving(pos.z, vel.z, domain_min.z, domain_max.z);
}

}  // namespace tarvosk::physics
