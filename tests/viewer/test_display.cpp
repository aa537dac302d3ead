// The viewer's 3-D scene in a real window (Xvfb in CI): the windowed context, the
// swapchain, a deck run to completion one compute step per frame, and what was
// drawn, read back from the swapchain image. Screenshots are kept in the build
// directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numeric>

#include "camera/camera.hpp"
#include "engine/vulkan/renderer.hpp"
#include "imaging/png.hpp"
#include "overrides/overrides.hpp"
#include "support/files.hpp"
#include "viewer/display.hpp"
#include "viewer/session.hpp"
#include "viewer/window.hpp"

using namespace tarvosk;
namespace fs = std::filesystem;
using viewer::Display;
using viewer::FrameCapture;

namespace {

struct Rgb {
    int r, g, b;
};

Rgb pixel(const imaging::RgbImage& img, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * img.width + x) * 3;
    return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]};
}

bool near(Rgb a, Rgb b, int tol) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

std::string show(Rgb c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// A linear colour channel as stored in an sRGB swapchain image.
int srgb(float linear) {
    const float s = linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
    return static_cast<int>(std::lround(s * 255.0f));
}

// The pixel a world point is drawn at.
std::pair<std::uint32_t, std::uint32_t> to_screen(const camera::Camera& cam, camera::Vec3 p) {
    const auto clip = camera::transform(cam.view_proj, {p.x, p.y, p.z, 1.0f});
    const float x = (clip[0] / clip[3] * 0.5f + 0.5f) * static_cast<float>(cam.viewport_width);
    const float y = (clip[1] / clip[3] * 0.5f + 0.5f) * static_cast<float>(cam.viewport_height);
    return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

void save(const imaging::RgbImage& img, const std::string& name) {
    const fs::path dir = TARVOSK_SCREENSHOT_DIR;
    fs::create_directories(dir);
    auto ok = imaging::write_png_rgb(dir / name, img);
    EXPECT_TRUE(ok) << ok.error().report();
}

class Scene : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) {
            if (std::getenv("TARVOSK_REQUIRE_DISPLAY")) FAIL() << "no X display (DISPLAY is unset)";
            GTEST_SKIP() << "no X display";
        }
        auto w = viewer::Window::create("Tarvosk", 1280, 720);
        ASSERT_TRUE(w) << w.error().report();
        window_ = std::move(*w);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto ctx = window_->create_context();
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ctx) << ctx.error().report();
        EXPECT_NE((*ctx)->surface, nullptr);
        EXPECT_EQ((*ctx)->compute_queue, (*ctx)->graphics_queue);
        auto engine = engine::vulkan::Renderer::new_headless(*ctx);
        ASSERT_TRUE(engine) << engine.error().report();
        engine_ = engine->get();

        viewer::SessionOptions options;
        options.overrides.push_back(*overrides::parse_override("source.n_particles=20000"));
        session_ = std::make_unique<viewer::RunSession>(std::move(*engine), options);
        session_->auto_export_dir = tarvosk::testing::fresh_dir("viewer_scene") / "png";

        const auto [fw, fh] = window_->framebuffer_size();
        auto scene = Display::create(*engine_, fw, fh);
        ASSERT_TRUE(scene) << scene.error().report();
        scene_ = std::move(*scene);
        session_->run().add_observer(*scene_);
    }

    void TearDown() override {
        if (scene_) session_->run().remove_observer(*scene_);
        if (scene_) scene_->cleanup();
        if (engine_) engine_->cleanup();
        scene_.reset();
        session_.reset();
        window_.reset();
    }

    // Loads the deck and frames the camera on the field box and the detector.
    void load() {
        auto loaded = session_->load(std::string(TARVOSK_SOURCE_DIR) + "/examples/zpinch_parallel.toml");
        ASSERT_TRUE(loaded) << loaded.error().report();
        auto shown = scene_->simulation_loaded(source_position());
        ASSERT_TRUE(shown) << shown.error().report();
        const auto e = scene_->extent();
        camera_ = camera::Camera::initial(e.width, e.height);
        camera_.yaw = 1.1f;
        camera_.look_at_bounds({-0.09f, -0.045f, -0.045f}, {0.16f, 0.045f, 0.045f});
        scene_->update_camera(camera_);
    }

    // One frame of the event loop: the display draws (recording the engine's step
    // while the run runs), then the run looks at its progress.
    Result<viewer::FrameResult> frame() {
        window_->poll_events();
        auto f = scene_->render_frame_with_ui(nullptr, session_->run().running());
        session_->after_frame();
        return f;
    }

    std::array<float, 3> source_position() const { return session_->run().simulation()->source_position; }

    imaging::RgbImage capture(const std::string& name) {
        scene_->request_capture();
        auto f = frame();
        EXPECT_TRUE(f) << f.error().report();
        std::optional<FrameCapture> c = scene_->take_capture();
        EXPECT_TRUE(c.has_value()) << "the surface allows no copies out of its images";
        if (!c) return {};
        imaging::RgbImage img = c->rgb();
        save(img, name);
        return img;
    }

    // A point on the detector plane at plane coordinates (u, v) in [−1, 1].
    camera::Vec3 on_detector(float u, float v) const {
        const auto& p = engine_->params();
        return {p.detector_pos.x, p.detector_pos.y + v * p.detector_extent.y,
                p.detector_pos.z + u * p.detector_extent.x};
    }

    std::unique_ptr<viewer::Window> window_;
    engine::vulkan::Renderer* engine_ = nullptr;
    std::unique_ptr<viewer::RunSession> session_;
    std::unique_ptr<Display> scene_;
    camera::Camera camera_;
};

const Rgb kBackground{srgb(0.02f), srgb(0.02f), srgb(0.08f)};
const Rgb kPaper{srgb(0.75f), srgb(0.88f), srgb(0.82f)};

}  // namespace

TEST_F(Scene, RunsADeckToCompletionAndDrawsTheScene) {
    load();
    ASSERT_TRUE(scene_->has_volume());

    // Before the start: the whole scene.
    const imaging::RgbImage idle = capture("scene_idle.png");
    ASSERT_EQ(idle.width, 1280u);
    ASSERT_EQ(idle.height, 720u);
    EXPECT_TRUE(near(pixel(idle, 2, 2), kBackground, 2)) << show(pixel(idle, 2, 2));

    // Running: the whole scene still, so the field stays in view while protons are pushed.
    session_->run().start();
    EXPECT_TRUE(scene_->benchmark_mode());
    const imaging::RgbImage running = capture("scene_running.png");
    EXPECT_TRUE(near(pixel(running, 2, 2), kBackground, 2)) << show(pixel(running, 2, 2));
    // A corner of the plane that no proton of the 25 mm beam reaches shows the film's paper colour.
    const auto [cx, cy] = to_screen(camera_, on_detector(0.9f, 0.9f));
    EXPECT_TRUE(near(pixel(running, cx, cy), kPaper, 3))
        << show(pixel(running, cx, cy)) << " at " << cx << "," << cy;
    // The field box's centre shows the volume while running.
    const auto [bx, by] = to_screen(camera_, {0.0f, 0.0f, 0.0f});
    EXPECT_FALSE(near(pixel(running, bx, by), kBackground, 6)) << show(pixel(running, bx, by));

    int frames = 0;
    while (!session_->run().display_complete() && frames < 2000) {
        auto f = frame();
        ASSERT_TRUE(f) << f.error().report();
        ++frames;
    }
    ASSERT_TRUE(session_->run().display_complete()) << "not complete after " << frames << " frames";
    EXPECT_FALSE(scene_->benchmark_mode());
    // The engine's one frame counter and timer advanced with the frames.
    EXPECT_GT(engine_->benchmark_results().frames, 0u);
    EXPECT_EQ(engine_->frame_count() % 30, 0u);

    // Counts were recorded and the completion export wrote a radiograph.
    auto counts = engine_->read_counts();
    ASSERT_TRUE(counts) << counts.error().report();
    const std::uint64_t total = std::accumulate(counts->begin(), counts->end(), std::uint64_t{0});
    EXPECT_GT(total, 10000u);
    bool png = false;
    for (const auto& entry : fs::directory_iterator(session_->auto_export_dir)) {
        png = png || entry.path().extension() == ".png";
    }
    EXPECT_TRUE(png);

    // Complete: the volume and the marker are back.
    scene_->update_camera(camera_);
    const imaging::RgbImage done = capture("scene_complete.png");
    EXPECT_TRUE(near(pixel(done, 2, 2), kBackground, 2)) << show(pixel(done, 2, 2));
    EXPECT_FALSE(near(pixel(done, bx, by), kBackground, 6))
        << "no field volume at the box centre: " << show(pixel(done, bx, by));
    const auto [mx, my] =
        to_screen(camera_, {source_position()[0], source_position()[1], source_position()[2]});
    const Rgb marker = pixel(done, mx, my);
    EXPECT_GT(marker.r, marker.b + 40) << "no source marker: " << show(marker);

    // Face on, the film is darkened where the beam hit: some pixels about the
    // plane's centre differ from the paper, none near its corners.
    camera::Camera face_on = camera::Camera::initial(camera_.viewport_width, camera_.viewport_height);
    face_on.target = on_detector(0.0f, 0.0f);
    face_on.yaw = 0.0f;
    face_on.pitch = 0.1f;
    face_on.distance = 0.15f;
    face_on.update_matrices();
    scene_->update_camera(face_on);
    const imaging::RgbImage film = capture("scene_detector.png");
    auto exposed = [&](camera::Vec3 at, int half) {
        const auto [x0, y0] = to_screen(face_on, at);
        int n = 0;
        for (int dy = -half; dy <= half; ++dy)
            for (int dx = -half; dx <= half; ++dx) {
                n += !near(pixel(film, x0 + dx, y0 + dy), kPaper, 3);
            }
        return n;
    };
    EXPECT_GT(exposed(on_detector(0.0f, 0.0f), 50), 50);
    EXPECT_EQ(exposed(on_detector(0.9f, 0.9f), 10), 0);

    // Orbiting moves the scene: the plane's centre lands elsewhere.
    const auto before = to_screen(camera_, on_detector(0.0f, 0.0f));
    camera_.left_drag = true;
    camera_.handle_mouse_move(600, 300);
    camera_.handle_mouse_move(750, 350);
    scene_->update_camera(camera_);
    capture("scene_orbited.png");
    EXPECT_NE(to_screen(camera_, on_detector(0.0f, 0.0f)), before);
}

TEST_F(Scene, ResizeRecreatesTheSwapchainAndTheNextFrameDraws) {
    load();
    ASSERT_TRUE(frame());
    window_->set_size(800, 600);
    bool resized = false;
    for (int i = 0; i < 200 && !resized; ++i) {
        auto f = frame();
        ASSERT_TRUE(f) << f.error().report();
        const auto [w, h] = window_->framebuffer_size();
        if (f->needs_resize || (w == 800 && h == 600)) {
            ASSERT_TRUE(scene_->resize(w, h));
            resized = scene_->extent() == viewer::Extent{800, 600};
        }
    }
    ASSERT_TRUE(resized);
    // A minimised window (0 × 0) changes nothing.
    ASSERT_TRUE(scene_->resize(0, 600));
    EXPECT_EQ(scene_->extent(), (viewer::Extent{800, 600}));

    camera_.viewport_width = 800;
    camera_.viewport_height = 600;
    camera_.update_matrices();
    scene_->update_camera(camera_);
    const imaging::RgbImage img = capture("scene_resized.png");
    ASSERT_EQ(img.width, 800u);
    ASSERT_EQ(img.height, 600u);
    EXPECT_TRUE(near(pixel(img, 2, 2), kBackground, 2)) << show(pixel(img, 2, 2));
    const auto [cx, cy] = to_screen(camera_, on_detector(0.9f, 0.9f));
    EXPECT_TRUE(near(pixel(img, cx, cy), kPaper, 3)) << show(pixel(img, cx, cy));
}
