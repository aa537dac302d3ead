// The orbit camera of the 3-D view: it circles a target point at a distance,
// turns with a left-button drag, pans with a right-button drag and is framed on
// the field box. Right-handed world with y up, angles in radians; matrices are
// column-major 4 × 4 of 32-bit floats as in GLSL (element (row, col) at
// m[col * 4 + row]); projections map depth to [0, 1].
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "physics/vec.hpp"

namespace tarvosk::camera {

using physics::Vec3;
using Mat4 = std::array<float, 16>;

// 1 / tan(22.5°): the focal factor of a 45° vertical field of view.
inline constexpr float kFocal45 = 2.4142134f;
// The pitch limit of a drag, π/2 − 0.1 rad, so the eye never reaches a pole.
inline constexpr float kMaxPitch = 1.4707963f;
// Radians of yaw and pitch per pixel of a left-button drag.
inline constexpr float kOrbitPerPixel = 0.005f;
// Fraction of the distance the target moves per pixel of a right-button drag.
inline constexpr float kPanPerPixel = 0.002f;

Mat4 identity();
// a × b (b applied first).
Mat4 multiply(const Mat4& a, const Mat4& b);
// The general 4 × 4 inverse (cofactors); a singular matrix yields all zeros.
Mat4 inverse(const Mat4& m);
// m × (x, y, z, w).
std::array<float, 4> transform(const Mat4& m, std::array<float, 4> v);

// Right-handed look-at: f = normalize(target − eye), s = normalize(f × up),
// u = s × f; rows s, u, −f; translation −(s·eye, u·eye, −f·eye).
Mat4 look_at_rh(Vec3 eye, Vec3 target, Vec3 up);
// Right-handed perspective with depth in [0, 1]: columns (focal/aspect, 0, 0, 0),
// (0, focal, 0, 0), (0, 0, far/(near − far), −1), (0, 0, near·far/(near − far), 0).
Mat4 perspective_rh_zo(float focal, float aspect, float near, float far);

struct Camera {
    Mat4 view = identity();
    Mat4 projection = identity();
    Mat4 view_proj = identity();
    Mat4 inv_view_proj = identity();
    float distance = 1.0f;
    float yaw = 0.5f;
    float pitch = 0.3f;
    Vec3 target{};
    std::uint32_t viewport_width = 1280;
    std::uint32_t viewport_height = 720;
    std::optional<std::pair<float, float>> last_cursor;
    bool left_drag = false;
    bool right_drag = false;

    // The viewer's starting camera for a viewport, matrices computed.
    static Camera initial(std::uint32_t width, std::uint32_t height);

    // target + distance × (cos(pitch)·cos(yaw), sin(pitch), cos(pitch)·sin(yaw)).
    Vec3 eye() const;
    // Recomputes view, projection (45°, near 0.001 m, far 100 m), the y-flipped
    // view-projection and its inverse.
    void update_matrices();
    // Frames an axis-aligned box: target = its centre, distance = 1.5 × its diagonal.
    void look_at_bounds(Vec3 min, Vec3 max);
    // A cursor move (physical pixels) during a drag: the first event of a drag only
    // records the position; then a left drag orbits, a right drag pans.
    void handle_mouse_move(float x, float y);
};

// The camera that frames the field volume when a simulation starts: from the box
// centre c and half diagonal r, eye = c + 3r × (0.5, 0.3, −0.8) looking at c, 45°,
// near 0.01 m, far 100 m, y not flipped.
struct VolumeView {
    Vec3 eye;
    Vec3 center;
    float half_diagonal = 0.0f;
    Mat4 inv_view_proj;
};
VolumeView volume_view(Vec3 min, Vec3 max, float aspect);

}  // namespace tarvosk::camera
