#include "physics/push.hpp"

#include "physics/boris.hpp"
#include "physics/detector.hpp"
#include "physics/domain.hpp"
#include "physics/plane_crossing.hpp"
#include "physics/straight_flight.hpp"

namespace tarvosk::physics {

void record_hit(std::uint32_t idx, Vec3 hit_pos, Vec3 vel, const SimParams& params, DetectorTally& tally) {
    DetectorBasis basis = detector_basis(params.detector_normal.xyz(), params.detector_up.xyz());
    Vec2 local = detector_local(hit_pos, params.detector_pos.xyz(), basis);
    if (!tally.image.empty()) {
        if (auto px = detector_pixel(local, {params.detector_extent.x, params.detector_extent.y}, tally.width,
                                     tally.height)) {
            tally.image[static_cast<std::size_t>(px->row) * tally.width + px->column] += 1;
        }
    }
    std::uint32_t slot = tally.hit_count++;
    if (slot < tally.capacity) {
        if (tally.hits.size() <= slot) tally.hits.resize(slot + 1);
        tally.hits[slot] = DetectorHit{local, kinetic_energy_per_mass(vel), idx};
    }
}

StepEnd push_step(CompensatedVec3& pos, CompensatedVec3& vel, Vec3& hit_pos, const SimParams& params,
                  const PushFields& fields) {
    const Vec3 fmin = params.field_min.xyz();
    const Vec3 fmax = params.field_max.xyz();
    const Vec3 plane_point = params.detector_pos.xyz();
    const Vec3 normal = params.detector_normal.xyz();
    const Vec3 x0 = pos.value();
    if (params.straight_flight != 0 && outside_box(x0, fmin, fmax)) {
        // Field-free: the whole segment to the box, or to the detector plane.
        const Vec3 u = vel.value();
        const float s_box = box_entry(x0, u, fmin, fmax);
        const float s_plane = plane_entry(x0, u, plane_point, normal);
        if (is_non_finite(x0, u)) return StepEnd::Exit;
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
    const CompensatedVec3 pos_before = pos;
    const CompensatedVec3 vel_before = vel;
    boris_push(pos, vel, b, e, params.q_over_m, params.dt);
    Vec3 x1 = pos.value();
    bool left_box = false;
    if (params.straight_flight != 0 && !is_non_finite(x1, vel.value()) && outside_box(x1, fmin, fmax)) {
        // The field ends at the box face: integrate only the part of the step
        // inside the box, then fly straight from the face.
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
    if (left_box) {
        // Field-free from here on (the box is convex): to the plane, or away.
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

void push_particle(std::uint32_t idx, Particle& p, ParticleCompensation& c, const SimParams& params,
                   const PushFields& fields, DetectorTally& tally) {
    if (p.is_active == 0) return;
    CompensatedVec3 pos{p.position, c.position};
    CompensatedVec3 vel{p.velocity, c.velocity};
    bool alive = true;
    bool hit = false;
    Vec3 hit_pos;
    std::uint32_t steps = p.step_count;
    for (std::uint32_t k = 0; k < params.steps_per_dispatch && alive; ++k) {
        if (steps >= params.max_steps) {
            tally.budget_count += 1;
            alive = false;
            break;
        }
        steps += 1;
        switch (push_step(pos, vel, hit_pos, params, fields)) {
            case StepEnd::Alive:
                break;
            case StepEnd::Hit:
                hit = true;
                alive = false;
                break;
            case StepEnd::Exit:
                tally.exit_count += 1;
                alive = false;
                break;
        }
    }
    if (hit) {
        record_hit(idx, hit_pos, vel.value(), params, tally);
        pos.set(hit_pos);
    }
    p.position = pos.sum;
    p.velocity = vel.sum;
    c.position = pos.comp;
    c.velocity = vel.comp;
    p.step_count = steps;
    p.is_active = alive ? 1u : 0u;
}

}  // namespace tarvosk::physics
