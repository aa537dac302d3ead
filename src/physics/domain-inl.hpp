// The domain test, lane-generic (no include guard: see physics/lane.hpp).

// A proton has left the domain when, on some axis, it is beyond the box and still
// moving away from it (below the minimum with a negative velocity component, or
// above the maximum with a positive one). A proton that starts outside but flies
// towards the box is followed until it enters it.
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE auto outside_domain(Vec3T<F> pos, Vec3T<F> vel, const DomainBox& d) {
    const F zero(0.0f);
    auto leaving = [&](F p, F v, float lo, float hi) {
        return (p < F(lo) && v < zero) || (p > F(hi) && v > zero);
    };
    return leaving(pos.x, vel.x, d.lo.x, d.hi.x) || leaving(pos.y, vel.y, d.lo.y, d.hi.y) ||
           leaving(pos.z, vel.z, d.lo.z, d.hi.z);
}
