// The per-proton stack evaluation over flat single-precision tables: a proton
// reaching the detector with kinetic energy E and direction cosine cos θ to the
// normal crosses the slabs of the stack front to back; each slab of areal density t
// takes the energy down by range subtraction,
//
//     E_out = E(R(E_in) − t / cos θ)      (0 when R(E_in) ≤ t / cos θ: the proton stops),
//
// on its material's tables, so a proton costs two table look-ups per slab and no
// integration. Optional Bohr straggling adds a Gaussian of variance σ² (Bohr, Mat.
// Fys. Medd. Dan. Vid. Selsk. 18, no. 8 (1948); PDG "Passage of particles through
// matter", §34.2.9, with the relativistic factor of Uehling/Livingston–Bethe):
//
//     σ² = 4π N_A rₑ² (mₑc²)² ⟨Z/A⟩ t/cos θ · (1 − β²/2)/(1 − β²),   MeV²,
//
// to each slab's exit energy, β at the slab's mean energy; a draw below zero stops
// the proton in the slab. Written as plain loops over plain records so the shader can
// carry the same code.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "matter/range_table.hpp"

namespace tarvosk::matter {

// 4π N_A rₑ² (mₑc²)² = K mₑc², MeV² cm²/g.
inline constexpr float kBohrVarianceMeV2Cm2PerG = 0.30707500f * 0.51099895f;
// Proton rest energy, MeV, in single precision (physics::kProtonRestMeV).
inline constexpr float kProtonRestMeVF32 = 938.272046f;

inline constexpr std::uint32_t kSlabActive = 1u;  // part of a recording layer's active part
inline constexpr std::uint32_t kSlabCr39 = 2u;    // front slab of a CR-39 piece: counts at entry

struct KernelSlab {
    float areal_g_cm2;    // ρ × thickness
    std::uint32_t table;  // index into the stack's flat tables
    std::int32_t record;  // recording layer this slab scores into, −1 for none
    std::uint32_t flags;  // kSlabActive, kSlabCr39
    float window_lo_mev;  // CR-39 window at the piece (kSlabCr39 only)
    float window_hi_mev;
    float straggling_z_over_a;  // ⟨Z/A⟩ of the material, mol/g
    float pad;
};

struct StackView {
    std::span<const KernelSlab> slabs;
    std::span<const FlatRangeTable> tables;
    const float* data;      // the tables' values
    std::uint32_t records;  // number of recording layers
};

// ln-linear interpolation of a uniform table block, the end slopes continued.
inline float kernel_lerp(const float* y, std::uint32_t n, float u) {
    float i = std::floor(u);
    i = i < 0.0f ? 0.0f : (i > float(n - 2) ? float(n - 2) : i);
    const std::uint32_t k = static_cast<std::uint32_t>(i);
    return y[k] + (u - i) * (y[k + 1] - y[k]);
}

// ln of the CSDA range (R in g/cm²) at ln E (E in MeV): R ∝ √E below the grid.
inline float kernel_log_range(const StackView& v, const FlatRangeTable& t, float log_e) {
    const float* y = v.data + t.range_offset;
    const float u = (log_e - t.log_e0) * t.inv_log_e_step;
    if (u < 0.0f) return y[0] + 0.5f * (log_e - t.log_e0);
    return kernel_lerp(y, t.energy_points, u);
}

// ln of the energy (MeV) of residual range ln R: E ∝ R² below the grid.
inline float kernel_log_energy(const StackView& v, const FlatRangeTable& t, float log_r) {
    const float* y = v.data + t.energy_offset;
    const float u = (log_r - t.log_r0) * t.inv_log_r_step;
    if (u < 0.0f) return y[0] + 2.0f * (log_r - t.log_r0);
    return kernel_lerp(y, t.range_points, u);
}

// Bohr variance of the energy loss over areal path `path_g_cm2` at mean energy e, MeV².
inline float bohr_variance(float z_over_a, float path_g_cm2, float e_mean) {
    const float gamma = e_mean / kProtonRestMeVF32 + 1.0f;
    const float b2 = 1.0f - 1.0f / (gamma * gamma);
    return kBohrVarianceMeV2Cm2PerG * z_over_a * path_g_cm2 * (1.0f - 0.5f * b2) * gamma * gamma;
}

// Carries one proton through the stack. For every slab s writes the energy at its
// front face (entry[s]) and the energy it deposits (deposit[s]), MeV; `normals`
// (one standard normal per slab) switches straggling on, nullptr off. Returns the
// energy leaving the back of the stack. Energy is conserved exactly as written:
// e_in = Σ deposit + exit, each deposit being entry − exit of its slab.
inline float transport_through_stack(const StackView& v, float e_in, float cos_theta, const float* normals,
                                     float* entry, float* deposit) {
    const float path_factor = 1.0f / (cos_theta > 1e-6f ? cos_theta : 1e-6f);
    float e = e_in > 0.0f ? e_in : 0.0f;
    // ln E travels with E from slab to slab: three transcendental calls a slab.
    float log_e = e > 0.0f ? std::log(e) : 0.0f;
    for (std::size_t s = 0; s < v.slabs.size(); ++s) {
        const KernelSlab& slab = v.slabs[s];
        entry[s] = e;
        float out = 0.0f, log_out = 0.0f;
        if (e > 0.0f) {
            const FlatRangeTable& t = v.tables[slab.table];
            const float path = slab.areal_g_cm2 * path_factor;
            const float left = std::exp(kernel_log_range(v, t, log_e)) - path;
            if (left > 0.0f) {
                log_out = kernel_log_energy(v, t, std::log(left));
                out = std::exp(log_out);
                if (!(out < e)) {
                    out = e;
                    log_out = log_e;
                }
                if (normals != nullptr) {
                    const float sigma =
                        std::sqrt(bohr_variance(slab.straggling_z_over_a, path, 0.5f * (e + out)));
                    out += sigma * normals[s];
                    out = out < 0.0f ? 0.0f : (out > e ? e : out);
                    log_out = out > 0.0f ? std::log(out) : 0.0f;
                }
            }
        }
        deposit[s] = e - out;
        e = out;
        log_e = log_out;
    }
    return e;
}

// Adds one proton's result to its recording layers: the energy its active slabs
// received (record_energy, MeV) and, for CR-39 pieces, one count when the energy at
// the piece lies in the window (record_counts). Both arrays have v.records entries.
inline void score_records(const StackView& v, const float* entry, const float* deposit, float* record_energy,
                          std::uint32_t* record_counts) {
    for (std::size_t s = 0; s < v.slabs.size(); ++s) {
        const KernelSlab& slab = v.slabs[s];
        if (slab.record < 0) continue;
        const std::uint32_t r = static_cast<std::uint32_t>(slab.record);
        if (slab.flags & kSlabActive) record_energy[r] += deposit[s];
        if ((slab.flags & kSlabCr39) && entry[s] >= slab.window_lo_mev && entry[s] <= slab.window_hi_mev) {
            record_counts[r] += 1u;
        }
    }
}

}  // namespace tarvosk::matter
