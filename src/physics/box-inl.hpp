// The field box test, lane-generic (no include guard: see physics/lane.hpp).

// Outside the closed box [min, max] on some axis (a NaN coordinate counts as outside).
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE auto outside_box(Vec3T<F> p, Vec3 box_min, Vec3 box_max) {
    return !(p.x >= F(box_min.x) && p.y >= F(box_min.y) && p.z >= F(box_min.z) && p.x <= F(box_max.x) &&
             p.y <= F(box_max.y) && p.z <= F(box_max.z));
}
