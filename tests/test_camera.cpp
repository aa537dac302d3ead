// The orbit camera: drags (orbit, pan, pitch limits), the matrices it hands the
// scene shaders, framing a box, and the volume camera of a simulation start.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "camera/camera.hpp"

using namespace tarvosk;
using camera::Camera;
using camera::Mat4;
using camera::Vec3;

namespace {

void expect_vec(Vec3 got, Vec3 want, float tol, const char* what) {
    EXPECT_NEAR(got.x, want.x, tol) << what;
    EXPECT_NEAR(got.y, want.y, tol) << what;
    EXPECT_NEAR(got.z, want.z, tol) << what;
}

float el(const Mat4& m, int row, int col) { return m[static_cast<std::size_t>(col * 4 + row)]; }

}  // namespace

// Cursor events from the viewer's starting camera (distance 1, yaw 0.5, pitch 0.3,
// target at the origin) with the given buttons held.
TEST(Camera, DragsAsOneTable) {
    const float sy = std::sin(0.5f), cy = std::cos(0.5f), sp = std::sin(0.3f), cp = std::cos(0.3f);
    struct Case {
        const char* name;
        bool left, right;
        std::vector<std::pair<float, float>> moves;
        float yaw, pitch;
        Vec3 target;
    };
    const Case cases[] = {
        {"no button held: nothing moves", false, false, {{0, 0}, {50, 50}}, 0.5f, 0.3f, {}},
        {"the first event of a drag only records", true, false, {{100, 100}}, 0.5f, 0.3f, {}},
        {"left drag orbits 0.005 rad per pixel", true, false, {{100, 100}, {110, 120}}, 0.45f, 0.4f, {}},
        {"dragging down raises the pitch up to the limit", true, false, {{0, 0}, {0, 1000}}, 0.5f, 1.4707963f, {}},
        {"dragging up lowers it down to the limit", true, false, {{0, 1000}, {0, 0}}, 0.5f, -1.4707963f, {}},
        {"left takes precedence over right", true, true, {{0, 0}, {10, 0}}, 0.45f, 0.3f, {}},
        // right = (sin yaw, 0, −cos yaw): the target moves along −right by 0.2 % of the distance per pixel.
        {"right drag to the right pans along -right", false, true, {{0, 0}, {10, 0}}, 0.5f, 0.3f,
         {-0.02f * sy, 0.0f, 0.02f * cy}},
        // up' = (−sin p cos y, cos p, −sin p sin y).
        {"right drag down pans along up'", false, true, {{0, 0}, {0, 10}}, 0.5f, 0.3f,
         {-0.02f * sp * cy, 0.02f * cp, -0.02f * sp * sy}},
    };
    for (const Case& c : cases) {
        Camera cam = Camera::initial(1280, 720);
        cam.left_drag = c.left;
        cam.right_drag = c.right;
        for (auto [x, y] : c.moves) cam.handle_mouse_move(x, y);
        EXPECT_NEAR(cam.yaw, c.yaw, 1e-6f) << c.name;
        EXPECT_NEAR(cam.pitch, c.pitch, 1e-6f) << c.name;
        expect_vec(cam.target, c.target, 1e-6f, c.name);
        EXPECT_FLOAT_EQ(cam.distance, 1.0f) << c.name;
        EXPECT_EQ(cam.last_cursor.has_value(), c.left || c.right) << c.name;
    }
}

TEST(Camera, MatricesForTheShaders) {
    Camera cam = Camera::initial(1280, 720);
    expect_vec(cam.eye(), {std::cos(0.3f) * std::cos(0.5f), std::sin(0.3f), std::cos(0.3f) * std::sin(0.5f)}, 1e-6f,
               "eye");
    // 45° perspective, depth [0, 1], near 0.001 m, far 100 m.
    EXPECT_FLOAT_EQ(el(cam.projection, 0, 0), 2.4142134f / (1280.0f / 720.0f));
    EXPECT_FLOAT_EQ(el(cam.projection, 1, 1), 2.4142134f);
    EXPECT_NEAR(el(cam.projection, 2, 2), -1.00001f, 1e-6f);
    EXPECT_NEAR(el(cam.projection, 2, 3), -0.00100001f, 1e-9f);
    EXPECT_FLOAT_EQ(el(cam.projection, 3, 2), -1.0f);
    // The view-projection flips y for Vulkan.
    const Mat4 pv = camera::multiply(cam.projection, cam.view);
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(el(cam.view_proj, 1, c), -el(pv, 1, c), 1e-6f);
        EXPECT_NEAR(el(cam.view_proj, 0, c), el(pv, 0, c), 1e-6f);
    }
    // The target lands in the middle of the screen, in front of the camera.
    auto clip = camera::transform(cam.view_proj, {0.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_NEAR(clip[0] / clip[3], 0.0f, 1e-6f);
    EXPECT_NEAR(clip[1] / clip[3], 0.0f, 1e-6f);
    EXPECT_GT(clip[2] / clip[3], 0.0f);
    EXPECT_LT(clip[2] / clip[3], 1.0f);
    // A point above the target is drawn above the centre: negative y in Vulkan's clip space.
    clip = camera::transform(cam.view_proj, {0.0f, 0.1f, 0.0f, 1.0f});
    EXPECT_LT(clip[1] / clip[3], 0.0f);
    // The inverse undoes the view-projection.
    const Mat4 id = camera::multiply(cam.inv_view_proj, cam.view_proj);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(el(id, r, c), r == c ? 1.0f : 0.0f, 1e-4f);
    // A singular matrix has no inverse: all zeros, never NaN.
    for (float v : camera::inverse(Mat4{})) EXPECT_EQ(v, 0.0f);
}

TEST(Camera, FramesABoxKeepingItsAngles) {
    Camera cam = Camera::initial(800, 600);
    cam.look_at_bounds({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f});
    expect_vec(cam.target, {0, 0, 0}, 0.0f, "target");
    EXPECT_NEAR(cam.distance, 1.5f * std::sqrt(3.0f), 1e-6f);
    EXPECT_FLOAT_EQ(cam.yaw, 0.5f);
    EXPECT_FLOAT_EQ(cam.pitch, 0.3f);
    cam.look_at_bounds({0.0f, 1.0f, 2.0f}, {2.0f, 3.0f, 4.0f});
    expect_vec(cam.target, {1, 2, 3}, 0.0f, "off-centre target");
    expect_vec(cam.eye() - cam.target,
               cam.distance * Vec3{std::cos(0.3f) * std::cos(0.5f), std::sin(0.3f), std::cos(0.3f) * std::sin(0.5f)},
               1e-5f, "eye");
}

TEST(Camera, VolumeViewOfASimulationStart) {
    const auto v = camera::volume_view({-0.055f, -0.03f, -0.03f}, {0.055f, 0.03f, 0.03f}, 16.0f / 9.0f);
    const float r = 0.5f * std::sqrt(0.11f * 0.11f + 0.06f * 0.06f + 0.06f * 0.06f);
    EXPECT_NEAR(v.half_diagonal, r, 1e-7f);
    expect_vec(v.center, {0, 0, 0}, 1e-9f, "centre");
    expect_vec(v.eye, {1.5f * r, 0.9f * r, -2.4f * r}, 1e-6f, "eye");
    // The inverse view-projection maps the screen centre at depth 0.5 onto the line of sight.
    auto p = camera::transform(v.inv_view_proj, {0.0f, 0.0f, 0.5f, 1.0f});
    const Vec3 on_ray{p[0] / p[3], p[1] / p[3], p[2] / p[3]};
    const Vec3 d = physics::normalize(on_ray - v.eye);
    const Vec3 to_centre = physics::normalize(v.center - v.eye);
    expect_vec(d, to_centre, 1e-4f, "line of sight");
}
