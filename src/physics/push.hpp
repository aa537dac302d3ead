// One dispatch of the particle push for one proton: the reference of the compute
// shader's main(), step for step, in 32-bit floats.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "physics/compensated.hpp"
#include "physics/field_sampling.hpp"
#include "physics/layouts.hpp"
#include "physics/vec.hpp"

namespace tarvosk::physics {

// What the shader writes besides the particles: the three counters, the hit list
// (capacity entries; hit_count keeps counting past it) and the count image
// (width × height, row-major, may be empty to skip binning).
struct DetectorTally {
    std::uint32_t hit_count = 0;
    std::uint32_t exit_count = 0;    // left the domain or became non-finite
    std::uint32_t budget_count = 0;  // used up max_steps
    std::size_t capacity = 0;
    std::vector<DetectorHit> hits;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint32_t> image;
};

// The fields a push samples; e may be absent (a magnetic-only run: E = 0).
struct PushFields {
    FieldGrid b;
    const FieldGrid* e = nullptr;
};

// Bins a crossing at hit_pos with proper velocity vel into the tally: the image
// pixel when it lies on the detector, then a hit-list slot while there is room.
void record_hit(std::uint32_t idx, Vec3 hit_pos, Vec3 vel, const SimParams& params, DetectorTally& tally);

// A position or proper velocity with a NaN or infinite component, found as a
// non-finite |x|² + |u|² (one sum instead of six tests; a NaN or an infinity in any
// component carries through): such a proton can no longer be followed and ends as
// an exit, never as a hit.
inline bool is_non_finite(Vec3 pos, Vec3 vel) { return !std::isfinite(dot(pos, pos) + dot(vel, vel)); }

// How one step ended.
enum class StepEnd { Alive, Hit, Exit };

// One step of a proton from (pos, vel), its step budget already checked and
// counted: inside the field box one Boris push of dt (only the part of dt before
// the face when the step leaves the box, then straight to the detector plane);
// outside it, with params.straight_flight, the whole straight segment to the box
// or to the plane. On a hit, hit_pos is the crossing point.
StepEnd push_step(CompensatedVec3& pos, CompensatedVec3& vel, Vec3& hit_pos, const SimParams& params,
                  const PushFields& fields);

// Advances an active proton by up to params.steps_per_dispatch steps. Inside the
// field box a step is one Boris push of dt. Outside it (with params.straight_flight)
// the field is zero and a step is the whole straight segment: to where the line
// enters the box, or else to its exact crossing of the detector plane (a hit), or,
// when it meets neither, an exit. The proton ends by crossing the detector plane
// (a hit, left at the crossing point), by leaving the domain, by a non-finite state
// or by having used params.max_steps (exits). `c` carries the rounding errors of
// velocity and position between dispatches. Inactive protons are left untouched.
void push_particle(std::uint32_t idx, Particle& p, ParticleCompensation& c, const SimParams& params, const PushFields& fields,
                   DetectorTally& tally);

}  // namespace tarvosk::physics
