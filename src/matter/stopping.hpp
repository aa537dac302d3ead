// Electronic stopping of protons: the Bethe formula with shell and density-effect
// corrections above 0.3 MeV, a velocity-proportional low-energy part joined to it
// below, or a measured table. Energies in MeV, mass stopping powers in MeV cm²/g.
//
// Left out, as small at the energies of radiography: nuclear (elastic) stopping, below
// 0.1 % of the electronic stopping above 1 MeV (ICRU Report 49); the Barkas (z³) and
// Bloch (z⁴) terms, of opposite signs and a few per cent at most near 1 MeV in heavy
// metals (without them the stopping meets the ICRU 49 tables to 3 % from 0.3 MeV up);
// and the tabulated density-effect parameters of the
// individual materials, for which the general Sternheimer–Peierls parameters stand
// (δ/2 changes the stopping number by under 0.1 % below 100 MeV, 0.5 % at 1 GeV).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "matter/local_plasma.hpp"
#include "matter/material.hpp"

namespace tarvosk::matter {

// Below this kinetic energy the Bethe formula is blended into the low-energy
// stopping; at and above it the Bethe formula holds alone, MeV.
inline constexpr double kLowEnergyJoinMeV = 0.3;

// Sternheimer's density-effect parameters (Sternheimer, Berger & Seltzer, At. Data
// Nucl. Data Tables 30, 261 (1984), eq. 7): δ(X) of X = log₁₀(βγ).
struct DensityEffect {
    double c_bar = 0.0;  // −C = 2 ln(I/ħω_p) + 1
    double x0 = 0.0;
    double x1 = 0.0;
    double a = 0.0;
    double m = 3.0;
    double delta0 = 0.0;  // conductors below x0; 0 in the general formula
};

// The general parameters of Sternheimer & Peierls (Phys. Rev. B 3, 3681 (1971)) for a
// solid or liquid of mean excitation energy I and plasma energy ħω_p = 28.816 √(ρ⟨Z/A⟩) eV:
// X₁ = 2 (I < 100 eV) or 3; X₀ = 0.2 below −C = 3.681 (I < 100 eV) or 5.215, else
// 0.326 (−C) − 1.0 (I < 100 eV) or − 1.5; m = 3; a = (−C − 4.606 X₀)/(X₁ − X₀)^m.
DensityEffect sternheimer_peierls(double mean_excitation_ev, double plasma_energy_ev);

// δ = 4.6052 X − C̄ + a (X₁ − X)^m for X₀ ≤ X < X₁, 4.6052 X − C̄ above X₁, δ₀ 10^(2(X − X₀))
// below X₀ (Sternheimer et al. 1984, eq. 7). Dimensionless.
double density_correction(const DensityEffect& d, double beta_gamma);

// The largest energy a proton of Lorentz factor γ hands to a free electron,
// T_max = 2mₑc² β²γ² / (1 + 2γ mₑ/M + (mₑ/M)²), MeV (PDG eq. 34.4).
double max_energy_transfer_mev(double gamma);

// The Lindhard–Scharff velocity-proportional electronic stopping of a proton,
// S = Σᵢ wᵢ (N_A/Aᵢ) 8π e² a₀ Zᵢ (1 + Zᵢ^(2/3))^(−3/2) v/v₀, MeV cm²/g (Lindhard & Scharff,
// Phys. Rev. 124, 128 (1961), with ξ_e = Z₁^(1/6) = 1 for the proton; v₀ = αc).
double lindhard_scharff_stopping(std::span<const Constituent> constituents, double beta);

// The stopping power of one material: the Bethe model of its composition, or the
// interpolated table it was given.
class StoppingPower {
public:
    explicit StoppingPower(const Material& material);
    ~StoppingPower();
    StoppingPower(StoppingPower&&) noexcept;
    StoppingPower& operator=(StoppingPower&&) noexcept;

    // Electronic mass stopping power at kinetic energy `energy_mev` > 0, MeV cm²/g.
    double operator()(double energy_mev) const;

    // The Bethe formula alone (with shell and density corrections), before the
    // low-energy join; 0 for a table material. MeV cm²/g.
    double bethe(double energy_mev) const;

private:
    struct Model;
    std::unique_ptr<Model> model_;
};

}  // namespace tarvosk::matter
