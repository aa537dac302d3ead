/*
 * Advances one proton by one step. Outside the field box with straight flight on, it moves along
 * its velocity to the detector plane or to the box face. Inside, it samples the fields, takes a
 * Boris push, and checks for a plane crossing, a box exit or leaving the domain. It returns Alive,
 * Hit with hit_pos set, or Exit.
 */
#include "cpu/scalar_step.hpp"

#include "physics/boris.hpp"
#include "physics/domain.hpp"
#include "physics/plane_crossing.hpp"
#include "physics/straight_flight.hpp"

namespace tarvosk::cpu {

using namespace physics;

// Mirrors the body of push_particle's step loop line for line (src/physics/push.cpp).
StepEnd scalar_step(CompensatedVec3& pos, CompensatedVec3& vel, Vec3& hit_pos, const SimParams& params,
                    const PushFields& fields) {
    const Vec3 fmin = params.field_min.xyz();
    const Vec3 fmax = params.field_max.xyz();
    const Vec3 plane_point = params.detector_pos.xyz();
    const Vec3 normal = params.detector_normal.xyz();
    const Vec3 x0 = pos.value();
    if (params.straight_flight != 0 && outside_box(x0, fmin, fmax)) {
        const Vec3 u = vel.value();
        const float s_box = box_entry(x0, u, fmin, fmax);
        const float s_plane = plane_entry(x0, u, plane_point, normal);
        if (is_non_finite(x0, u)) return StepEnd::Exit;
        // The plane must come no later than the box, with ties going to the plane, and only a
        // finite plane distance counts.
        if (s_plane <= s_box && std::isfinite(s_plane)) {
            hit_pos = x0 + s_plane * u;
            return StepEnd::Hit;
        }
        if (std::isfinite(s_box)) {
            pos.set(clamp_to_box(x0 + s_box * u, fmin, fmax));
            return StepEnd::Alive;
        }
        return StepEnd::Exit;
    }
    const Vec3 b = sample_field(fields.b, x0, fmin, fmax);
    const Vec3 e = fields.e ? sample_field(*fields.e, x0, fmin, fmax) : Vec3{};
    // Saved so the push can be repeated from the same start when it ends outside the box.
    const CompensatedVec3 pos_before = pos;
    const CompensatedVec3 vel_before = vel;
    boris_push(pos, vel, b, e, params.q_over_m, params.dt);
    Vec3 x1 = pos.value();
    bool left_box = false;
    if (params.straight_flight != 0 && !is_non_finite(x1, vel.value()) && outside_box(x1, fmin, fmax)) {
        // The push is repeated from the saved state with dt scaled by f, reusing the b and e
        // sampled at x0.
        const float f = chord_fraction_inside(x0, x1, fmin, fmax);
        pos = pos_before;
        vel = vel_before;
        boris_push(pos, vel, b, e, params.q_over_m, params.dt * f);
        x1 = pos.value();
        left_box = true;
    }
    if (is_non_finite(x1, vel.value())) return StepEnd::Exit;
    if (auto crossing = plane_crossing(x0, x1, plane_point, normal)) {
        hit_pos = *crossing;
        return StepEnd::Hit;
    }
    // Once out of the box the proton moves in a straight line, so it either meets the plane along
    // its velocity or exits.
    if (left_box) {
        const Vec3 u = vel.value();
        const float s_plane = plane_entry(x1, u, plane_point, normal);
        if (std::isfinite(s_plane)) {
            hit_pos = x1 + s_plane * u;
            return StepEnd::Hit;
        }
        return StepEnd::Exit;
    }
    if (is_outside_domain(x1, vel.value(), fmin, fmax, plane_point,
                          {params.detector_extent.x, params.detector_extent.y})) {
        return StepEnd::Exit;
    }
    return StepEnd::Alive;
}

}  // namespace tarvosk::cpu
