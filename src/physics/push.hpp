// One step and one dispatch of the particle push for one proton: the reference
// of the compute shader's main() and of the CPU engine, in 32-bit floats. The
// step is templated on the field sampler, so every engine runs this code for its
// rare steps (straight segments, the step leaving the box, hits and exits) on its
// own field layout, and the lane-generic Boris step for the common ones.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "matter/stack_scoring.hpp"
#include "physics/boris.hpp"
#include "physics/box.hpp"
#include "physics/compensated.hpp"
#include "physics/detector.hpp"
#include "physics/domain.hpp"
#include "physics/field_sampling.hpp"
#include "physics/layouts.hpp"
#include "physics/plane_crossing.hpp"
#include "physics/straight_flight.hpp"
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
    // Stack images (records × width × height, fixed point; see matter/stack_scoring),
    // scored when `stack` is set and the crossing lands on a pixel.
    const matter::StackScoring* stack = nullptr;
    std::vector<std::uint64_t> stack_images;
};

// The fields a push samples; e may be absent (a magnetic-only run: E = 0).
struct PushFields {
    FieldGrid b;
    const FieldGrid* e = nullptr;
};

// Bins a crossing at hit_pos with proper velocity vel into the tally: the image
// pixel when it lies on the detector, then a hit-list slot while there is room.
void record_hit(std::uint32_t idx, Vec3 hit_pos, Vec3 vel, const SimParams& params, DetectorTally& tally);
// The same with the detector's basis (detector_basis of its normal and up) given:
// for a caller that records many hits.
void record_hit(std::uint32_t idx, Vec3 hit_pos, Vec3 vel, const SimParams& params,
                const DetectorBasis& basis, DetectorTally& tally);

// How one step ended.
enum class StepEnd { Alive, Hit, Exit };

// The constants of every step, derived once from the push parameters.
struct StepConstants {
    float dt = 0.0f;  // s
    float h = 0.0f;   // (q/m)·dt/4: the h of a half kick, C/kg·s
    bool straight_flight = true;
    Vec3 box_min, box_max;           // field box, m
    Vec3 plane_point, plane_normal;  // detector plane
    DomainBox domain;
};

inline StepConstants step_constants(const SimParams& p) {
    StepConstants c;
    c.dt = p.dt;
    c.h = 0.25f * p.q_over_m * p.dt;
    c.straight_flight = p.straight_flight != 0;
    c.box_min = p.field_min.xyz();
    c.box_max = p.field_max.xyz();
    c.plane_point = p.detector_pos.xyz();
    c.plane_normal = p.detector_normal.xyz();
    c.domain = domain_box(c.box_min, c.box_max, c.plane_point, {p.detector_extent.x, p.detector_extent.y});
    return c;
}

// A proton between steps: position and proper velocity at the same instant, as
// compensated sums, and the fields at its position (the next step's first half
// kick uses them).
struct ProtonState {
    CompensatedVec3 pos;
    CompensatedVec3 vel;
    FieldAt<float> field;
};

// A straight flight from x with proper velocity u to the detector plane: a hit at
// the crossing, unless the line has left the domain before it (beyond it on some
// axis and moving away, as a stepped proton would have been ended), or never
// reaches the plane: an exit.
inline StepEnd fly_to_plane(Vec3 x, Vec3 u, Vec3& hit_pos, const StepConstants& c) {
    const float s_plane = plane_entry(x, u, c.plane_point, c.plane_normal);
    if (!std::isfinite(s_plane)) return StepEnd::Exit;
    hit_pos = x + s_plane * u;
    return outside_domain(hit_pos, u, c.domain) ? StepEnd::Exit : StepEnd::Hit;
}

// A step from outside the field box (straight flight): the whole field-free
// segment, to the detector plane when the line reaches it first, else to where it
// enters the box (the proton lands exactly on the face, x and u synchronous, and
// the field there is sampled for its first half kick), else an exit.
template <class Sampler>
StepEnd straight_segment(ProtonState& s, Vec3& hit_pos, const StepConstants& c, const Sampler& sample) {
    const Vec3 x0 = s.pos.value();
    const Vec3 u = s.vel.value();
    if (is_non_finite(x0, u)) return StepEnd::Exit;
    const float s_box = box_entry(x0, u, c.box_min, c.box_max);
    const float s_plane = plane_entry(x0, u, c.plane_point, c.plane_normal);
    if (s_plane <= s_box && std::isfinite(s_plane)) return fly_to_plane(x0, u, hit_pos, c);
    if (!std::isfinite(s_box)) return StepEnd::Exit;
    const Vec3 entry = clamp_to_box(x0 + s_box * u, c.box_min, c.box_max);
    s.pos.set(entry);
    s.field = sample(entry);
    return StepEnd::Alive;
}

// The step whose drift would leave the field box, redone over the part of dt
// inside it: τ = f·dt with f the fraction of the trial drift x₀ → x₁ inside the
// box. Its drift is cut where it meets the face and the closing half kick takes
// the field there; from the face the proton flies straight on (the box is convex:
// it never returns). When the shorter step ends inside instead (a path curving
// back in), or on the face moving along it or back in, the proton stays in the
// field and continues with Boris steps.
template <bool kElectric, class Sampler>
StepEnd leaving_step(ProtonState& s, Vec3 x0, Vec3 x1_trial, Vec3& hit_pos, const StepConstants& c,
                     const Sampler& sample) {
    const float f = std::max(chord_fraction_inside(x0, x1_trial, c.box_min, c.box_max), kMinLeavingFraction);
    const float tau = c.dt * f;
    const float h = c.h * f;
    half_kick<kElectric>(s.vel, s.field, h);
    drift(s.pos, s.vel.value(), tau);
    Vec3 x1 = s.pos.value();
    const bool on_face = outside_box(x1, c.box_min, c.box_max);
    if (on_face) {
        const float g = chord_fraction_inside(x0, x1, c.box_min, c.box_max);
        x1 = clamp_to_box(x0 + g * (x1 - x0), c.box_min, c.box_max);
        s.pos.set(x1);
    }
    s.field = sample(x1);
    half_kick<kElectric>(s.vel, s.field, h);
    const Vec3 u1 = s.vel.value();
    if (is_non_finite(x1, u1)) return StepEnd::Exit;
    if (auto crossing = plane_crossing(x0, x1, c.plane_point, c.plane_normal)) {
        hit_pos = *crossing;
        return StepEnd::Hit;
    }
    if (!on_face || !leaving_face(x1, u1, c.box_min, c.box_max)) return StepEnd::Alive;
    return fly_to_plane(x1, u1, hit_pos, c);
}

// The end of a Boris step: `s` after boris_kdk from `before`. A non-finite state
// is an exit; a step that would leave the field box (with straight flight) is
// redone from `before` as leaving_step; a step crossing the detector plane is a
// hit at the crossing point (hit_pos); a proton outside the domain moving away
// is an exit.
template <bool kElectric, class Sampler>
StepEnd finish_step(ProtonState& s, const ProtonState& before, Vec3& hit_pos, const StepConstants& c,
                    const Sampler& sample) {
    const Vec3 x0 = before.pos.value();
    const Vec3 x1 = s.pos.value();
    const Vec3 u1 = s.vel.value();
    if (is_non_finite(x1, u1)) return StepEnd::Exit;
    if (c.straight_flight && outside_box(x1, c.box_min, c.box_max)) {
        s = before;
        return leaving_step<kElectric>(s, x0, x1, hit_pos, c, sample);
    }
    if (auto crossing = plane_crossing(x0, x1, c.plane_point, c.plane_normal)) {
        hit_pos = *crossing;
        return StepEnd::Hit;
    }
    if (outside_domain(x1, u1, c.domain)) return StepEnd::Exit;
    return StepEnd::Alive;
}

// One step of a proton, its step budget already checked and counted. Outside the
// field box with straight flight: the straight segment. Otherwise one synchronised
// Boris step of dt (boris_kdk) and finish_step. The step ends the proton when it
// crosses the detector plane (a hit), leaves the domain, or becomes non-finite.
template <bool kElectric, class Sampler>
StepEnd push_step(ProtonState& s, Vec3& hit_pos, const StepConstants& c, const Sampler& sample) {
    if (c.straight_flight && outside_box(s.pos.value(), c.box_min, c.box_max)) {
        return straight_segment(s, hit_pos, c, sample);
    }
    const ProtonState before = s;
    boris_kdk<kElectric>(s.pos, s.vel, s.field, c.h, c.dt, sample);
    return finish_step<kElectric>(s, before, hit_pos, c, sample);
}

// The reference sampler: B (and E when present) from FieldGrids over the field box.
struct GridSampler {
    const FieldGrid* b = nullptr;
    const FieldGrid* e = nullptr;
    GridGeometry geometry;
    Vec3 box_min, box_max;

    GridSampler(const PushFields& fields, const SimParams& params);
    FieldAt<float> operator()(Vec3 x) const {
        FieldAt<float> f;
        f.b = sample_field(*b, geometry, x, box_min, box_max);
        if (e) f.e = sample_field(*e, geometry, x, box_min, box_max);
        return f;
    }
};

// Advances an active proton by up to params.steps_per_dispatch steps (push_step
// each). The proton ends by crossing the detector plane (a hit, left at the
// crossing point), by leaving the domain, by a non-finite state or by having used
// params.max_steps (exits). `c` carries the rounding errors of velocity and
// position between dispatches. Inactive protons are left untouched.
void push_particle(std::uint32_t idx, Particle& p, ParticleCompensation& c, const SimParams& params,
                   const PushFields& fields, DetectorTally& tally);

}  // namespace tarvosk::physics
