// The lane operations the push kernels need beyond + − × ÷ and comparisons, for
// the scalar lane type float (its mask type is bool). A SIMD lane type provides
// the same functions, found by argument-dependent lookup, with the same IEEE
// results lane by lane: square root and floor are exact, and min/max follow the
// x86 instructions (the second operand unless the first is strictly smaller or
// larger), which agree with any definition for the values the kernels compare.
//
// The lane-generic kernels live in the physics/*-inl.hpp files, which have no
// include guard: each header here includes its part once into this namespace,
// for float, and the CPU engine includes them all once per SIMD instruction set
// into its own namespace, for its lane type (so the compiler builds each copy
// for that instruction set). TARVOSK_LANE_REQUIRES keeps each copy to its own
// lane types, so the two never compete in overload resolution.
#pragma once

#include <cmath>
#include <type_traits>

#ifndef TARVOSK_LANE_REQUIRES
#define TARVOSK_LANE_REQUIRES(F) requires std::is_same_v<F, float>
#endif
// How a copy's functions are inlined: as the compiler sees fit for float, always
// in an engine's copy (its hot loop must not call a function per operation).
#ifndef TARVOSK_LANE_INLINE
#define TARVOSK_LANE_INLINE inline
#endif

namespace tarvosk::physics {

inline float lane_sqrt(float x) { return std::sqrt(x); }
inline float lane_floor(float x) { return std::floor(x); }
inline float lane_abs(float x) { return std::fabs(x); }
inline float lane_min(float a, float b) { return a < b ? a : b; }
inline float lane_max(float a, float b) { return a > b ? a : b; }
inline bool lane_is_finite(float x) { return std::isfinite(x); }
// m ? a : b.
inline float lane_select(bool m, float a, float b) { return m ? a : b; }
// Whether the mask holds in any lane.
inline bool any_lane(bool m) { return m; }

}  // namespace tarvosk::physics
