// The vectorised particle push: physics::push_particle for a range of protons
// held as structure-of-arrays, one proton per SIMD lane, in the same 32-bit float
// arithmetic (no fused multiply-add), so every lane ends exactly where the scalar
// reference does. The instruction set is chosen at run time (Google Highway's
// dynamic dispatch) among the ones this build compiled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "physics/layouts.hpp"
#include "physics/push.hpp"

namespace tarvosk::engine::cpu {

// Proton counts of a range handed to the kernel are multiples of this (the
// widest vector of 32-bit lanes any target has, with room to spare); the arrays
// are padded with inactive protons to a multiple of it.
inline constexpr std::size_t kLaneMultiple = 64;

// The protons' state, one array per component, each padded to kLaneMultiple.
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
};

// The field grids as the kernel reads them: interleaved (x, y, z) samples of grid
// point (i, j, k) at 3·(i + nx·(j + ny·k)). `e` is null for a run without an
// electric field (E = 0 everywhere).
struct KernelField {
    const float* b = nullptr;
    const float* e = nullptr;
    std::uint32_t nx = 0;
    std::uint32_t ny = 0;
    std::uint32_t nz = 0;
    physics::PushFields scalar;  // the same grids for the reference's scalar step
};

// Advances protons [begin, end) (multiples of kLaneMultiple) by one dispatch:
// up to params.steps_per_dispatch steps each, with the step, compensated
// accumulation, straight-flight, plane-crossing, domain, non-finite and
// step-budget rules of physics::push_particle. The Boris steps inside the field
// box run in SIMD lanes; the rare steps that cross the box face or fly straight
// outside it run physics::push_step for their lane. Hits are recorded with
// physics::record_hit into `tally`; exits are added to tally.exit_count.
void push_range(const ProtonArrays& protons, std::size_t begin, std::size_t end,
                const physics::SimParams& params, const KernelField& field, physics::DetectorTally& tally);

// The instruction set push_range runs on ("AVX3", "AVX2", "SSE4", "EMU128", ...).
std::string instruction_set();

// Every instruction set this build compiled that the processor supports, best first.
std::vector<std::int64_t> available_targets();
// The name of one of them.
std::string target_name(std::int64_t target);
// Restricts the dispatch to the given targets (a bit mask of available_targets()
// values); 0 returns to the best one. For tests of SIMD-width independence.
void restrict_targets(std::int64_t targets);

}  // namespace tarvosk::engine::cpu
