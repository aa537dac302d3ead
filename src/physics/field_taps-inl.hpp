// Grid taps and the trilinear blend, lane-generic (no include guard: see
// physics/lane.hpp).

// Position p on an axis as the lower grid point of its cell and the weight of the
// upper one: u = clamp((p − min)·inv_spacing, 0, n − 1), i = min(⌊u⌋, n − 2),
// α = u − i. The cell index is an integral float (exact up to 2²⁴).
template <class F>
TARVOSK_LANE_REQUIRES(F)
struct AxisTap {
    F cell;
    F alpha;
};

template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE AxisTap<F> axis_tap(F p, const GridAxis& a) {
    const F u = lane_min(lane_max((p - F(a.min)) * F(a.inv_spacing), F(0.0f)), F(a.last));
    const F cell = lane_min(lane_floor(u), F(a.last_cell));
    return {cell, u - cell};
}

template <class F>
TARVOSK_LANE_REQUIRES(F)
struct GridTaps {
    AxisTap<F> x, y, z;
};

template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE GridTaps<F> grid_taps(const GridGeometry& g, Vec3T<F> p) {
    return {axis_tap(p.x, g.x), axis_tap(p.y, g.y), axis_tap(p.z, g.z)};
}

// lerp(a, b, α) = a·(1 − α) + b·α, for a vector of field components a, b and a
// weight of lane type S.
template <class V, class S>
TARVOSK_LANE_REQUIRES(S)
TARVOSK_LANE_INLINE V lerp(V a, V b, S alpha) {
    return a * (S(1.0f) - alpha) + b * alpha;
}

// The trilinear blend of the corner values c[i + 2j + 4k] (i, j, k ∈ {0, 1} the
// lower or upper point on x, y, z): four blends along x, two along y, one along z.
template <class V, class S>
TARVOSK_LANE_REQUIRES(S)
TARVOSK_LANE_INLINE V trilinear(const V (&c)[8], S ax, S ay, S az) {
    const V y0 = lerp(lerp(c[0], c[1], ax), lerp(c[2], c[3], ax), ay);
    const V y1 = lerp(lerp(c[4], c[5], ax), lerp(c[6], c[7], ax), ay);
    return lerp(y0, y1, az);
}
