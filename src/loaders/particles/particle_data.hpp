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

    // A function of the seed (`seed_used`, else `seed`, else a fresh one from the
    // entropy source) and the particle index: energies come from the seed's
    // ChaCha12 stream in particle order, positions and directions from its
    // counter-based placement stream (PlacementDraws). Fails for an invalid energy
    // distribution, a parallel beam without a centre, or an unreadable entropy
    // source when no seed is set.
    static Result<ParticleData> generate(const config::SimConfig& config);
};

}  // namespace tarvosk::loaders::particles
