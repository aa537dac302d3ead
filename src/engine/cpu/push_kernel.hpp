// The CPU engine's push: physics::push_particle for a stream of protons held as
// structure-of-arrays, one proton per SIMD lane. The lanes run the lane-generic
// Boris step of src/physics instantiated with a Highway lane type; the rare steps
// (straight segments, the step leaving the box, hits and exits) run the
// reference's own physics::push_step for their lane. Same float operations in the
// same order (no fused multiply-add), so every lane ends exactly where the scalar
// reference does. A lane whose proton ends, or has taken its steps of the
// dispatch, takes the next proton at once. The instruction set is chosen at run
// time (Google Highway's dynamic dispatch) among the ones this build compiled.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "physics/field_sampling.hpp"
#include "physics/layouts.hpp"
#include "physics/push.hpp"

namespace tarvosk::engine::cpu {

// Proton counts of the arrays are multiples of this (the widest vector of 32-bit
// lanes any target has, with room to spare); the arrays are padded with inactive
// protons to a multiple of it.
inline constexpr std::size_t kLaneMultiple = 64;

// The protons' state, one array per component, in the order the workers take
// them; id[i] is the particle index of entry i (the hit list's particle id).
struct ProtonArrays {
    float* x = nullptr;  // position, m
    float* y = nullptr;
    float* z = nullptr;
    float* ux = nullptr;  // proper velocity u = γ·v, m/s
    float* uy = nullptr;
    float* uz = nullptr;
    float* cux = nullptr;  // compensation of the proper velocity's compensated sum, m/s
    float* cuy = nullptr;
    float* cuz = nullptr;
    float* cx = nullptr;  // compensation of the position's, m
    float* cy = nullptr;
    float* cz = nullptr;
    std::uint32_t* steps = nullptr;   // push steps taken so far
    std::uint32_t* active = nullptr;  // 1 while pushed, 0 once ended
    const std::uint32_t* id = nullptr;
};

// A field grid as the kernel reads it: grid point (i, j, k) at point index
// i + nx·(j + ny·k), each point four floats (x, y, z, 0), so one 16-byte load
// fetches a corner. `e` is null for a run without an electric field (E = 0).
struct KernelField {
    const float* b = nullptr;
    const float* e = nullptr;
    std::uint32_t nx = 0;
    std::uint32_t ny = 0;
    std::uint32_t nz = 0;
};

// The four-float points of an interleaved (x, y, z) grid.
std::vector<float> padded_points(std::span<const float> xyz);

// physics::sample_field on a KernelField: the same taps and the same blend.
struct PaddedSampler {
    const KernelField* field = nullptr;
    physics::GridGeometry geometry;
    physics::Vec3 box_min, box_max;
    std::int32_t corner[8] = {};  // point offsets of the eight corners of a cell

    PaddedSampler(const KernelField& f, const physics::SimParams& params);
    physics::FieldAt<float> operator()(physics::Vec3 x) const;
};

// Blocks of protons handed to the workers of one dispatch.
struct BlockQueue {
    std::atomic<std::size_t> next{0};  // the next block
    std::size_t block = 0;             // protons per block (a multiple of kLaneMultiple)
    std::size_t end = 0;               // protons in the arrays
};

// One worker's share of a dispatch: takes blocks from the queue until none is
// left and advances every active proton in them by up to params.steps_per_dispatch
// steps with the rules of physics::push_particle. Hits are recorded with
// physics::record_hit into `tally`; exits and spent budgets are counted there.
void push_blocks(const ProtonArrays& protons, BlockQueue& queue, const physics::SimParams& params,
                 const KernelField& field, physics::DetectorTally& tally);

// The instruction set push_blocks runs on ("AVX3", "AVX2", "SSE4", "EMU128", ...).
std::string instruction_set();

// Every instruction set this build compiled that the processor supports, best first.
std::vector<std::int64_t> available_targets();
// The name of one of them.
std::string target_name(std::int64_t target);
// Restricts the dispatch to the given targets (a bit mask of available_targets()
// values); 0 returns to the best one. For tests of SIMD-width independence.
void restrict_targets(std::int64_t targets);

}  // namespace tarvosk::engine::cpu
