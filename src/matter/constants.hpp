// Constants of charged-particle stopping (the proton's own mass and the joule per
// MeV are physics::kProtonRestMeV and physics::kJoulesPerMeV). Values from the Particle Data Group,
// "Passage of particles through matter" (R. L. Workman et al., Prog. Theor. Exp.
// Phys. 2022, 083C01, table 34.1) unless stated; CODATA 2018 for mₑc² and N_A.
#pragma once

namespace tarvosk::matter {

// K = 4π N_A rₑ² mₑc², MeV cm² mol⁻¹ (PDG table 34.1).
inline constexpr double kBetheK = 0.307075;
// Electron rest energy mₑc², MeV (CODATA 2018).
inline constexpr double kElectronRestMeV = 0.51099895;
// Avogadro's number, mol⁻¹ (CODATA 2018, exact).
inline constexpr double kAvogadro = 6.02214076e23;
// Fine-structure constant inverse 1/α (CODATA 2018): v₀ = αc is Bohr's velocity.
inline constexpr double kInverseFineStructure = 137.035999084;
// Bohr radius a₀, cm (CODATA 2018).
inline constexpr double kBohrRadiusCm = 0.529177210903e-8;
// e²/(4πε₀), eV cm (CODATA 2018: 1.439964548 eV nm).
inline constexpr double kCoulombEvCm = 1.439964548e-7;
// Plasma energy ħω_p = kPlasmaEnergyEvCm32 · √(n_e), n_e in electrons/cm³: ħ√(4π n e²/mₑ)
// (PDG table 34.1 gives 28.816 eV for ρ⟨Z/A⟩ = 1 g/cm³, i.e. n_e = N_A/cm³).
inline constexpr double kPlasmaEnergyEvCm32 = 3.71328e-11;
// ħ²/(2mₑ), eV cm² (CODATA 2018: 3.80998 eV Å²): the free-electron kinetic energy of
// wave number k is (ħ²/2mₑ)k².
inline constexpr double kHbar2Over2MeEvCm2 = 3.80998212e-16;

}  // namespace tarvosk::matter
