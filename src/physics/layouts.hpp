// The binary records shared by the host and the particle-push compute shader:
// the particle record, the push parameters (push constants), the hit record and
// the header of the hit buffer. Each comes with a description of its fields from
// which the build generates the shader's GLSL declarations (tools/glsl_layouts),
// checking every offset against the std430 rules, so the two sides cannot drift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "matter/stack_kernel.hpp"
#include "matter/stack_scoring.hpp"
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

// The head of the detector-stack buffer: the stack's sizes and the key of its
// straggling draws. Then follow kMaxStackSlabs matter::KernelSlab records,
// kMaxStackSlabs matter::FlatRangeTable records and the tables' floats. A run
// without a stack has slab_count 0.
struct StackBufferHeader {
    std::uint32_t slab_count = 0;
    std::uint32_t records = 0;     // recording layers: images in the stack-image buffer
    std::uint32_t straggling = 0;  // 1: Bohr straggling drawn per slab
    std::uint32_t table_count = 0;
    std::uint32_t key0 = 0, key1 = 0, key2 = 0, key3 = 0;  // ChaCha key of the straggling draws
    std::uint32_t key4 = 0, key5 = 0, key6 = 0, key7 = 0;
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
    std::string_view glsl_type;  // float, uint, int, vec2, vec3, vec4, mat4
    std::string_view name;
    std::size_t offset;
    std::size_t size;
};

struct GlslRecord {
    std::string_view name;
    std::size_t size;  // bytes of the C++ record the shader sees (its sizeof, or the bytes copied)
    std::span<const GlslField> fields;
};

// The base alignment and size of a member type, the same under std140 and std430
// for the scalars, vectors and mat4 (column-major) that the records use, and for
// arrays of vec4 ("vec4[N]", stride 16 under both rules); nullopt for any other
// type. (Other arrays and nested structs, where the two rules differ, are not
// used in a shared record.)
struct GlslTypeRule {
    std::size_t align;
    std::size_t size;
};
constexpr std::optional<GlslTypeRule> glsl_type_rule(std::string_view type) {
    if (type == "float" || type == "uint" || type == "int") return GlslTypeRule{4, 4};
    if (type == "vec2") return GlslTypeRule{8, 8};
    if (type == "vec3") return GlslTypeRule{16, 12};
    if (type == "vec4") return GlslTypeRule{16, 16};
    if (type == "mat4") return GlslTypeRule{16, 64};
    constexpr std::string_view kVec4Array = "vec4[";
    if (type.size() > kVec4Array.size() + 1 && type.substr(0, kVec4Array.size()) == kVec4Array &&
        type.back() == ']') {
        std::size_t n = 0;
        for (char c : type.substr(kVec4Array.size(), type.size() - kVec4Array.size() - 1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        if (n > 0) return GlslTypeRule{16, 16 * n};
    }
    return std::nullopt;
}

// Where a record's C++ layout and its GLSL one part: the member (empty for the
// record's size), the GLSL offset and size and the C++ ones; `unknown_type` when
// the member's GLSL type has no rule.
struct GlslMismatch {
    std::string_view member;
    std::size_t glsl_offset = 0;
    std::size_t glsl_size = 0;
    std::size_t cpp_offset = 0;
    std::size_t cpp_size = 0;
    bool unknown_type = false;
};

// Lays the members out by the GLSL rules, in order, and compares every offset and
// size with the C++ one. A struct (an array element) ends at a multiple of its
// largest member alignment; a block's size is where its last member ends.
constexpr std::optional<GlslMismatch> glsl_layout_mismatch(const GlslRecord& record, bool as_struct) {
    std::size_t end = 0;
    std::size_t record_align = 4;
    for (const GlslField& f : record.fields) {
        const auto rule = glsl_type_rule(f.glsl_type);
        if (!rule) return GlslMismatch{f.name, 0, 0, f.offset, f.size, true};
        const std::size_t offset = (end + rule->align - 1) / rule->align * rule->align;
        if (offset != f.offset || rule->size != f.size) {
            return GlslMismatch{f.name, offset, rule->size, f.offset, f.size, false};
        }
        end = offset + rule->size;
        record_align = record_align > rule->align ? record_align : rule->align;
    }
    const std::size_t size = as_struct ? (end + record_align - 1) / record_align * record_align : end;
    if (size != record.size) return GlslMismatch{{}, 0, size, 0, record.size, false};
    return std::nullopt;
}

// One member's description; also used by the other headers that declare records
// shared with shaders (scene/settings.hpp).
#define TARVOSK_GLSL_FIELD(type, record, member) \
    ::tarvosk::physics::GlslField { type, #member, offsetof(record, member), sizeof(record::member) }

inline constexpr GlslField kKernelSlabFields[] = {
    TARVOSK_GLSL_FIELD("float", matter::KernelSlab, areal_g_cm2),
    TARVOSK_GLSL_FIELD("uint", matter::KernelSlab, table),
    TARVOSK_GLSL_FIELD("int", matter::KernelSlab, record),
    TARVOSK_GLSL_FIELD("uint", matter::KernelSlab, flags),
    TARVOSK_GLSL_FIELD("float", matter::KernelSlab, window_lo_mev),
    TARVOSK_GLSL_FIELD("float", matter::KernelSlab, window_hi_mev),
    TARVOSK_GLSL_FIELD("float", matter::KernelSlab, straggling_z_over_a),
    TARVOSK_GLSL_FIELD("float", matter::KernelSlab, pad),
};

inline constexpr GlslField kFlatRangeTableFields[] = {
    TARVOSK_GLSL_FIELD("float", matter::FlatRangeTable, log_e0),
    TARVOSK_GLSL_FIELD("float", matter::FlatRangeTable, inv_log_e_step),
    TARVOSK_GLSL_FIELD("uint", matter::FlatRangeTable, energy_points),
    TARVOSK_GLSL_FIELD("uint", matter::FlatRangeTable, range_offset),
    TARVOSK_GLSL_FIELD("float", matter::FlatRangeTable, log_r0),
    TARVOSK_GLSL_FIELD("float", matter::FlatRangeTable, inv_log_r_step),
    TARVOSK_GLSL_FIELD("uint", matter::FlatRangeTable, range_points),
    TARVOSK_GLSL_FIELD("uint", matter::FlatRangeTable, energy_offset),
};

inline constexpr GlslField kStackBufferHeaderFields[] = {
    TARVOSK_GLSL_FIELD("uint", StackBufferHeader, slab_count),
    TARVOSK_GLSL_FIELD("uint", StackBufferHeader, records),
    TARVOSK_GLSL_FIELD("uint", StackBufferHeader, straggling),
    TARVOSK_GLSL_FIELD("uint", StackBufferHeader, table_count),
    TARVOSK_GLSL_FIELD("uint", StackBufferHeader, key0),
    TARVOSK_GLSL_FIELD("uint", StackBufferHeader, key1),
    TARVOSK_GLSL_FIELD("uint", StackBufferHeader, key2),
    TARVOSK_GLSL_FIELD("uint", StackBufferHeader, key3),
    TARVOSK_GLSL_FIELD("uint", StackBufferHeader, key4),
    TARVOSK_GLSL_FIELD("uint", StackBufferHeader, key5),
    TARVOSK_GLSL_FIELD("uint", StackBufferHeader, key6),
    TARVOSK_GLSL_FIELD("uint", StackBufferHeader, key7),
};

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
    {"MEV_PER_J_PER_KG", "float", kProtonMassKg / kJoulesPerMeV},  // MeV per (J/kg) of a proton
    {"MAX_STACK_SLABS", "uint", matter::kMaxStackSlabs},
    {"STACK_SLAB_ACTIVE", "uint", matter::kSlabActive},
    {"STACK_SLAB_CR39", "uint", matter::kSlabCr39},
    {"STACK_QUANTA_PER_MEV", "float", matter::kStackQuantaPerMeV},
    {"BOHR_VARIANCE_MEV2_CM2_PER_G", "float", matter::kBohrVarianceMeV2Cm2PerG},
    {"PROTON_REST_MEV", "float", matter::kProtonRestMeVF32},
    {"STRAGGLING_STREAM", "uint", matter::kStragglingStream},
    {"PARTICLE_ENDED", "uint", kParticleEnded},
    {"PARTICLE_ACTIVE", "uint", kParticleActive},
    {"PARTICLE_CROSSED", "uint", kParticleCrossed},
};

// Records declared as GLSL structs (array elements of storage buffers).
inline constexpr GlslRecord kGlslStructs[] = {
    {"Particle", sizeof(Particle), kParticleFields},
    {"ParticleCompensation", sizeof(ParticleCompensation), kParticleCompensationFields},
    {"DetectorHit", sizeof(DetectorHit), kDetectorHitFields},
    {"KernelSlab", sizeof(matter::KernelSlab), kKernelSlabFields},
    {"FlatRangeTable", sizeof(matter::FlatRangeTable), kFlatRangeTableFields},
};
// Records declared as the members of a block (push constants, buffer headers):
// the generator emits a macro "<NAME>_MEMBERS" holding the member declarations.
inline constexpr GlslRecord kGlslBlocks[] = {
    {"SIM_PARAMS", sizeof(SimParams), kSimParamsFields},
    {"DETECTOR_BUFFER_HEADER", sizeof(DetectorBufferHeader), kDetectorBufferHeaderFields},
    {"STACK_BUFFER_HEADER", sizeof(StackBufferHeader), kStackBufferHeaderFields},
};

static_assert(sizeof(Particle) == 32);
static_assert(!glsl_layout_mismatch(kGlslStructs[0], true) && !glsl_layout_mismatch(kGlslStructs[1], true) &&
              !glsl_layout_mismatch(kGlslStructs[2], true));
static_assert(!glsl_layout_mismatch(kGlslBlocks[0], false) && !glsl_layout_mismatch(kGlslBlocks[1], false));
static_assert(sizeof(ParticleCompensation) == 32);
static_assert(sizeof(SimParams) == 128);
static_assert(sizeof(DetectorHit) == 16);
static_assert(sizeof(DetectorBufferHeader) == 16);

}  // namespace tarvosk::physics
