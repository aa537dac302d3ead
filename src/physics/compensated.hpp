// Compensated summation for quantities accumulated over many steps in 32-bit
// floats (A. Neumaier, ZAMM 54 (1974) 39; the Kahan–Babuška form). A value is
// carried as a float sum s and a float compensation c holding the rounding errors
// of the additions so far; s + c is the value to about twice float precision.
//
// Why: a proton's proper velocity u ≈ 5.3e7 m/s has a float spacing of 4 m/s,
// while one half kick h·E of a weak field is below 1 m/s, and a step's position
// change (µm) is comparable to the spacing of a position of centimetres. Plain
// float accumulation rounds each increment to the spacing; the compensation keeps it.
#pragma once

#include <cmath>

#include "physics/vec.hpp"

namespace tarvosk::physics {

// s + x with its rounding error added to c:
//   t = s + x;  c += |s| ≥ |x| ? (s − t) + x : (x − t) + s;  s = t.
inline void neumaier_add(float& s, float& c, float x) {
    const float t = s + x;
    c += std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s;
    s = t;
}

// A vector carried as sum + compensation, component by component.
struct CompensatedVec3 {
    Vec3 sum;
    Vec3 comp;

    // The best single-precision value, s + c.
    Vec3 value() const { return sum + comp; }
    void add(Vec3 x) {
        neumaier_add(sum.x, comp.x, x.x);
        neumaier_add(sum.y, comp.y, x.y);
        neumaier_add(sum.z, comp.z, x.z);
    }
    // Replaces the value (the compensation starts again from zero).
    void set(Vec3 v) {
        sum = v;
        comp = {};
    }
};

}  // namespace tarvosk::physics
