// The parameter block of the particle push (the compute shader's push constants)
// and the detector hit record it writes. Both are binary layouts shared with
// shaders/particle_push.comp (std430 offsets).
#pragma once

#include <cstddef>
#include <cstdint>

#include "physics/vec.hpp"

namespace tarvosk::physics {

struct SimParams {
    float dt = 1e-12f;                       // time step, s
    float q_over_m = 95800000.0f;            // charge-to-mass ratio, C/kg
    std::uint32_t n_particles = 0;           // records in the particle buffer
    std::uint32_t steps_per_dispatch = 100;  // steps per particle and dispatch
    std::uint32_t max_steps = 25000;         // total step budget per particle
    std::uint32_t _pad_a = 0;
    std::uint32_t _pad_b = 0;
    std::uint32_t _pad_c = 0;
    Vec4 field_min{0.0f, 0.0f, 0.0f, 0.0f};          // lower corner of the field box, m
    Vec4 field_max{1.0f, 1.0f, 1.0f, 0.0f};          // upper corner of the field box, m
    Vec4 detector_pos{0.0f, 0.0f, 1.0f, 0.0f};       // a point of the detector plane (its centre), m
    Vec4 detector_normal{1.0f, 0.0f, 0.0f, 0.0f};    // plane normal, any length
    Vec4 detector_extent{0.25f, 0.25f, 0.0f, 0.0f};  // half-width, half-height, m
    Vec4 detector_up{0.0f, 1.0f, 0.0f, 0.0f};        // orients the in-plane axes
};
static_assert(sizeof(SimParams) == 128);
static_assert(offsetof(SimParams, dt) == 0);
static_assert(offsetof(SimParams, q_over_m) == 4);
static_assert(offsetof(SimParams, n_particles) == 8);
static_assert(offsetof(SimParams, steps_per_dispatch) == 12);
static_assert(offsetof(SimParams, max_steps) == 16);
static_assert(offsetof(SimParams, _pad_c) == 28);
static_assert(offsetof(SimParams, field_min) == 32);
static_assert(offsetof(SimParams, field_max) == 48);
static_assert(offsetof(SimParams, detector_pos) == 64);
static_assert(offsetof(SimParams, detector_normal) == 80);
static_assert(offsetof(SimParams, detector_extent) == 96);
static_assert(offsetof(SimParams, detector_up) == 112);

// One detector-plane crossing: position in the plane's (u, v) coordinates, m;
// kinetic energy per unit mass (γ − 1)·c², J/kg; index of the particle.
struct DetectorHit {
    Vec2 position;
    float energy = 0.0f;
    std::uint32_t particle_id = 0;
};
static_assert(sizeof(DetectorHit) == 16);
static_assert(offsetof(DetectorHit, position) == 0);
static_assert(offsetof(DetectorHit, energy) == 8);
static_assert(offsetof(DetectorHit, particle_id) == 12);

}  // namespace tarvosk::physics
