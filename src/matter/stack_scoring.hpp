// Stack images scored as the protons reach the detector plane: each proton is
// carried through the stack (transport_through_stack) at the moment it crosses the
// plane, and the energy its recording layers receive (or, for a CR-39 piece, one
// track) is added to that layer's image at the proton's pixel.
//
// The images are 64-bit fixed-point sums: energy in quanta of 2⁻²⁰ MeV (0.95 eV),
// tracks as plain counts. Integer sums do not depend on the order the protons are
// added in, so an image is the same for any number of threads or any GPU schedule,
// and the GPU adds them with 32-bit atomics (low word, carry into the high word).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "matter/stack_kernel.hpp"
#include "matter/straggling.hpp"

namespace tarvosk::matter {

// Energy quanta per MeV of the stack images (a quantum is 2⁻²⁰ MeV).
inline constexpr float kStackQuantaPerMeV = 1048576.0f;
inline constexpr double kStackMeVPerQuantum = 1.0 / 1048576.0;
// Slabs a stack may have: the engines keep one proton's slab energies in fixed arrays.
inline constexpr std::size_t kMaxStackSlabs = 64;

// What an engine needs to score stack images: the kernel's view of the stack and,
// when straggling is on, the key of the straggling draws (the run's seed).
struct StackScoring {
    StackView view;
    bool straggling = false;
    std::array<std::uint32_t, 8> key{};
};

// A deposit in quanta, rounded to nearest (a deposit is at most the proton's
// energy; anything beyond 4096 MeV is clamped, far above any proton the stack stops).
inline std::uint64_t energy_quanta(float mev) {
    const float q = mev * kStackQuantaPerMeV + 0.5f;
    if (!(q > 0.0f)) return 0;
    return q >= 4294967295.0f ? 4294967295u : static_cast<std::uint64_t>(q);
}

// The cosine of the angle between a direction and the detector normal (both any
// length, non-zero): |d·n| / (|d| |n|); a degenerate direction counts as normal.
inline float incidence_cosine(float dx, float dy, float dz, float nx, float ny, float nz) {
    const float dn = std::sqrt((dx * dx + dy * dy + dz * dz) * (nx * nx + ny * ny + nz * nz));
    const float c = dn > 0.0f ? std::fabs(dx * nx + dy * ny + dz * nz) / dn : 1.0f;
    return std::isfinite(c) ? (c > 1.0f ? 1.0f : c) : 1.0f;
}

// Scores one proton of kinetic energy `kinetic_mev` crossing the plane at cosine
// `cos_theta` into pixel `pixel`: record r's image is images[r·pixels + pixel].
inline void score_stack_hit(const StackScoring& s, std::uint32_t particle, float kinetic_mev, float cos_theta,
                            std::size_t pixel, std::size_t pixels, std::uint64_t* images) {
    float entry[kMaxStackSlabs], deposit[kMaxStackSlabs], normals[kMaxStackSlabs];
    float record_energy[kMaxStackSlabs] = {};
    std::uint32_t record_counts[kMaxStackSlabs] = {};
    const std::size_t slabs = s.view.slabs.size();
    if (s.straggling) straggling_normals(s.key, particle, std::span<float>(normals, slabs));
    transport_through_stack(s.view, kinetic_mev, cos_theta, s.straggling ? normals : nullptr, entry, deposit);
    score_records(s.view, entry, deposit, record_energy, record_counts);
    for (std::uint32_t r = 0; r < s.view.records; ++r) {
        images[r * pixels + pixel] += energy_quanta(record_energy[r]) + record_counts[r];
    }
}

}  // namespace tarvosk::matter
