// The simulation domain: the box around the field and the detector in which a
// proton is still followed.
#pragma once

#include <algorithm>

#include "physics/vec.hpp"

namespace tarvosk::physics {

// Domain box: min(field_min, P) − m to max(field_max, P) + m, with the margin
// m = (½·(field_max.x − field_min.x), half-width, half-height) of the detector
// centred at P.
struct DomainBox {
    Vec3 lo;
    Vec3 hi;
};

inline DomainBox domain_box(Vec3 field_min, Vec3 field_max, Vec3 detector_pos, Vec2 detector_extent) {
    const Vec3 margin{0.5f * (field_max.x - field_min.x), detector_extent.x, detector_extent.y};
    const Vec3 lo{std::min(field_min.x, detector_pos.x), std::min(field_min.y, detector_pos.y),
                  std::min(field_min.z, detector_pos.z)};
    const Vec3 hi{std::max(field_max.x, detector_pos.x), std::max(field_max.y, detector_pos.y),
                  std::max(field_max.z, detector_pos.z)};
    return {lo - margin, hi + margin};
}

#include "physics/domain-inl.hpp"

inline bool is_outside_domain(Vec3 pos, Vec3 vel, Vec3 field_min, Vec3 field_max, Vec3 detector_pos,
                              Vec2 detector_extent) {
    return outside_domain(pos, vel, domain_box(field_min, field_max, detector_pos, detector_extent));
}

}  // namespace tarvosk::physics
