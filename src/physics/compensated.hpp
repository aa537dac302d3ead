// Compensated summation for quantities accumulated over many steps in 32-bit
// floats (W. Kahan, Comm. ACM 8 (1965) 40). A value is carried as a float sum s
// and a float compensation c holding what the rounding of s has lost so far;
// s + c is the value to about twice float precision.
//
// Why: a proton's proper velocity u ≈ 5.3e7 m/s has a float spacing of 4 m/s,
// while one half kick h·E of a weak field is below 1 m/s, and a step's position
// change (µm) is comparable to the spacing of a position of centimetres. Plain
// float accumulation rounds each increment to the spacing; the compensation keeps it.
#pragma once

#include <cmath>

#include "physics/vec.hpp"

namespace tarvosk::physics {

// s + x with the part lost to rounding kept in c:
//   y = x + c;  t = s + y;  c = y − (t − s);  s = t.
// Exact bookkeeping when |s| ≥ |y| (Fast2Sum), which holds for the increments of
// a step against a proton's velocity or position; otherwise still an estimate.
inline void kahan_add(float& s, float& c, float x) {
    const float y = x + c;
    const float t = s + y;
    c = y - (t - s);
    s = t;
}

// A vector carried as sum + compensation, component by component.
struct CompensatedVec3 {
    Vec3 sum;
    Vec3 comp;

    // The best single-precision value, s + c.
    Vec3 value() const { return sum + comp; }
    void add(Vec3 x) {
        kahan_add(sum.x, comp.x, x.x);
        kahan_add(sum.y, comp.y, x.y);
        kahan_add(sum.z, comp.z, x.z);
    }
    // Replaces the value (the compensation starts again from zero).
    void set(Vec3 v) {
        sum = v;
        comp = {};
    }
};

}  // namespace tarvosk::physics
