/*
 * Matrix helpers and the orbit camera built on them. Every matrix is read and written through the
 * column-major at() accessors. update_matrices combines look_at_rh and perspective_rh_zo into a
 * y-flipped view-projection and its inverse. look_at_bounds and handle_mouse_move change target,
 * yaw, pitch or distance and then recompute. Code that sets those fields directly must call
 * update_matrices itself. volume_view builds its own unflipped inverse from the same two builders.
 */
#include "camera/camera.hpp"

#include <algorithm>
#include <cmath>

namespace tarvosk::camera {

namespace {

// Near and far planes of the viewer camera, a far/near ratio of 1e5; the volume view uses the
// larger kVolumeNear instead of kNear.
constexpr float kNear = 0.001f;  // m
constexpr float kFar = 100.0f;   // m
constexpr float kVolumeNear = 0.01f;
constexpr Vec3 kWorldUp{0.0f, 1.0f, 0.0f};

// Element (row, col) lives at col·4 + row, so (1, 3), the y translation, is m[13].
float& at(Mat4& m, int row, int col) { return m[static_cast<std::size_t>(col * 4 + row)]; }
float at(const Mat4& m, int row, int col) { return m[static_cast<std::size_t>(col * 4 + row)]; }

}  // namespace

Mat4 identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// out(r, c) = Σ a(r, k)·b(k, c); applied to a vector, b acts first, so multiply(flipped, view)
// takes world points through the view and then the projection.
Mat4 multiply(const Mat4& a, const Mat4& b) {
    Mat4 out{};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += at(a, r, k) * at(b, k, c);
            at(out, r, c) = sum;
        }
    }
    return out;
}

std::array<float, 4> transform(const Mat4& m, std::array<float, 4> v) {
    std::array<float, 4> out{};
    for (int r = 0; r < 4; ++r) {
        out[static_cast<std::size_t>(r)] =
            at(m, r, 0) * v[0] + at(m, r, 1) * v[1] + at(m, r, 2) * v[2] + at(m, r, 3) * v[3];
    }
    return out;
}

Mat4 inverse(const Mat4& m) {
    // Cofactor expansion on the column-major array (the classic MESA form).
    Mat4 inv{};
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // Laplace expansion of the determinant along m's first column, reusing the cofactors already
    // computed in inv[0], inv[4], inv[8] and inv[12].
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // A singular or non-finite matrix returns all zeros, not the identity, so anything unprojected
    // through it collapses to zero.
    if (det == 0.0f || !std::isfinite(det)) return Mat4{};
    const float s = 1.0f / det;
    for (float& v : inv) v *= s;
    return inv;
}

// The rows s, u and −f make the camera look down −z, and the translation sends the eye to the
// origin. handle_mouse_move clamps pitch so that f stays off the up vector and the cross product
// stays non-zero.
Mat4 look_at_rh(Vec3 eye, Vec3 target, Vec3 up) {
    const Vec3 f = physics::normalize(target - eye);
    const Vec3 s = physics::normalize(physics::cross(f, up));
    const Vec3 u = physics::cross(s, f);
    Mat4 m = identity();
    for (int c = 0; c < 3; ++c) {
        at(m, 0, c) = s[c];
        at(m, 1, c) = u[c];
        at(m, 2, c) = -f[c];
    }
    at(m, 0, 3) = -physics::dot(s, eye);
    at(m, 1, 3) = -physics::dot(u, eye);
    // Row 2 holds −f, so its translation −(−f·eye) is +f·eye.
    at(m, 2, 3) = physics::dot(f, eye);
    return m;
}

// With w = −z, a view depth of z = −near gives (−far·near + near·far)/(near − far)/near = 0, and z
// = −far gives far/far = 1.
Mat4 perspective_rh_zo(float focal, float aspect, float near, float far) {
    Mat4 m{};
    at(m, 0, 0) = focal / aspect;
    at(m, 1, 1) = focal;
    at(m, 2, 2) = far / (near - far);
    at(m, 3, 2) = -1.0f;
    at(m, 2, 3) = near * far / (near - far);
    return m;
}

// Keeps the default target (origin), distance 1, yaw 0.5 and pitch 0.3.
Camera Camera::initial(std::uint32_t width, std::uint32_t height) {
    Camera c;
    c.viewport_width = width;
    c.viewport_height = height;
    c.update_matrices();
    return c;
}

// For yaw = 0 and pitch = 0 the eye sits at target + (distance, 0, 0).
Vec3 Camera::eye() const {
    return target + distance * Vec3{std::cos(pitch) * std::cos(yaw), std::sin(pitch),
                                    std::cos(pitch) * std::sin(yaw)};
}

void Camera::update_matrices() {
    view = look_at_rh(eye(), target, kWorldUp);
    const float aspect = static_cast<float>(viewport_width) / static_cast<float>(viewport_height);
    projection = perspective_rh_zo(kFocal45, aspect, kNear, kFar);
    // Vulkan's clip-space y points down: flip it in the view-projection only.
    Mat4 flipped = projection;
    at(flipped, 1, 1) = -at(flipped, 1, 1);
    view_proj = multiply(flipped, view);
    // Inverse of the flipped product, so it maps Vulkan clip coordinates back to world space.
    inv_view_proj = inverse(view_proj);
}

// For the box (−0.09, −0.045, −0.045)–(0.16, 0.045, 0.045), the target is (0.035, 0, 0) and the
// diagonal is about 0.2805, so the distance is about 0.421 m.
void Camera::look_at_bounds(Vec3 min, Vec3 max) {
    target = (min + max) * 0.5f;
    distance = physics::length(max - min) * 1.5f;
    update_matrices();
}

// If both buttons are held, the left drag wins. Moving the cursor down raises the pitch. A pan
// scales with distance: at 0.421 m each pixel moves the target by about 0.00084 m.
void Camera::handle_mouse_move(float x, float y) {
    if (!left_drag && !right_drag) return;
    if (last_cursor) {
        const float dx = x - last_cursor->first;
        const float dy = y - last_cursor->second;
        if (left_drag) {
            yaw -= dx * kOrbitPerPixel;
            pitch = std::clamp(pitch + dy * kOrbitPerPixel, -kMaxPitch, kMaxPitch);
        } else {
            const float s = kPanPerPixel * distance;
            const Vec3 f = physics::normalize(target - eye());
            const Vec3 right = physics::normalize(physics::cross(f, kWorldUp));
            const Vec3 up = physics::normalize(physics::cross(right, f));
            target = target + right * (-dx * s) + up * (dy * s);
        }
        update_matrices();
    }
    last_cursor = std::pair{x, y};
}

VolumeView volume_view(Vec3 min, Vec3 max, float aspect) {
    VolumeView v;
    v.center = (min + max) * 0.5f;
    v.half_diagonal = physics::length(max - min) * 0.5f;
    v.eye = v.center + 3.0f * v.half_diagonal * Vec3{0.5f, 0.3f, -0.8f};
    const Mat4 view = look_at_rh(v.eye, v.center, kWorldUp);
    const Mat4 proj = perspective_rh_zo(kFocal45, aspect, kVolumeNear, kFar);
    v.inv_view_proj = inverse(multiply(proj, view));
    return v;
}

}  // namespace tarvosk::camera
