/*
 * Bins detector crossings into a DetectorTally and runs the per-particle dispatch loop.
 * push_particle builds one GridSampler from the fields and picks the electric or magnetic-only
 * push_dispatch by whether E is present. push_dispatch loads the particle and its compensation
 * into a ProtonState and calls push_step until the proton ends or the dispatch's steps run out. It
 * then records any hit and writes the state, step count and status back.
 */
#include "physics/push.hpp"

#include "physics/detector.hpp"
#include "physics/kinematics.hpp"

namespace tarvosk::physics {

void record_hit(std::uint32_t idx, Vec3 hit_pos, Vec3 vel, const SimParams& params, DetectorTally& tally) {
    // This overload rebuilds the detector basis on every call; a caller recording many hits can
    // pass one basis to the other overload instead.
    record_hit(idx, hit_pos, vel, params,
               detector_basis(params.detector_normal.xyz(), params.detector_up.xyz()), tally);
}

void record_hit(std::uint32_t idx, Vec3 hit_pos, Vec3 vel, const SimParams& params,
                const DetectorBasis& basis, DetectorTally& tally) {
    Vec2 local = detector_local(hit_pos, params.detector_pos.xyz(), basis);
    if (!tally.image.empty()) {
        if (auto px = detector_pixel(local, {params.detector_extent.x, params.detector_extent.y}, tally.width,
                                     tally.height)) {
            // Row-major index: with width 4, row 2 and column 1, the index is 2·4 + 1 = 9.
            const std::size_t pixel = static_cast<std::size_t>(px->row) * tally.width + px->column;
            tally.image[pixel] += 1;
            if (tally.stack != nullptr) {
                const Vec3 n = params.detector_normal.xyz();
                const float mev = static_cast<float>(energy_per_mass_to_mev(kinetic_energy_per_mass(vel)));
                matter::score_stack_hit(*tally.stack, idx, mev,
                                        matter::incidence_cosine(vel.x, vel.y, vel.z, n.x, n.y, n.z), pixel,
                                        tally.image.size(), tally.stack_images.data());
            }
        }
    }
    // hit_count counts every crossing, so it can exceed capacity; crossings past capacity are
    // counted but not stored.
    std::uint32_t slot = tally.hit_count++;
    if (slot < tally.capacity) {
        const DetectorHit hit{local, kinetic_energy_per_mass(vel), idx};
        if (tally.hits.size() == slot) {
            tally.hits.push_back(hit);
        } else {
            // When the list is shorter than the slot, resize pads the gap with default DetectorHit
            // records before the write.
            if (tally.hits.size() < slot) tally.hits.resize(slot + 1);
            tally.hits[slot] = hit;
        }
    }
}

GridSampler::GridSampler(const PushFields& fields, const SimParams& params)
    : b(&fields.b),
      e(fields.e),
      geometry(grid_geometry(params.field_min.xyz(), params.field_max.xyz(), fields.b.nx, fields.b.ny,
                             fields.b.nz)),
      box_min(params.field_min.xyz()),
      box_max(params.field_max.xyz()) {}

namespace {

template <bool kElectric>
void push_dispatch(std::uint32_t idx, Particle& p, ParticleCompensation& comp, const SimParams& params,
                   const GridSampler& sample, DetectorTally& tally) {
    const StepConstants c = step_constants(params);
    ProtonState s{{p.position, comp.position}, {p.velocity, comp.velocity}, {}};
    // The first half kick of the next step uses the field at the start position, so it is sampled
    // before the loop.
    s.field = sample(s.pos.value());
    bool alive = true;
    bool hit = false;
    Vec3 hit_pos;
    std::uint32_t steps = p.step_count;
    for (std::uint32_t k = 0; k < params.steps_per_dispatch && alive; ++k) {
        // The budget is checked before a step is counted. A particle already at max_steps
        // therefore ends without stepping and adds to budget_count.
        if (steps >= params.max_steps) {
            tally.budget_count += 1;
            alive = false;
            break;
        }
        steps += 1;
        switch (push_step<kElectric>(s, hit_pos, c, sample)) {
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
        record_hit(idx, hit_pos, s.vel.value(), params, tally);
        // The particle is left exactly at the crossing point rather than at the end of the step.
        s.pos.set(hit_pos);
    }
    p.position = s.pos.sum;
    p.velocity = s.vel.sum;
    comp.position = s.pos.comp;
    comp.velocity = s.vel.comp;
    p.step_count = steps;
    // A particle still alive is kept active and a hit is marked crossed. An exit or a used-up
    // budget is marked ended.
    p.is_active = alive ? kParticleActive : (hit ? kParticleCrossed : kParticleEnded);
}

}  // namespace

void push_particle(std::uint32_t idx, Particle& p, ParticleCompensation& c, const SimParams& params,
                   const PushFields& fields, DetectorTally& tally) {
    // Inactive particles return before any sampler is built, so their records and the tally stay
    // unchanged.
    if (p.is_active != kParticleActive) return;
    const GridSampler sample(fields, params);
    if (fields.e) {
        push_dispatch<true>(idx, p, c, params, sample, tally);
    } else {
        push_dispatch<false>(idx, p, c, params, sample, tally);
    }
}

}  // namespace tarvosk::physics
