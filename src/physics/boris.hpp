// Relativistic Boris push (J. P. Boris, Proc. 4th Conf. Num. Sim. Plasmas, 1970;
// C. K. Birdsall & A. B. Langdon, "Plasma Physics via Computer Simulation", §15-4).
#pragma once

#include "physics/constants.hpp"
#include "physics/vec.hpp"

namespace tarvosk::physics {

// Lorentz factor of a proper velocity u = γ·v (m/s): γ = √(1 + u·u/c²).
inline float lorentz_factor(Vec3 u) { return std::sqrt(1.0f + dot(u, u) * kInvSpeedOfLightSquaredF32); }

// Kinetic energy per unit rest mass, J/kg: (γ − 1)·c².
inline float kinetic_energy_per_mass(Vec3 u) {
    return (lorentz_factor(u) - 1.0f) * kSpeedOfLightF32 * kSpeedOfLightF32;
}

// One step of du/dt = (q/m)(E + u × B/γ), dx/dt = u/γ over dt (s), with u = γ·v in
// m/s, B in tesla, E in V/m, q/m in C/kg. With h = q/m·dt/2:
//   u⁻ = u + h·E                  (half electric kick)
//   γ⁻ = √(1 + u⁻·u⁻/c²)
//   t  = (h/γ⁻)·B,  s = 2t/(1 + t·t)
//   u′ = u⁻ + u⁻ × t,  u⁺ = u⁻ + u′ × s   (rotation, |u⁺| = |u⁻|)
//   u  = u⁺ + h·E                 (second half kick)
//   x  = x + (u/γ)·dt,  γ = √(1 + u·u/c²)
inline void boris_push(Vec3& pos, Vec3& vel, Vec3 b, Vec3 e, float q_over_m, float dt) {
    float h = 0.5f * q_over_m * dt;
    Vec3 u_minus = vel + h * e;
    float gamma_minus = lorentz_factor(u_minus);
    Vec3 t = (h / gamma_minus) * b;
    Vec3 s = 2.0f * t / (1.0f + dot(t, t));
    Vec3 u_prime = u_minus + cross(u_minus, t);
    Vec3 u_plus = u_minus + cross(u_prime, s);
    vel = u_plus + h * e;
    float gamma = lorentz_factor(vel);
    pos = pos + (vel / gamma) * dt;
}

}  // namespace tarvosk::physics
