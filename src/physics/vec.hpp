// Small 32-bit float vectors with the arithmetic of GLSL's vec2/vec3/vec4, so the
// push kernels read the same in C++ and in the compute shader.
//
// Vec3T is templated on its lane type: Vec3 (= Vec3T<float>) is one proton's
// vector; the CPU engine instantiates the same kernels with a SIMD lane type whose
// every lane is one proton (physics/lane.hpp). Each operation is the same IEEE
// single-precision operation in either form, so a lane computes exactly what the
// scalar kernel computes.
#pragma once

#include <cmath>
#include <type_traits>

#include "physics/lane.hpp"

namespace tarvosk::physics {

struct Vec2 {
    float x = 0.0f;
    float y = 0.0f;
    friend constexpr bool operator==(const Vec2&, const Vec2&) = default;
};

template <class F>
struct Vec3T {
    F x{};
    F y{};
    F z{};

    // Component i (0, 1, 2), as an array index.
    constexpr F& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    constexpr const F& operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
    friend constexpr bool operator==(const Vec3T&, const Vec3T&) = default;
};

using Vec3 = Vec3T<float>;

// A 16-byte aligned vec4 as in a std430 block; only xyz carry data in our layouts.
struct alignas(16) Vec4 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 0.0f;

    constexpr Vec3 xyz() const { return {x, y, z}; }
};

// The scalar operand of a vector operation takes the vector's lane type, so a
// float constant broadcasts to every lane.
template <class F>
using LaneOf = std::type_identity_t<F>;

#include "physics/vec-inl.hpp"

}  // namespace tarvosk::physics
