// The viewer's display settings (keys: exposure, gamma, colormap, log scale; the
// scaling of a simulation start) and the values placed in the scene shaders'
// push-constant blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "scene/settings.hpp"
#include "support/log_capture.hpp"

using namespace tarvosk;
using scene::DisplaySettings;

TEST(DisplaySettings, KeysAsOneTable) {
    struct Case {
        const char* name;
        std::function<void(DisplaySettings&)> act;
        int repeat;
        std::string info;  // display_info afterwards
        std::string last_log;
    };
    const Case cases[] = {
        {"defaults", [](DisplaySettings&) {}, 0, "Colormap: RCF | Log: ON | Exp: 1.0 | Gamma: 0.50", ""},
        {"+ stops at exposure 10", [](DisplaySettings& s) { s.adjust_exposure(1.2f); }, 30,
         "Colormap: RCF | Log: ON | Exp: 10.0 | Gamma: 0.50", "Exposure: 10.00"},
        {"- stops at exposure 0.1", [](DisplaySettings& s) { s.adjust_exposure(0.8f); }, 30,
         "Colormap: RCF | Log: ON | Exp: 0.1 | Gamma: 0.50", "Exposure: 0.10"},
        {"] stops at gamma 2", [](DisplaySettings& s) { s.adjust_gamma(0.1f); }, 30,
         "Colormap: RCF | Log: ON | Exp: 1.0 | Gamma: 2.00", "Gamma: 2.00"},
        {"[ stops at gamma 0.2", [](DisplaySettings& s) { s.adjust_gamma(-0.1f); }, 30,
         "Colormap: RCF | Log: ON | Exp: 1.0 | Gamma: 0.20", "Gamma: 0.20"},
        {"L toggles the log scale", [](DisplaySettings& s) { s.toggle_log_scale(); }, 1,
         "Colormap: RCF | Log: OFF | Exp: 1.0 | Gamma: 0.50", "Log scale: OFF"},
        {"L twice: back on", [](DisplaySettings& s) { s.toggle_log_scale(); }, 2,
         "Colormap: RCF | Log: ON | Exp: 1.0 | Gamma: 0.50", "Log scale: ON"},
        {"C: scientific", [](DisplaySettings& s) { s.toggle_colormap(); }, 1,
         "Colormap: Sci | Log: ON | Exp: 1.0 | Gamma: 0.50", "Colormap: Scientific (dark→light)"},
        {"C twice: grayscale", [](DisplaySettings& s) { s.toggle_colormap(); }, 2,
         "Colormap: Gray | Log: ON | Exp: 1.0 | Gamma: 0.50", "Colormap: Grayscale"},
        {"C three times: hot", [](DisplaySettings& s) { s.toggle_colormap(); }, 3,
         "Colormap: Hot | Log: ON | Exp: 1.0 | Gamma: 0.50", "Colormap: Hot"},
        {"C four times: inverted", [](DisplaySettings& s) { s.toggle_colormap(); }, 4,
         "Colormap: Inv | Log: ON | Exp: 1.0 | Gamma: 0.50", "Colormap: Inverted grayscale"},
        {"C five times: film again", [](DisplaySettings& s) { s.toggle_colormap(); }, 5,
         "Colormap: RCF | Log: ON | Exp: 1.0 | Gamma: 0.50", "Colormap: RCF Film (realistic)"},
        {"a start resets scaling, not the colormap",
         [](DisplaySettings& s) {
             s.toggle_colormap();
             s.toggle_log_scale();
             s.adjust_exposure(5.0f);
             s.reset_for_start(1000);
         },
         1, "Colormap: Sci | Log: ON | Exp: 1.0 | Gamma: 0.70",
         "  Display: max_count=100 (avg/pixel=0.0), log_scale=true, exposure=1"},
    };
    for (const Case& c : cases) {
        tarvosk::testing::LogCapture logs;
        DisplaySettings s;
        for (int i = 0; i < c.repeat; ++i) c.act(s);
        EXPECT_EQ(s.display_info(), c.info) << c.name;
        const auto messages = logs.messages();
        EXPECT_EQ(messages.empty() ? "" : messages.back(), c.last_log) << c.name;
    }
}

TEST(DisplaySettings, FullScaleFollowsTheParticleCount) {
    struct Case {
        std::uint32_t n;
        float max_count;
        const char* line;
    };
    const Case cases[] = {
        {0, 100.0f, "  Display: max_count=100 (avg/pixel=0.0), log_scale=true, exposure=1"},
        {2097152, 100.0f, "  Display: max_count=100 (avg/pixel=2.0), log_scale=true, exposure=1"},
        {10000000, 476.837158f, "  Display: max_count=477 (avg/pixel=9.5), log_scale=true, exposure=1"},
    };
    for (const Case& c : cases) {
        tarvosk::testing::LogCapture logs;
        DisplaySettings s;
        s.reset_for_start(c.n);
        EXPECT_FLOAT_EQ(s.max_count, c.max_count) << c.n;
        EXPECT_EQ(logs.messages(), std::vector<std::string>{c.line});
    }
}

TEST(SceneParams, BlocksFromCameraSimulationAndSettings) {
    physics::SimParams sim;
    sim.field_min = {-0.055f, -0.03f, -0.03f, 0.0f};
    sim.field_max = {0.055f, 0.03f, 0.03f, 0.0f};
    sim.detector_pos = {0.15f, 0.0f, 0.0f, 0.0f};
    sim.detector_normal = {1.0f, 0.0f, 0.0f, 0.0f};
    sim.detector_extent = {0.04f, 0.04f, 0.0f, 0.0f};
    scene::SceneParams p;
    // Before any start: the march defaults.
    EXPECT_FLOAT_EQ(p.volume.step_size, 0.005f);
    EXPECT_EQ(p.volume.num_steps, scene::kVolumeSamples);

    const camera::Camera cam = camera::Camera::initial(1280, 720);
    DisplaySettings settings;
    settings.toggle_colormap();
    p.update_camera(cam, sim, settings);
    EXPECT_EQ(p.detector.view_proj, cam.view_proj);
    EXPECT_EQ(p.marker.view_proj, cam.view_proj);
    EXPECT_EQ(p.volume.view_proj, cam.view_proj);
    EXPECT_EQ(p.volume.inv_view_proj, cam.inv_view_proj);
    EXPECT_FLOAT_EQ(p.volume.camera_pos.x, cam.eye().x);
    EXPECT_FLOAT_EQ(p.volume.camera_pos.w, 1.0f);
    EXPECT_FLOAT_EQ(p.detector.detector_pos.x, 0.15f);
    EXPECT_FLOAT_EQ(p.detector.detector_extent.y, 0.04f);
    EXPECT_EQ(p.detector.colormap_mode, 1u);

    // The marker: half size 3 % of the box's x extent, at least 2 mm.
    p.set_source({-0.08f, 0.0f, 0.001f}, sim);
    EXPECT_FLOAT_EQ(p.marker.position.x, -0.08f);
    EXPECT_FLOAT_EQ(p.marker.position.z, 0.001f);
    EXPECT_FLOAT_EQ(p.marker.position.w, 0.03f * 0.11f);
    EXPECT_FLOAT_EQ(p.marker.color.y, 0.15f);
    physics::SimParams small = sim;
    small.field_min.x = -0.01f;
    small.field_max.x = 0.01f;
    p.set_source({0, 0, 0}, small);
    EXPECT_FLOAT_EQ(p.marker.position.w, 0.002f);

    // A start sets a march across the whole box and keeps the orbit camera's
    // matrices in the volume block: a volume drawn from another camera than the
    // detector's lands oversized and out of place in the scene.
    tarvosk::testing::LogCapture logs;
    p.frame_volume_at_start(sim, 16.0f / 9.0f);
    const float r = 0.5f * std::sqrt(0.11f * 0.11f + 0.06f * 0.06f + 0.06f * 0.06f);
    EXPECT_NEAR(p.volume.step_size, 2.0f * r / scene::kVolumeSamples, 1e-9f);
    EXPECT_EQ(p.volume.num_steps, scene::kVolumeSamples);
    EXPECT_GE(p.volume.step_size * static_cast<float>(p.volume.num_steps), 2.0f * r * 0.999f);
    EXPECT_FLOAT_EQ(p.volume.volume_max.x, 0.055f);
    EXPECT_EQ(p.volume.view_proj, cam.view_proj);
    EXPECT_EQ(p.volume.inv_view_proj, cam.inv_view_proj);
    EXPECT_FLOAT_EQ(p.volume.camera_pos.x, cam.eye().x);
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_EQ(logs.messages()[0].rfind("  Volume camera: pos=[", 0), 0u) << logs.messages()[0];
    EXPECT_NE(logs.messages()[0].find(", looking at [0.0, 0.0, 0.0]"), std::string::npos)
        << logs.messages()[0];
}

TEST(SceneParams, StartHelpNamesAllFiveColormaps) {
    const auto lines = scene::start_help_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "");
    EXPECT_EQ(lines[1], "=== CONTROLS ===");
    EXPECT_EQ(lines.back(), "");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  C      - Cycle colormap (RCF film / Scientific / Grayscale / Hot / Inverted)"),
              lines.end());
}

TEST(FieldTransfer, WindowMapsMagnitudesAndInverts) {
    scene::FieldTransfer t;
    t.fit(2.0f);  // log: [2 mT, 2 T]
    EXPECT_FLOAT_EQ(t.hi_t, 2.0f);
    EXPECT_FLOAT_EQ(t.lo_t, 2e-3f);
    struct Case {
        float b;
        float u;
    };
    for (const Case& c : {Case{0.0f, 0.0f}, Case{1e-3f, 0.0f}, Case{2e-3f, 0.0f}, Case{0.2f, 2.0f / 3.0f},
                          Case{2.0f, 1.0f}, Case{50.0f, 1.0f}, Case{std::nanf(""), 0.0f}}) {
        EXPECT_NEAR(t.normalized(c.b), c.u, 1e-5f) << c.b;
    }
    for (float u : {0.0f, 0.25f, 0.5f, 1.0f}) EXPECT_NEAR(t.normalized(t.magnitude_at(u)), u, 1e-5f) << u;

    t.log_scale = false;
    t.fit(0.5f);  // linear: [0, 0.5 T]
    EXPECT_FLOAT_EQ(t.lo_t, 0.0f);
    EXPECT_NEAR(t.normalized(0.125f), 0.25f, 1e-6f);
    EXPECT_NEAR(t.magnitude_at(0.5f), 0.25f, 1e-6f);

    // A field-free box and hostile values keep a usable window.
    t.log_scale = true;
    for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
        t.fit(bad);
        EXPECT_GT(t.hi_t, t.lo_t) << bad;
        EXPECT_GT(t.lo_t, 0.0f) << bad;
    }
    // Shifting moves both ends by the factor and refuses nonsense.
    t.fit(1.0f);
    t.shift(2.0f);
    EXPECT_FLOAT_EQ(t.hi_t, 2.0f);
    EXPECT_FLOAT_EQ(t.lo_t, 2e-3f);
    t.shift(0.0f);
    t.shift(-1.0f);
    EXPECT_FLOAT_EQ(t.hi_t, 2.0f);
}

TEST(FieldTransfer, TicksLieInsideTheWindowInOrder) {
    struct Case {
        float lo, hi;
        bool log;
        std::vector<float> expected;  // empty: only checked for order and bounds
    };
    const Case cases[] = {
        {1e-3f, 1.0f, true, {1e-3f, 1e-2f, 1e-1f, 1.0f}},
        {0.05f, 2.0f, true, {0.05f, 0.1f, 0.2f, 0.5f, 1.0f, 2.0f}},
        {0.0f, 1.0f, false, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}},
        {0.013f, 0.37f, false, {}},
        {3e-7f, 4e-2f, true, {}},
    };
    for (const Case& c : cases) {
        scene::FieldTransfer t;
        t.lo_t = c.lo;
        t.hi_t = c.hi;
        t.log_scale = c.log;
        const std::vector<float> ticks = t.ticks();
        ASSERT_FALSE(ticks.empty());
        EXPECT_GE(ticks.size(), 2u) << c.lo << " " << c.hi;
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            EXPECT_GE(ticks[i], c.lo * (1 - 1e-5f)) << i;
            EXPECT_LE(ticks[i], c.hi * (1 + 1e-5f)) << i;
            if (i) {
                EXPECT_GT(ticks[i], ticks[i - 1]);
            }
        }
        if (!c.expected.empty()) {
            ASSERT_EQ(ticks.size(), c.expected.size()) << c.lo << " " << c.hi;
            for (std::size_t i = 0; i < ticks.size(); ++i)
                EXPECT_NEAR(ticks[i], c.expected[i], c.expected[i] * 1e-5f + 1e-7f);
        }
    }
}

// A frame costs drawing + slice × cost per proton. The slicer settles on the
// frame-time target whatever the cost model, pushes everything when that is quick,
// and keeps at least a sixteenth of the protons when drawing alone is too slow.
TEST(PushSlicer, FramesSettleOnTheTarget) {
    struct Case {
        const char* name;
        std::uint32_t total;
        double draw_ms, ms_per_proton;
        double settled_slice;  // the fixed point (target − draw) / cost, within [total/16, total]
    };
    const Case cases[] = {
        {"200k protons on a CPU driver", 200000, 35.0, 130.0 / 200000, (80.0 - 35.0) / (130.0 / 200000)},
        {"a cheap push takes every proton", 3000, 30.0, 0.001, 3000},
        {"drawing alone is over budget", 100000, 120.0, 0.001, 100000 / 16},
        {"a slow push with instant drawing", 400000, 0.5, 0.002, (80.0 - 0.5) / 0.002},
    };
    for (const Case& c : cases) {
        scene::PushSlicer slicer;
        std::uint32_t slice = slicer.next(c.total, -1.0);
        EXPECT_EQ(slice, c.total) << c.name << ": the first frame pushes them all";
        for (int frame = 0; frame < 40; ++frame) {
            const std::uint32_t before = slice;
            slice = slicer.next(c.total, c.draw_ms + slice * c.ms_per_proton);
            EXPECT_GE(slice, before / 2) << c.name;
            EXPECT_LE(slice, std::min<std::uint64_t>(std::uint64_t{before} * 2, c.total)) << c.name;
            EXPECT_GE(slice, c.total / 16) << c.name;
        }
        EXPECT_NEAR(slice, c.settled_slice, 0.02 * c.settled_slice) << c.name;
    }
    scene::PushSlicer none;
    EXPECT_EQ(none.next(0, 50.0), 0u);
    EXPECT_EQ(none.next(10, 50.0), 10u);
}

// The volume is drawn only where the field box lands on screen: the corners'
// bounding rectangle (a pixel of margin), the whole viewport when the eye is
// inside or behind a corner, nothing when the box is off screen.
TEST(BoxFootprint, CoversTheProjectedBoxOnly) {
    // x and y pass through scaled by 1/z (w = z): a corner (x, y, z) lands at NDC (x/z, y/z).
    camera::Mat4 m{};
    m[0] = 1.0f;   // (0, 0)
    m[5] = 1.0f;   // (1, 1)
    m[11] = 1.0f;  // (3, 2): w = z
    struct Case {
        const char* name;
        physics::Vec4 lo, hi;
        scene::PixelRect want;
    };
    const Case cases[] = {
        // NDC x in [-0.5, 0.5] at z = 1 and [-0.25, 0.25] at z = 2; y in [0, 0.5].
        {"in view", {-0.5f, 0.0f, 1.0f, 0.0f}, {0.5f, 0.5f, 2.0f, 0.0f}, {49, 99, 102, 52}},
        {"a corner behind the eye", {-0.5f, 0.0f, -1.0f, 0.0f}, {0.5f, 0.5f, 2.0f, 0.0f}, {0, 0, 200, 200}},
        {"off to the right", {3.0f, 0.0f, 1.0f, 0.0f}, {4.0f, 0.5f, 2.0f, 0.0f}, {0, 0, 0, 0}},
        {"partly off: clipped", {0.5f, 0.0f, 1.0f, 0.0f}, {3.0f, 0.5f, 2.0f, 0.0f}, {124, 99, 76, 52}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scene::box_footprint(m, c.lo, c.hi, 200, 200), c.want) << c.name;
    }
}

// The volume's knots carry the optical depth along the box diagonal: a ray along
// the whole diagonal through field at the window's top keeps 1 − opacity of the
// light behind it, field below the window is clear, and a hidden volume is clear.
TEST(SceneParams, KnotsCarryTheOpticalDepth) {
    scene::SceneParams p;
    scene::FieldTransfer t;
    t.opacity = 0.35f;
    p.set_transfer(t);
    const auto& knots = p.volume.colormap;
    EXPECT_FLOAT_EQ(knots[0].w, 0.0f);
    EXPECT_NEAR(std::exp(-knots[scene::kVolumeColormapKnots - 1].w), 0.65, 1e-6);
    for (std::uint32_t i = 1; i < scene::kVolumeColormapKnots; ++i)
        EXPECT_GT(knots[i].w, knots[i - 1].w) << i;
    t.visible = false;
    p.set_transfer(t);
    for (const auto& k : knots) EXPECT_EQ(k.w, 0.0f);
}
