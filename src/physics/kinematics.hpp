// Proton kinematics on the host, in double precision: kinetic energy ↔ Lorentz
// factor ↔ proper speed u = γ·v and speed v. The one conversion every source,
// configuration and export uses.
#pragma once

#include <cmath>

#include "physics/constants.hpp"

namespace tarvosk::physics {

// γ = 1 + E/(m_p c²), E the kinetic energy in MeV.
inline double lorentz_factor_from_energy(double energy_mev) { return energy_mev / kProtonRestMeV + 1.0; }

// Proper speed u = γ·v = c·√(γ² − 1), m/s.
inline double proper_speed_from_energy(double energy_mev) {
    const double gamma = lorentz_factor_from_energy(energy_mev);
    return kSpeedOfLightMPerS * std::sqrt(gamma * gamma - 1.0);
}

// Kinetic energy E = (γ − 1)·m_p c² in MeV from the proper speed u = γ·v (m/s),
// γ = √(1 + (u/c)²); written as (u/c)²/(γ + 1) so slow protons keep their digits.
inline double energy_from_proper_speed(double u) {
    const double b2 = (u / kSpeedOfLightMPerS) * (u / kSpeedOfLightMPerS);
    return kProtonRestMeV * b2 / (std::sqrt(1.0 + b2) + 1.0);
}

// Speed v = c·√(1 − 1/γ²), m/s.
inline double speed_from_energy(double energy_mev) {
    const double gamma = lorentz_factor_from_energy(energy_mev);
    return kSpeedOfLightMPerS * std::sqrt(1.0 - 1.0 / (gamma * gamma));
}

// Magnetic rigidity Bρ = p/e in T·m: pc = √(E(E + 2m_p c²)) in MeV, and
// p/e = pc·10⁶/c (14.7 MeV: 0.556 T·m).
inline double magnetic_rigidity_from_energy(double energy_mev) {
    return std::sqrt(energy_mev * (energy_mev + 2.0 * kProtonRestMeV)) * 1e6 / kSpeedOfLightMPerS;
}

// Kinetic energy in MeV from the kinetic energy per unit mass (γ − 1)·c² in J/kg
// that the push records: E = e·m_p / (J per MeV).
inline double energy_per_mass_to_mev(double joules_per_kg) {
    return joules_per_kg * kProtonMassKg / kJoulesPerMeV;
}

}  // namespace tarvosk::physics
