#include "physics/push.hpp"

#include "physics/boris.hpp"
#include "physics/detector.hpp"
#include "physics/domain.hpp"
#include "physics/plane_crossing.hpp"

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

void push_particle(std::uint32_t idx, Particle& p, const SimParams& params, const PushFields& fields,
                   DetectorTally& tally) {
    if (p.is_active == 0) return;
    Vec3 pos = p.position;
    Vec3 vel = p.velocity;
    bool alive = true;
    std::uint32_t steps = p.step_count;
    const Vec3 fmin = params.field_min.xyz();
    const Vec3 fmax = params.field_max.xyz();
    const Vec3 plane_point = params.detector_pos.xyz();
    const Vec3 normal = params.detector_normal.xyz();
    for (std::uint32_t k = 0; k < params.steps_per_dispatch && alive; ++k) {
        if (steps >= params.max_steps) {
            tally.exit_count += 1;
            alive = false;
            break;
        }
        steps += 1;
        Vec3 pos_old = pos;
        Vec3 b = sample_field(fields.b, pos, fmin, fmax);
        Vec3 e = fields.e ? sample_field(*fields.e, pos, fmin, fmax) : Vec3{};
        boris_push(pos, vel, b, e, params.q_over_m, params.dt);
        if (is_non_finite(pos, vel)) {
            tally.exit_count += 1;
            alive = false;
        } else if (auto hit = plane_crossing(pos_old, pos, plane_point, normal)) {
            record_hit(idx, *hit, vel, params, tally);
            pos = *hit;
            alive = false;
        } else if (is_outside_domain(pos, vel, fmin, fmax, plane_point,
                                     {params.detector_extent.x, params.detector_extent.y})) {
            tally.exit_count += 1;
            alive = false;
        }
    }
    p.position = pos;
    p.velocity = vel;
    p.step_count = steps;
    p.is_active = alive ? 1u : 0u;
}

}  // namespace tarvosk::physics
