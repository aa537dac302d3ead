// The initial state of every proton of a run, sampled from the source part of
// a SimConfig and ordered along a Morton curve of start positions.
#pragma once

#include <cstddef>
#include <vector>

#include "common/error.hpp"
#include "loaders/config/sim_config.hpp"
#include "physics/layouts.hpp"

namespace tarvosk::loaders::particles {

using physics::Particle;

struct ParticleData {
    std::vector<Particle> particles;
    std::size_t count = 0;

    // Energies come from the seeded ChaCha12 generator (keyed from `seed`, or from
    // operating-system entropy), positions and directions from the unseeded
    // uniform source `rand_f32`. Fails for an invalid energy distribution, a
    // parallel beam without a centre, or an unreadable entropy source.
    static Result<ParticleData> generate(const config::SimConfig& config);
};

}  // namespace tarvosk::loaders::particles
