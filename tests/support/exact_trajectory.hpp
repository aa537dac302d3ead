// An independent reference for the push: the same equations of motion
// integrated in double precision with the classical fourth-order Runge–Kutta
// method at a small fixed step, from an analytic field, with the field box's
// faces found exactly (the step that would cross a face is shortened by
// bisection until it ends on the face) and straight lines outside the box:
//   du/dt = (q/m)(E + u × B/γ),  dx/dt = u/γ,  γ = √(1 + u·u/c²).
// Used to measure the push's error at the detector and its order in dt.
#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "physics/constants.hpp"

namespace exact {

using D3 = std::array<double, 3>;

inline D3 add(D3 a, D3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline D3 scale(double s, D3 a) { return {s * a[0], s * a[1], s * a[2]}; }
inline double dot(D3 a, D3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline D3 cross(D3 a, D3 b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

struct Problem {
    std::function<D3(D3)> b;  // T, inside the box
    std::function<D3(D3)> e;  // V/m, inside the box
    D3 box_min, box_max;      // m
    D3 plane_point, plane_normal;
    double q_over_m = tarvosk::physics::kProtonChargeToMassCPerKg;
    double dt = 1e-14;  // s
};

struct State {
    D3 x, u;
};

inline bool inside(const Problem& p, D3 x) {
    for (int a = 0; a < 3; ++a)
        if (x[a] < p.box_min[a] || x[a] > p.box_max[a]) return false;
    return true;
}

// One RK4 step of length h inside the field.
inline State rk4(const Problem& p, State s, double h) {
    const double inv_c2 = 1.0 / (tarvosk::physics::kSpeedOfLightMPerS * tarvosk::physics::kSpeedOfLightMPerS);
    auto deriv = [&](const State& y) {
        const double gamma = std::sqrt(1.0 + dot(y.u, y.u) * inv_c2);
        const D3 b = p.b(y.x), e = p.e(y.x);
        return State{scale(1.0 / gamma, y.u), scale(p.q_over_m, add(e, scale(1.0 / gamma, cross(y.u, b))))};
    };
    auto along = [](const State& y, const State& k, double t) {
        return State{add(y.x, scale(t, k.x)), add(y.u, scale(t, k.u))};
    };
    const State k1 = deriv(s);
    const State k2 = deriv(along(s, k1, h / 2));
    const State k3 = deriv(along(s, k2, h / 2));
    const State k4 = deriv(along(s, k3, h));
    auto sum = [](D3 a, D3 b, D3 c, D3 d) { return add(add(a, scale(2, b)), add(scale(2, c), d)); };
    return {add(s.x, scale(h / 6, sum(k1.x, k2.x, k3.x, k4.x))),
            add(s.u, scale(h / 6, sum(k1.u, k2.u, k3.u, k4.u)))};
}

// Where the straight line x + s·u first enters the box (s ≥ 0), if it does.
inline std::optional<double> box_entry(const Problem& p, D3 x, D3 u) {
    double near = 0.0, far = INFINITY;
    for (int a = 0; a < 3; ++a) {
        if (u[a] == 0.0) {
            if (x[a] < p.box_min[a] || x[a] > p.box_max[a]) return std::nullopt;
            continue;
        }
        const double s1 = (p.box_min[a] - x[a]) / u[a], s2 = (p.box_max[a] - x[a]) / u[a];
        near = std::max(near, std::min(s1, s2));
        far = std::min(far, std::max(s1, s2));
    }
    if (near > far) return std::nullopt;
    return near;
}

inline double plane_distance(const Problem& p, D3 x) {
    return dot(add(x, scale(-1, p.plane_point)), p.plane_normal);
}

// The proton's crossing of the detector plane, or none when it never crosses it
// (within max_time of flight in the field).
inline std::optional<D3> hit(const Problem& p, State s, double max_time = 1e-8) {
    auto straight_to_plane = [&](const State& y) -> std::optional<D3> {
        const double d0 = plane_distance(p, y.x), rate = dot(y.u, p.plane_normal);
        if (!((d0 < 0 && rate > 0) || (d0 >= 0 && rate < 0))) return std::nullopt;
        return add(y.x, scale(-d0 / rate, y.u));
    };
    if (!inside(p, s.x)) {
        const auto entry = box_entry(p, s.x, s.u);
        const auto direct = straight_to_plane(s);
        if (!entry) return direct;
        const D3 at = add(s.x, scale(*entry, s.u));
        if (direct && plane_distance(p, at) * plane_distance(p, s.x) <= 0) return direct;
        s.x = at;
    }
    for (double t = 0; t < max_time; t += p.dt) {
        State next = rk4(p, s, p.dt);
        if (plane_distance(p, next.x) * plane_distance(p, s.x) < 0) {
            // The plane inside the field: shorten the step onto it.
            double lo = 0, hi = p.dt;
            for (int i = 0; i < 60; ++i) {
                const double mid = 0.5 * (lo + hi);
                const State m = rk4(p, s, mid);
                (plane_distance(p, m.x) * plane_distance(p, s.x) < 0 ? hi : lo) = mid;
            }
            return rk4(p, s, hi).x;
        }
        if (!inside(p, next.x)) {
            double lo = 0, hi = p.dt;
            for (int i = 0; i < 60; ++i) {
                const double mid = 0.5 * (lo + hi);
                (inside(p, rk4(p, s, mid).x) ? lo : hi) = mid;
            }
            const State out = rk4(p, s, hi);
            return straight_to_plane(out);
        }
        s = next;
    }
    return std::nullopt;
}

// The order p of errors e ≈ C·dtᵖ: the least-squares slope of log e over log dt.
inline double fitted_order(const std::vector<double>& dts, const std::vector<double>& errors) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double n = double(dts.size());
    for (std::size_t i = 0; i < dts.size(); ++i) {
        const double lx = std::log(dts[i]), ly = std::log(errors[i]);
        sx += lx, sy += ly, sxx += lx * lx, sxy += lx * ly;
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

}  // namespace exact
