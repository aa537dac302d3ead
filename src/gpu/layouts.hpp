// Host layouts of the particle push's storage buffers (std430, as declared in
// shaders/particle_push.comp). SimParams and DetectorHit live with the kernels in
// physics/sim_params.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loaders/particles/particle.hpp"
#include "physics/sim_params.hpp"

namespace tarvosk::gpu {

using physics::DetectorHit;
using physics::SimParams;

// One proton of the particle buffer (32 bytes, array stride 32), as the particle
// source writes it.
using Particle = loaders::particles::Particle;
static_assert(sizeof(Particle) == 32);

// The hit buffer's header; the DetectorHit list follows at byte 16.
struct DetectorBufferHeader {
    std::uint32_t hit_count = 0;   // hits attempted, may exceed the list
    std::uint32_t exit_count = 0;  // domain exits and spent step budgets
    std::uint32_t _pad2 = 0;
    std::uint32_t _pad3 = 0;
};
static_assert(sizeof(DetectorBufferHeader) == 16);
static_assert(offsetof(DetectorBufferHeader, exit_count) == 4);

// Hits the list holds; every reader clamps hit_count to it.
inline constexpr std::uint32_t kHitListCapacity = 1000000;
// Header plus the list: 16000016 bytes.
inline constexpr std::uint64_t kHitBufferBytes =
    sizeof(DetectorBufferHeader) + sizeof(DetectorHit) * kHitListCapacity;

}  // namespace tarvosk::gpu
