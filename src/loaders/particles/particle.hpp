// The particle record shared by the host and the push compute shader: 32 bytes,
// all fields 4 bytes, little-endian, array stride 32 (std430 layout of the
// shader's `Particle`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarvosk::loaders::particles {

struct Particle {
    std::array<float, 3> position;  // metres
    std::uint32_t step_count;       // push steps taken so far
    std::array<float, 3> velocity;  // proper velocity u = gamma v, m/s
    std::uint32_t is_active;        // 1 while the proton is pushed, 0 once finished
};

static_assert(sizeof(Particle) == 32);
static_assert(offsetof(Particle, position) == 0);
static_assert(offsetof(Particle, step_count) == 12);
static_assert(offsetof(Particle, velocity) == 16);
static_assert(offsetof(Particle, is_active) == 28);

}  // namespace tarvosk::loaders::particles
