// The binary records shared by the host and the particle-push compute shader:
// the particle record, the push parameters (push constants), the hit record and
// the header of the hit buffer. Each comes with a description of its fields from
// which the build generates the shader's GLSL declarations (tools/glsl_layouts),
// checking every offset against the std430 rules, so the two sides cannot drift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "physics/constants.hpp"
#include "physics/vec.hpp"

namespace tarvosk::physics {

// One proton (32 bytes, array stride 32).
struct Particle {
    Vec3 position;                 // m
    std::uint32_t step_count = 0;  // push steps taken so far
    Vec3 velocity;                 // proper velocity u = γ·v, m/s
    std::uint32_t is_active = 0;   // kParticleActive, kParticleCrossed or kParticleEnded
};

// The values of Particle::is_active. A proton that ends by crossing the detector
// plane keeps the crossing point as its position and its proper velocity there,
// so its record is its hit: the hit tables are read from the particles, in
// particle order, whatever the order the engine recorded them in.
inline constexpr std::uint32_t kParticleEnded = 0;    // left the domain, ran out of steps, or never pushed
inline constexpr std::uint32_t kParticleActive = 1;   // still pushed
inline constexpr std::uint32_t kParticleCrossed = 2;  // ended on the detector plane

// The rounding errors carried with a proton's proper velocity and position
// between steps and dispatches (the compensation of their compensated sums; see
// physics/compensated.hpp). A side buffer beside the particle records, index for
// index, zero for a fresh proton (32 bytes, array stride 32).
struct ParticleCompensation {
    Vec3 velocity;  // m/s
    std::uint32_t _pad0 = 0;
    Vec3 position;  // m
    std::uint32_t _pad1 = 0;
};

struct SimParams {
    float dt = 1e-12f;                        // time step, s
    float q_over_m = kProtonChargeToMassF32;  // charge-to-mass ratio, C/kg
    std::uint32_t n_particles = 0;            // records in the particle buffer (or in this batch)
    std::uint32_t steps_per_dispatch = 100;   // steps per particle and dispatch
    std::uint32_t max_steps = 25000;          // total step budget per particle
    std::uint32_t straight_flight = 1;        // 1: field-free segments in one step
    std::uint32_t first_particle = 0;         // index of the batch's first record (hit particle ids)
    std::uint32_t _pad_c = 0;
    Vec4 field_min{0.0f, 0.0f, 0.0f, 0.0f};          // lower corner of the field box, m
    Vec4 field_max{1.0f, 1.0f, 1.0f, 0.0f};          // upper corner of the field box, m
    Vec4 detector_pos{0.0f, 0.0f, 1.0f, 0.0f};       // a point of the detector plane (its centre), m
    Vec4 detector_normal{1.0f, 0.0f, 0.0f, 0.0f};    // plane normal, any length
    Vec4 detector_extent{0.25f, 0.25f, 0.0f, 0.0f};  // half-width, half-height, m
    Vec4 detector_up{0.0f, 1.0f, 0.0f, 0.0f};        // orients the in-plane axes
};

// One detector-plane crossing: position in the plane's (u, v) coordinates, m;
// kinetic energy per unit mass (γ − 1)·c², J/kg; index of the particle.
struct DetectorHit {
    Vec2 position;
    float energy = 0.0f;
    std::uint32_t particle_id = 0;
};

// The hit buffer's header; the DetectorHit list follows it.
struct DetectorBufferHeader {
    std::uint32_t hit_count = 0;     // detector-plane crossings, may exceed the list
    std::uint32_t exit_count = 0;    // protons that left the domain (or became non-finite)
    std::uint32_t budget_count = 0;  // protons that used up max_steps
    std::uint32_t _pad3 = 0;
};

// Hits the list holds; every reader clamps hit_count to it.
inline constexpr std::uint32_t kHitListCapacity = 1000000;
// Header plus the list: 16000016 bytes.
inline constexpr std::uint64_t kHitBufferBytes =
    sizeof(DetectorBufferHeader) + sizeof(DetectorHit) * kHitListCapacity;

// ---------------------------------------------------------------------------
// Field descriptions for the GLSL generator: the GLSL type, the name and the
// C++ offset and size of every member, in declaration order.
struct GlslField {
    std::string_view glsl_type;  // float, uint, vec2, vec3, vec4
    std::string_view name;
    std::size_t offset;
    std::size_t size;
};

struct GlslRecord {
    std::string_view name;
    std::size_t size;  // sizeof of the C++ record
    std::span<const GlslField> fields;
};

#define TARVOSK_GLSL_FIELD(type, record, member) \
    GlslField { type, #member, offsetof(record, member), sizeof(record::member) }

inline constexpr GlslField kParticleFields[] = {
    TARVOSK_GLSL_FIELD("vec3", Particle, position),
    TARVOSK_GLSL_FIELD("uint", Particle, step_count),
    TARVOSK_GLSL_FIELD("vec3", Particle, velocity),
    TARVOSK_GLSL_FIELD("uint", Particle, is_active),
};

inline constexpr GlslField kParticleCompensationFields[] = {
    TARVOSK_GLSL_FIELD("vec3", ParticleCompensation, velocity),
    TARVOSK_GLSL_FIELD("uint", ParticleCompensation, _pad0),
    TARVOSK_GLSL_FIELD("vec3", ParticleCompensation, position),
    TARVOSK_GLSL_FIELD("uint", ParticleCompensation, _pad1),
};

inline constexpr GlslField kSimParamsFields[] = {
    TARVOSK_GLSL_FIELD("float", SimParams, dt),
    TARVOSK_GLSL_FIELD("float", SimParams, q_over_m),
    TARVOSK_GLSL_FIELD("uint", SimParams, n_particles),
    TARVOSK_GLSL_FIELD("uint", SimParams, steps_per_dispatch),
    TARVOSK_GLSL_FIELD("uint", SimParams, max_steps),
    TARVOSK_GLSL_FIELD("uint", SimParams, straight_flight),
    TARVOSK_GLSL_FIELD("uint", SimParams, first_particle),
    TARVOSK_GLSL_FIELD("uint", SimParams, _pad_c),
    TARVOSK_GLSL_FIELD("vec4", SimParams, field_min),
    TARVOSK_GLSL_FIELD("vec4", SimParams, field_max),
    TARVOSK_GLSL_FIELD("vec4", SimParams, detector_pos),
    TARVOSK_GLSL_FIELD("vec4", SimParams, detector_normal),
    TARVOSK_GLSL_FIELD("vec4", SimParams, detector_extent),
    TARVOSK_GLSL_FIELD("vec4", SimParams, detector_up),
};

inline constexpr GlslField kDetectorHitFields[] = {
    TARVOSK_GLSL_FIELD("vec2", DetectorHit, position),
    TARVOSK_GLSL_FIELD("float", DetectorHit, energy),
    TARVOSK_GLSL_FIELD("uint", DetectorHit, particle_id),
};

inline constexpr GlslField kDetectorBufferHeaderFields[] = {
    TARVOSK_GLSL_FIELD("uint", DetectorBufferHeader, hit_count),
    TARVOSK_GLSL_FIELD("uint", DetectorBufferHeader, exit_count),
    TARVOSK_GLSL_FIELD("uint", DetectorBufferHeader, budget_count),
    TARVOSK_GLSL_FIELD("uint", DetectorBufferHeader, _pad3),
};

#undef TARVOSK_GLSL_FIELD

// Constants the shaders use, written by the generator as "#define NAME value"
// (floats to nine significant digits, which read back to the same float).
struct GlslConstant {
    std::string_view name;
    std::string_view glsl_type;  // float or uint
    double value;
};

inline constexpr GlslConstant kGlslConstants[] = {
    {"INV_C2", "float", kInvSpeedOfLightSquaredF32},  // 1/c², s²/m²
    {"MIN_LEAVING_FRACTION", "float", kMinLeavingFraction},
    {"PUSH_WORK_GROUP_SIZE", "uint", kPushWorkGroupSize},
    {"HIT_LIST_CAPACITY", "uint", kHitListCapacity},
    {"PARTICLE_ENDED", "uint", kParticleEnded},
    {"PARTICLE_ACTIVE", "uint", kParticleActive},
    {"PARTICLE_CROSSED", "uint", kParticleCrossed},
};

// Records declared as GLSL structs (array elements of storage buffers).
inline constexpr GlslRecord kGlslStructs[] = {
    {"Particle", sizeof(Particle), kParticleFields},
    {"ParticleCompensation", sizeof(ParticleCompensation), kParticleCompensationFields},
    {"DetectorHit", sizeof(DetectorHit), kDetectorHitFields},
};
// Records declared as the members of a block (push constants, buffer headers):
// the generator emits a macro "<NAME>_MEMBERS" holding the member declarations.
inline constexpr GlslRecord kGlslBlocks[] = {
    {"SIM_PARAMS", sizeof(SimParams), kSimParamsFields},
    {"DETECTOR_BUFFER_HEADER", sizeof(DetectorBufferHeader), kDetectorBufferHeaderFields},
};

static_assert(sizeof(Particle) == 32);
static_assert(sizeof(ParticleCompensation) == 32);
static_assert(sizeof(SimParams) == 128);
static_assert(sizeof(DetectorHit) == 16);
static_assert(sizeof(DetectorBufferHeader) == 16);

}  // namespace tarvosk::physics
