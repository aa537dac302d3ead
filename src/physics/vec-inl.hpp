// Vector arithmetic on Vec3T<F>, lane-generic (no include guard: see physics/lane.hpp).

template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE constexpr Vec3T<F> operator+(Vec3T<F> a, Vec3T<F> b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE constexpr Vec3T<F> operator-(Vec3T<F> a, Vec3T<F> b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE constexpr Vec3T<F> operator*(Vec3T<F> a, LaneOf<F> s) {
    return {a.x * s, a.y * s, a.z * s};
}
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE constexpr Vec3T<F> operator*(LaneOf<F> s, Vec3T<F> a) {
    return {s * a.x, s * a.y, s * a.z};
}
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE constexpr Vec3T<F> operator/(Vec3T<F> a, LaneOf<F> s) {
    return {a.x / s, a.y / s, a.z / s};
}
// Component-wise, as GLSL's vec3 * vec3 and vec3 / vec3.
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE constexpr Vec3T<F> operator*(Vec3T<F> a, Vec3T<F> b) {
    return {a.x * b.x, a.y * b.y, a.z * b.z};
}
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE constexpr Vec3T<F> operator/(Vec3T<F> a, Vec3T<F> b) {
    return {a.x / b.x, a.y / b.y, a.z / b.z};
}

// a.x·b.x + a.y·b.y + a.z·b.z, summed left to right.
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE constexpr F dot(Vec3T<F> a, Vec3T<F> b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE constexpr Vec3T<F> cross(Vec3T<F> a, Vec3T<F> b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE F length(Vec3T<F> a) {
    return lane_sqrt(dot(a, a));
}
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE Vec3T<F> normalize(Vec3T<F> a) {
    return a / length(a);
}

// A host vector in every lane.
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE constexpr Vec3T<F> splat(Vec3 v) {
    return {F(v.x), F(v.y), F(v.z)};
}

// A position or proper velocity with a NaN or infinite component, found as a
// non-finite |x|² + |u|² (one sum instead of six tests; a NaN or an infinity in any
// component carries through): such a proton can no longer be followed and ends as
// an exit, never as a hit.
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE auto is_non_finite(Vec3T<F> pos, Vec3T<F> vel) {
    return !lane_is_finite(dot(pos, pos) + dot(vel, vel));
}
