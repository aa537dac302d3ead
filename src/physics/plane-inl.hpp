// Detector-plane distances, lane-generic (no include guard: see physics/lane.hpp).

// Signed distance of x from the plane through P with normal n, in units of |n|·m:
// d = (x − P)·n. n need not be unit length.
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE F plane_distance(Vec3T<F> x, Vec3 plane_point, Vec3 normal) {
    return dot(x - splat<F>(plane_point), splat<F>(normal));
}

// The step between points of distances d₀ and d₁ crosses the plane when the two
// lie on different sides, a point on the plane counting as the non-negative side.
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE auto crosses_plane(F d_old, F d_new) {
    const F zero(0.0f);
    return (d_old < zero) != (d_new < zero);
}
