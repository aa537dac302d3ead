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

#include "physics/vec.hpp"

namespace tarvosk::physics {

#include "physics/compensated-inl.hpp"

using CompensatedVec3 = CompensatedVec3T<float>;

}  // namespace tarvosk::physics
