// Relativistic Boris push (J. P. Boris, Proc. 4th Conf. Num. Sim. Plasmas, 1970;
// C. K. Birdsall & A. B. Langdon, "Plasma Physics via Computer Simulation", §15-4),
// with compensated accumulation of the proper velocity and the position.
#pragma once

#include "physics/compensated.hpp"
#include "physics/constants.hpp"
#include "physics/vec.hpp"

namespace tarvosk::physics {

// Lorentz factor of a proper velocity u = γ·v (m/s): γ = √(1 + u·u/c²).
inline float lorentz_factor(Vec3 u) { return std::sqrt(1.0f + dot(u, u) * kInvSpeedOfLightSquaredF32); }

// Kinetic energy per unit rest mass, J/kg: (γ − 1)·c², in the stable form
// (γ − 1)·c² = (u·u)/(γ + 1), which keeps the digits that γ − 1 ≈ 0.016 would
// lose when taken from a float γ.
inline float kinetic_energy_per_mass(Vec3 u) { return dot(u, u) / (lorentz_factor(u) + 1.0f); }

// One step of du/dt = (q/m)(E + u × B/γ), dx/dt = u/γ over dt (s), with u = γ·v in
// m/s, B in tesla, E in V/m, q/m in C/kg. With h = q/m·dt/2 and u the current value:
//   u⁻ = u + h·E                  (half electric kick)
//   γ⁻ = √(1 + u⁻·u⁻/c²)
//   t  = (h/γ⁻)·B,  s = 2t/(1 + t·t)
//   u′ = u⁻ + u⁻ × t,  u⁺ = u⁻ + u′ × s   (rotation, |u⁺| = |u⁻|)
//   u  = u⁺ + h·E                 (second half kick)
//   x  = x + (u/γ)·dt,  γ = √(1 + u·u/c²)
// The change of u, Δu = 2h·E + u′ × s, and of x, (u/γ)·dt, are each added to their
// compensated sums, so neither a weak kick nor a short step is rounded away.
inline void boris_push(CompensatedVec3& pos, CompensatedVec3& vel, Vec3 b, Vec3 e, float q_over_m, float dt) {
    const float h = 0.5f * q_over_m * dt;
    const Vec3 he = h * e;
    const Vec3 u = vel.value();
    const Vec3 u_minus = u + he;
    const float gamma_minus = lorentz_factor(u_minus);
    const Vec3 t = (h / gamma_minus) * b;
    const Vec3 s = 2.0f * t / (1.0f + dot(t, t));
    const Vec3 u_prime = u_minus + cross(u_minus, t);
    vel.add((he + he) + cross(u_prime, s));
    const Vec3 u_new = vel.value();
    const float gamma = lorentz_factor(u_new);
    pos.add((u_new / gamma) * dt);
}

}  // namespace tarvosk::physics
