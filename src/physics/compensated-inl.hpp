// Compensated sums, lane-generic (no include guard: see physics/lane.hpp).

// s + x with the part lost to rounding kept in c:
//   y = x + c;  t = s + y;  c = y − (t − s);  s = t.
// Exact bookkeeping when |s| ≥ |y| (Fast2Sum), which holds for the increments of
// a step against a proton's velocity or position; otherwise still an estimate.
template <class F>
TARVOSK_LANE_REQUIRES(F)
TARVOSK_LANE_INLINE void kahan_add(F& s, F& c, F x) {
    const F y = x + c;
    const F t = s + y;
    c = y - (t - s);
    s = t;
}

// A vector carried as sum + compensation, component by component.
template <class F>
TARVOSK_LANE_REQUIRES(F)
struct CompensatedVec3T {
    Vec3T<F> sum;
    Vec3T<F> comp;

    // The best single-precision value, s + c.
    TARVOSK_LANE_INLINE Vec3T<F> value() const { return sum + comp; }
    TARVOSK_LANE_INLINE void add(Vec3T<F> x) {
        kahan_add(sum.x, comp.x, x.x);
        kahan_add(sum.y, comp.y, x.y);
        kahan_add(sum.z, comp.z, x.z);
    }
    // Replaces the value (the compensation starts again from zero).
    TARVOSK_LANE_INLINE void set(Vec3T<F> v) {
        sum = v;
        comp = {};
    }
};
