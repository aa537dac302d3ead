// The Boris kernels, lane-generic (no include guard: see physics/lane.hpp).

// Lorentz factor of a proper velocity u = γ·v (m/s): γ = √(1 + u·u/c²).
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE F lorentz_factor(Vec3T<F> u) {
    return lane_sqrt(F(1.0f) + dot(u, u) * F(kInvSpeedOfLightSquaredF32));
}

// The fields at a proton's position: B in tesla, E in V/m.
template <class F>
TARVOSK_LANE_REQUIRES(F)
struct FieldAt {
    Vec3T<F> b;
    Vec3T<F> e;
};

// The magnetic rotation of u⁻ through the angle of B over the step, returned as
// u⁺ − u⁻ (|u⁺| = |u⁻|):
//   t = (h/γ⁻)·B,  s = t·(2/(1 + t·t)),  u′ = u⁻ + u⁻ × t,  u⁺ − u⁻ = u′ × s.
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE Vec3T<F> boris_rotation(Vec3T<F> u_minus, Vec3T<F> b, F h_over_gamma) {
    const Vec3T<F> t = h_over_gamma * b;
    const Vec3T<F> s = t * (F(2.0f) / (F(1.0f) + dot(t, t)));
    return cross(u_minus + cross(u_minus, t), s);
}

// The change of u over one half kick, given u⁻ = u + h·E, h·E and 1/γ⁻:
// Δu = 2h·E + (u⁺ − u⁻). Without an electric field, u⁻ = u and Δu = u⁺ − u⁻.
template <bool kElectric, class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE Vec3T<F> half_kick_change(Vec3T<F> u_minus, Vec3T<F> he, Vec3T<F> b, F h,
                                              F inv_gamma_minus) {
    const Vec3T<F> rotation = boris_rotation(u_minus, b, h * inv_gamma_minus);
    if constexpr (kElectric) {
        return (he + he) + rotation;
    } else {
        return rotation;
    }
}

// A half kick: the Boris velocity update of du/dt = (q/m)(E + u × B/γ) over half
// a step τ/2, with h = (q/m)·τ/4 (C/kg·s), u in m/s, B in T, E in V/m:
//   u⁻ = u + h·E,  γ⁻ = √(1 + u⁻·u⁻/c²),  u += 2h·E + rotation(u⁻, B, h/γ⁻).
template <bool kElectric, class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE void half_kick(CompensatedVec3T<F>& vel, const FieldAt<F>& f, F h) {
    const Vec3T<F> u = vel.value();
    if constexpr (kElectric) {
        const Vec3T<F> he = h * f.e;
        const Vec3T<F> u_minus = u + he;
        vel.add(half_kick_change<true>(u_minus, he, f.b, h, F(1.0f) / lorentz_factor(u_minus)));
    } else {
        vel.add(half_kick_change<false>(u, Vec3T<F>{}, f.b, h, F(1.0f) / lorentz_factor(u)));
    }
}

// The drift x += (u/γ)·τ, written x += u·(τ·(1/γ)): one reciprocal, which the
// closing half kick of a magnetic-only step reuses (there u⁻ = u). Returns 1/γ.
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE F drift(CompensatedVec3T<F>& pos, Vec3T<F> u, F tau) {
    const F inv_gamma = F(1.0f) / lorentz_factor(u);
    pos.add(u * (tau * inv_gamma));
    return inv_gamma;
}

// One synchronised step over dt, h = (q/m)·dt/4, from (x, u) with `field` = F(x):
//   u ← kick(u, F(x), h);  x ← x + (u/γ)·dt;  field ← F(x);  u ← kick(u, F(x), h).
// The field at the end of the step is the field at the start of the next: one
// sample per step. `sample(x)` returns F(x) (zero outside the field box).
template <bool kElectric, class F, class Sampler>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE void boris_kdk(CompensatedVec3T<F>& pos, CompensatedVec3T<F>& vel, FieldAt<F>& field, F h,
                                   F dt, const Sampler& sample) {
    half_kick<kElectric>(vel, field, h);
    const Vec3T<F> u_half = vel.value();
    const F inv_gamma_half = drift(pos, u_half, dt);
    field = sample(pos.value());
    if constexpr (kElectric) {
        half_kick<true>(vel, field, h);
    } else {
        vel.add(half_kick_change<false>(u_half, Vec3T<F>{}, field.b, h, inv_gamma_half));
    }
}
