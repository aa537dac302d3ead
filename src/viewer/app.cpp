/*
 * Runs the interactive viewer: a GLFW window whose Vulkan display draws a 3-D scene of the loaded
 * simulation beside a radiograph pane, with an ImGui panel over them. A single Viewer object
 * receives the window's callbacks and also observes the run, updating the panel from progress and
 * end reports. run_interactive_viewer creates it and calls resume, which builds the window, GPU
 * context, renderer, session, display and UI. The loop then polls events and redraws. Each redraw
 * builds the UI pass, acts on the panel's requests and the session's frame, handles pending
 * resizes, then renders. Teardown happens in shut_down, in an order that releases observers and
 * GPU objects before what they depend on.
 */
#include "viewer/app.hpp"

#include <volk.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "camera/camera.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "engine/progress.hpp"
#include "engine/run.hpp"
#include "engine/vulkan/renderer.hpp"
#include "imaging/colormap.hpp"
#include "imaging/figure.hpp"
#include "imaging/quantity.hpp"
#include "scene/settings.hpp"
#include "setup/simulation.hpp"
#include "viewer/display.hpp"
#include "viewer/panel.hpp"
#include "viewer/session.hpp"
#include "viewer/ui.hpp"
#include "viewer/ui_renderer.hpp"
#include "viewer/window.hpp"

namespace tarvosk::viewer {

namespace {

namespace fs = std::filesystem;

// Log target of every message the viewer writes.
constexpr std::string_view kTarget = "tarvosk";
// The radiograph pane's margins around its image, in points: axes and labels on
// the left and at the bottom, the colour bar on the right.
constexpr float kPaneLeft = 56.0f;
constexpr float kPaneRight = 84.0f;
constexpr float kPaneTop = 30.0f;
// apply_layout multiplies these margins by the window's content scale to get pixels, while the
// overlay code uses them as they are, in points.
constexpr float kPaneBottom = 44.0f;

// Written line by line to the log by the h, H and ? keys, followed by the display's own info.
const char* const kHelpLines[] = {
    "=== KEYBOARD CONTROLS ===",
    "  Space   - Toggle simulation",
    "  C       - Cycle colormap (RCF film / Scientific / Grayscale / Hot / Inverted)",
    "  L       - Toggle log scale",
    "  +/-     - Adjust exposure",
    "  [/]     - Adjust gamma",
    "  V       - Toggle field volume",
    "  ,/.     - Field window down/up (x0.5 / x2)",
    "  T       - Toggle proton tracks",
    "  S       - Save detector data (CSV)",
    "  P       - Export radiograph package (raw counts, processed counts, PNG, metadata)",
    "  H/?     - Show this help",
    "  Esc     - Exit",
};

// The viewer: window, keys and mouse, the panel and the event loop. Runs go
// through a RunSession (the same Run and run-directory recorder as a batch
// run); the Display draws them.
class Viewer final : public engine::RunObserver {
public:
    // Only stores the options; nothing is created until resume.
    explicit Viewer(ViewerOptions options) : options_(std::move(options)) {}
    // shut_down runs even when the loop never ran, so partial creation is also torn down in order.
    ~Viewer() override { shut_down(); }

    // Creates the window and everything that needs it; false on a creation failure.
    bool resume();
    void loop();
    // Set only when resume fails to create the window, the Vulkan context or the renderer.
    bool failure_exit() const { return failure_exit_; }

private:
    // GLFW calls these through the window's user pointer.
    static Viewer& of(GLFWwindow* w) { return *static_cast<Viewer*>(glfwGetWindowUserPointer(w)); }
    void install_callbacks();
    void on_mouse_button(int button, int action, int mods);
    void on_cursor(double x, double y);
    void on_scroll(double x, double y);
    void on_key(int key, int scancode, int action, int mods);
    void on_char(unsigned int codepoint);
    void on_close();

    // engine::RunObserver: the panel follows the run's counters.
    void on_progress(const engine::RunProgress& progress) override;
    void on_display_complete(const Result<std::vector<std::uint32_t>>& counts) override;
    Result<void> on_end(const engine::RunResult& result) override;

    void redraw();
    // The overlays of the 3-D scene in the UI pass: the HUD, the field's colour
    // bar with its tesla ticks, the tracks' colour bar.
    void draw_overlays();
    void draw_pane_overlay(ImDrawList* dl, float scale);
    // The 3-D scene and the radiograph pane side by side for the window's size.
    void apply_layout();
    // The count image for the pane's cursor readout (read now and then while running).
    void refresh_counts();
    bool cursor_in_pane() const;
    // The display's scene settings into the panel's controls, and back.
    void sync_scene_controls();
    void apply_scene_controls(const panel::SceneControls& controls);
    void refresh_tracks();
    Result<void> load_into_run(const std::filesystem::path& deck);
    void handle_preview(const std::string& path);
    void handle_run(const std::string& out);
    void export_png(std::string_view failure);
    void camera_changed();
    // Only sets the flag; loop checks it right after polling events, so no redraw follows in the
    // same iteration.
    void exit_loop() { exit_requested_ = true; }
    void cleanup_renderer();
    void shut_down();

    ViewerOptions options_;
    std::unique_ptr<Window> window_;
    gpu::context::SharedContext context_;
    // Taken from the renderer before it is moved into the session; it stays valid while session_
    // lives and is cleared in shut_down after the session is released.
    engine::vulkan::Renderer* engine_ = nullptr;  // owned by the session's run
    std::unique_ptr<RunSession> session_;
    std::unique_ptr<Display> display_;
    std::unique_ptr<UiRenderer> ui_renderer_;
    std::unique_ptr<UiContext> ui_;
    std::optional<panel::Gui> panel_;
    std::optional<camera::Camera> camera_;
    std::string previewed_deck_;                   // the deck of the panel's summary
    std::optional<engine::RunProgress> progress_;  // the running push's last progress
    double fps_ = 0.0;                             // frames per second, smoothed
    std::uint32_t seen_frame_ = 0;                 // the engine frame of the last progress
    std::chrono::steady_clock::time_point last_frame_ = std::chrono::steady_clock::now();
    // UINT32_MAX makes the next refresh_tracks read tracks, unless the engine's frame count
    // happens to equal it.
    std::uint32_t track_frame_ = UINT32_MAX;  // the engine frame of the drawn tracks
    // Handed to the engine only at the next load_into_run.
    std::uint32_t track_count_ = engine::kDefaultTrackCount;
    std::vector<std::uint32_t> counts_;  // the count image as last read, for the cursor readout
    // Time of the last periodic count read, used to allow one read per second.
    std::chrono::steady_clock::time_point counts_read_{};
    // Negative until the first cursor event, which on_cursor uses to skip panning on that event.
    std::pair<double, double> cursor_{-1.0, -1.0};  // physical pixels
    // The pane's axes as the run's figure has them: the deck's [render] plane and
    // the detector → object-plane scaling of the loaded set-up.
    imaging::AxesPlane pane_axes_ = imaging::AxesPlane::Detector;
    imaging::ObjectPlane pane_object_;
    // Set by a press over the pane; cleared by any button release.
    bool pane_drag_ = false;
    // Set by the size and scale callbacks and by a frame that needs a resize; acted on at the
    // start of the next redraw's resize step.
    bool resize_pending_ = false;
    bool failure_exit_ = false;
    bool exit_requested_ = false;
};

// Creation order: window, Vulkan context, headless renderer with session and display, camera, UI
// renderer and context, panel, callbacks, then the command-line deck. A second call returns true
// at once because the window already exists. Only the first three failures are fatal; a missing UI
// renderer or context only disables the overlay and panel drawing.
bool Viewer::resume() {
    if (window_) return true;
    log::info(kTarget, "Creating window...");
    auto window = viewer::Window::create("Tarvosk", 1280, 720);
    if (!window) {
        log::error(kTarget, "Failed to create window: {}", window.error().message());
        // Each fatal failure also stops the loop and makes run_interactive_viewer return 1.
        failure_exit_ = true;
        exit_loop();
        return false;
    }
    window_ = std::move(*window);
    log::info(kTarget, "Initializing Vulkan...");
    auto context = window_->create_context();
    if (!context) {
        log::error(kTarget, "Failed to initialize Vulkan: {}", context.error().message());
        failure_exit_ = true;
        exit_loop();
        return false;
    }
    context_ = *context;
    log::info(kTarget, "Vulkan initialized: {}", context_->device_name);

    // Called at once, so the three ways renderer creation can fail share one error report.
    auto created = [&]() -> Result<void> {
        auto engine = engine::vulkan::Renderer::new_headless(context_);
        if (!engine) return fail(engine.error());
        engine_ = engine->get();
        engine_->set_batch_limit(kFrameBatchProtons);
        SessionOptions session;
        session.argv = options_.argv;
        session.overrides = options_.overrides;
        session.output_dir = options_.output_dir;
        session.hits = options_.hits;
        session.strict = options_.strict;
        session_ = std::make_unique<RunSession>(std::move(*engine), std::move(session));
        const auto [w, h] = window_->framebuffer_size();
        auto display = Display::create(*engine_, w, h);
        if (!display) return fail(display.error());
        display_ = std::move(*display);
        // Both observers are removed again in shut_down before the display and session are
        // destroyed.
        session_->run().add_observer(*display_);
        session_->run().add_observer(*this);
        return {};
    }();
    if (!created) {
        log::error(kTarget, "Failed to create renderer: {}", created.error().message());
        failure_exit_ = true;
        exit_loop();
        return false;
    }
    log::info(kTarget, "Renderer created");

    const auto [w, h] = window_->framebuffer_size();
    camera_ = camera::Camera::initial(w, h);
    display_->update_camera(*camera_);

    // Needs the display's render pass, so it can only come after the display.
    auto ui_renderer = UiRenderer::create(context_, engine_->allocator(), display_->render_pass());
    if (ui_renderer) {
        ui_renderer_ = std::move(*ui_renderer);
    } else {
        log::warn(kTarget, "Failed to create the UI renderer: {}", ui_renderer.error().message());
    }
    auto ui = UiContext::create(window_->handle());
    if (ui) {
        ui_ = std::move(*ui);
    } else {
        log::warn(kTarget, "Failed to create the UI context: {}", ui.error().message());
    }
    panel_.emplace();
    panel_->output_dir = "output/run";
    install_callbacks();
    log::info(kTarget, "GUI initialized");

    if (!options_.deck) {
        log::info(kTarget, "No config provided - select a preset from the GUI and press Run");
    } else {
        // The panel shows the deck of the command line as it shows a custom
        // file: its name in the deck row, its summary, or why it did not load.
        const std::string deck = *options_.deck;
        panel_->custom_path = deck;
        panel_->preset = panel::Preset::custom(deck);
        // A deck that fails to load leaves the viewer open with the error in the panel; resume
        // still returns true.
        if (auto loaded = load_into_run(*options_.deck); !loaded) {
            log::error(kTarget, "Failed to load simulation: {}", loaded.error().message());
            panel_->set_run_state(panel::Error{loaded.error().message()});
        } else {
            panel_->set_deck_display(
                panel::DeckDisplay::from_config(session_->run().simulation()->config, deck));
            previewed_deck_ = deck;
        }
    }
    return true;
}

// The deck through the batch run's setup and Run; the display follows.
Result<void> Viewer::load_into_run(const fs::path& deck) {
    // The track count chosen in the panel takes effect here, before the new load.
    engine_->set_track_count(track_count_);
    progress_.reset();
    // Reset so the new run's first progress report counts as a new step.
    seen_frame_ = 0;
    // Negative until the new run reports progress.
    if (panel_) panel_->progress = -1.0;
    if (auto loaded = session_->load(deck); !loaded) return loaded;
    const setup::LoadedSimulation& sim = *session_->run().simulation();
    // The object-plane scaling is kept only when the deck's axes are on the object plane;
    // otherwise a default ObjectPlane is stored.
    pane_axes_ = session_->render_settings().axes;
    pane_object_ =
        pane_axes_ == imaging::AxesPlane::Object ? session_->export_info().object : imaging::ObjectPlane{};
    const float max_b = sim.field.b_magnitude_range().second;
    if (auto shown = display_->simulation_loaded(sim.source_position, max_b); !shown) return shown;
    // The camera frames the whole set-up: field box, source and detector.
    if (camera_) {
        // The bounds start at the field box and grow to take in the source and a cube of half-side
        // r around the detector centre, so the detector fits whatever its orientation. Example: a
        // detector at z = 0.5 with extents 0.02 and 0.01 gives r = 0.02 and adds z from 0.48 to
        // 0.52.
        const physics::SimParams& p = engine_->params();
        camera::Vec3 lo = p.field_min.xyz();
        camera::Vec3 hi = p.field_max.xyz();
        auto include = [&](camera::Vec3 v) {
            lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
            hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
        };
        include({sim.source_position[0], sim.source_position[1], sim.source_position[2]});
        const float r = std::max(p.detector_extent.x, p.detector_extent.y);
        include(p.detector_pos.xyz() - camera::Vec3{r, r, r});
        include(p.detector_pos.xyz() + camera::Vec3{r, r, r});
        camera_->look_at_bounds(lo, hi);
    }
    // Forces refresh_tracks to read the new run's tracks even if the frame count repeats.
    track_frame_ = UINT32_MAX;
    refresh_tracks();
    sync_scene_controls();
    counts_.clear();
    // The previous deck's pan and zoom do not carry over.
    display_->pane_view() = {};
    apply_layout();
    return {};
}

// Example at scale 1: a 1600×900 framebuffer with a simulation gives pane_w = min(640, 900) = 640
// and a 960-pixel scene. The image then sits at x = 1016, y = 30, with size 500×826, since the
// margins add up to 140 across and 74 down.
void Viewer::apply_layout() {
    if (!window_ || !display_) return;
    const auto [w, h] = window_->framebuffer_size();
    // A minimized window reports a zero size; the layout is left as it was.
    if (w == 0 || h == 0) return;
    // The pane takes the right 40 % (at most a square) once a simulation is loaded
    // and the window is wide enough for both.
    const bool pane = session_ && session_->run().simulation() && w >= 640;
    const std::uint32_t pane_w = pane ? std::min<std::uint32_t>(w * 2 / 5, h) : 0;
    // The image inside margins that hold its axes (left, bottom) and its colour bar (right).
    float scale = 1.0f;
    float scale_y = 1.0f;
    glfwGetWindowContentScale(window_->handle(), &scale, &scale_y);
    PaneRect image{};
    if (pane_w > 0) {
        image = {static_cast<float>(w - pane_w) + kPaneLeft * scale, kPaneTop * scale,
                 static_cast<float>(pane_w) - (kPaneLeft + kPaneRight) * scale,
                 static_cast<float>(h) - (kPaneTop + kPaneBottom) * scale};
        // An image under 16 pixels either way is cleared, yet the scene still keeps only w -
        // pane_w.
        if (image.width < 16.0f || image.height < 16.0f) image = {};
    }
    display_->set_layout(w - pane_w, image);
    if (camera_) {
        // The camera's viewport is narrowed to the scene's width so its aspect matches what is
        // drawn.
        camera_->viewport_width = w - pane_w;
        camera_->viewport_height = h;
        camera_changed();
    }
}

// Both the cursor and the pane rectangle are in physical pixels.
bool Viewer::cursor_in_pane() const {
    return display_ &&
           display_->pane().contains(static_cast<float>(cursor_.first), static_cast<float>(cursor_.second));
}

// The final count image replaces the periodic reads; a failed result keeps the last one.
void Viewer::on_display_complete(const Result<std::vector<std::uint32_t>>& counts) {
    if (counts) counts_ = *counts;
}

// Reads only while the run is running and before its display is complete, at most once a second; a
// failed read keeps the previous counts.
void Viewer::refresh_counts() {
    if (!session_ || !session_->run().running() || session_->run().display_complete()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - counts_read_ < std::chrono::seconds(1)) return;
    counts_read_ = now;
    if (auto c = session_->run().engine().read_counts()) counts_ = std::move(*c);
}

// Reads only when the engine's frame count has moved since the last read. track_frame_ is updated
// before the read, so a failed read is not retried until the frame count moves again; the old
// tracks stay drawn.
void Viewer::refresh_tracks() {
    if (!display_ || !engine_ || engine_->frame_count() == track_frame_) return;
    track_frame_ = engine_->frame_count();
    auto tracks = engine_->read_tracks();
    if (!tracks) {
        log::warn(kTarget, "Failed to read the proton tracks: {}", tracks.error().message());
        return;
    }
    display_->set_tracks(*tracks);
}

void Viewer::sync_scene_controls() {
    if (!panel_ || !display_) return;
    panel_->scene.field = display_->field_transfer();
    panel_->scene.tracks_visible = display_->tracks_visible();
    // The panel holds the colouring as an int: 1 for energy, 0 for deflection.
    panel_->scene.track_coloring = display_->track_coloring() == TrackColoring::Energy ? 1 : 0;
    panel_->scene.track_count = static_cast<int>(track_count_);
}

void Viewer::apply_scene_controls(const panel::SceneControls& c) {
    if (!display_) return;
    display_->set_field_transfer(c.field);
    display_->set_tracks_visible(c.tracks_visible);
    const TrackColoring coloring = c.track_coloring == 1 ? TrackColoring::Energy : TrackColoring::Deflection;
    if (coloring != display_->track_coloring()) display_->set_track_coloring(coloring);
    // A negative control value is stored as 0.
    if (static_cast<std::uint32_t>(c.track_count) != track_count_) {
        track_count_ = static_cast<std::uint32_t>(std::max(c.track_count, 0));
        // Only logged here; the engine gets the count at the next load_into_run.
        log::info(kTarget, "Tracks per run: {} (from the next run)", track_count_);
    }
}

// The latest report is kept for the HUD in draw_overlays.
void Viewer::on_progress(const engine::RunProgress& p) {
    progress_ = p;
    const double fraction =
        engine::progress_fraction(p.counters.finished(), p.total, p.steps, p.expected_steps);
    // Every 10th step: the share of the work, steps counted (once: a step may
    // take several frames).
    const bool new_step = p.frame != seen_frame_;
    seen_frame_ = p.frame;
    if (new_step && p.frame > 0 && p.frame % 10 == 0) {
        log::info(kTarget, "Progress: {}% (step {} of ~{} per proton, {} of {} protons ended)",
                  fixed(100.0 * fraction, 1), std::min(p.steps, p.expected_steps), p.expected_steps,
                  p.counters.finished(), p.total);
    }
    if (!panel_) return;
    panel_->progress = fraction;
    const auto& c = p.counters;
    // Protons that ran out of steps ended without a hit too.
    panel_->hits = c.hits;
    // The sum is taken in 64 bits and capped at the uint32 maximum, so it cannot wrap.
    panel_->exits = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::uint64_t{c.exits} + c.out_of_steps, std::numeric_limits<std::uint32_t>::max()));
    panel_->total = p.total;
}

// Example: 1000 hits with a count-image sum of 940 gives 940 on the detector and 60 off it. If the
// sum exceeds the hits, off-detector is 0.
Result<void> Viewer::on_end(const engine::RunResult& result) {
    // The four outcomes as the run directory counts them: the binned protons are
    // the count image's sum; the other plane crossings fell outside the detector.
    std::uint64_t binned = 0;
    for (std::uint32_t c : result.counts) binned += c;
    const auto& c = result.counters;
    const panel::Outcomes outcomes{binned, c.hits > binned ? c.hits - binned : 0, c.exits, c.out_of_steps};
    log::info(kTarget,
              "Run outcomes: {} on the detector, {} off the detector, {} left the domain, {} out of steps",
              outcomes.on_detector, outcomes.off_detector, outcomes.left_domain, outcomes.out_of_steps);
    if (panel_) panel_->outcomes = outcomes;
    // Always succeeds, so the viewer never fails the end of a run.
    return {};
}

// The user pointer is set before any callback, so of() finds this Viewer. The lambdas capture
// nothing, so they convert to the plain function pointers GLFW takes. Size and scale changes only
// raise resize_pending_; redraw does the work.
void Viewer::install_callbacks() {
    GLFWwindow* w = window_->handle();
    glfwSetWindowUserPointer(w, this);
    glfwSetFramebufferSizeCallback(w, [](GLFWwindow* win, int width, int height) {
        log::debug(kTarget, "Window resized to {}x{}", width, height);
        of(win).resize_pending_ = true;
    });
    glfwSetWindowContentScaleCallback(w, [](GLFWwindow* win, float sx, float) {
        log::debug(kTarget, "Scale factor changed to {}", fixed(sx, 2));
        of(win).resize_pending_ = true;
    });
    glfwSetWindowCloseCallback(w, [](GLFWwindow* win) { of(win).on_close(); });
    glfwSetMouseButtonCallback(
        w, [](GLFWwindow* win, int b, int a, int m) { of(win).on_mouse_button(b, a, m); });
    glfwSetCursorPosCallback(w, [](GLFWwindow* win, double x, double y) { of(win).on_cursor(x, y); });
    glfwSetScrollCallback(w, [](GLFWwindow* win, double x, double y) { of(win).on_scroll(x, y); });
    glfwSetKeyCallback(w, [](GLFWwindow* win, int k, int s, int a, int m) { of(win).on_key(k, s, a, m); });
    glfwSetCharCallback(w, [](GLFWwindow* win, unsigned int c) { of(win).on_char(c); });
    // Focus and cursor-enter events matter only to the UI context and are dropped without one.
    glfwSetWindowFocusCallback(w, [](GLFWwindow* win, int f) {
        if (of(win).ui_) of(win).ui_->focus(f);
    });
    glfwSetCursorEnterCallback(w, [](GLFWwindow* win, int e) {
        if (of(win).ui_) of(win).ui_->cursor_enter(e);
    });
}

// Recomputes the matrices before the display copies the camera.
void Viewer::camera_changed() {
    if (!camera_) return;
    camera_->update_matrices();
    if (display_) display_->update_camera(*camera_);
}

// The UI takes the event first. A press over the pane starts a pane pan instead of a camera drag.
// A release of either the left or the right button ends both camera drags.
void Viewer::on_mouse_button(int button, int action, int mods) {
    if (ui_ && ui_->mouse_button(button, action, mods)) return;
    // A drag that starts over the pane pans it.
    if (action == GLFW_PRESS && cursor_in_pane()) {
        pane_drag_ = true;
        return;
    }
    if (action == GLFW_RELEASE) pane_drag_ = false;
    if (!camera_) return;
    if (action == GLFW_PRESS) {
        if (button == GLFW_MOUSE_BUTTON_LEFT) camera_->left_drag = true;
        if (button == GLFW_MOUSE_BUTTON_RIGHT) camera_->right_drag = true;
    } else if (action == GLFW_RELEASE &&
               (button == GLFW_MOUSE_BUTTON_LEFT || button == GLFW_MOUSE_BUTTON_RIGHT)) {
        camera_->left_drag = false;
        camera_->right_drag = false;
        // Forgetting the last cursor keeps the next drag from jumping from where the previous one
        // ended.
        camera_->last_cursor.reset();
    }
}

void Viewer::on_cursor(double x, double y) {
    // When the UI context claims the cursor, neither cursor_ nor the camera is updated.
    if (ui_ && ui_->cursor_moved()) return;
    if (!camera_) return;
    // GLFW reports logical coordinates; the camera works in physical pixels.
    float sx = 1.0f;
    float sy = 1.0f;
    glfwGetWindowContentScale(window_->handle(), &sx, &sy);
    const std::pair<double, double> before = cursor_;
    // Stored in physical pixels, the units the pane rectangle uses.
    cursor_ = {x * sx, y * sy};
    if (pane_drag_ && display_ && before.first >= 0.0) {
        const PaneRect& pane = display_->pane();
        auto& view = display_->pane_view();
        const auto [hw, hh] = view.half_extent(display_->sim_params(), pane.aspect());
        // Pixels become plane units through 2·half-extent per pane width. Horizontal motion is
        // subtracted so the image follows the cursor; vertical motion is added because screen y
        // grows downward. Example: hw = 0.01 and a 500-pixel pane, dragged 50 pixels right, lower
        // pan_a by 0.002.
        view.pan_a -= static_cast<float>(cursor_.first - before.first) * 2.0f * hw / pane.width;
        view.pan_b += static_cast<float>(cursor_.second - before.second) * 2.0f * hh / pane.height;
        return;
    }
    camera_->handle_mouse_move(static_cast<float>(x) * sx, static_cast<float>(y) * sy);
    if (display_) display_->update_camera(*camera_);
}

void Viewer::on_scroll(double x, double y) {
    if (ui_ && ui_->scroll(x, y)) return;
    // The cursor's position as a fraction of the pane is the fixed point of the zoom. One line up
    // multiplies by 1.2; one line down multiplies by 1/1.2.
    if (cursor_in_pane()) {
        // The wheel zooms the pane about the cursor, 1.2 per line.
        const PaneRect& pane = display_->pane();
        display_->pane_view().zoom_about(display_->sim_params(), pane.aspect(),
                                         static_cast<float>((cursor_.first - pane.x) / pane.width),
                                         static_cast<float>((cursor_.second - pane.y) / pane.height),
                                         std::pow(1.2f, static_cast<float>(y)));
        return;
    }
    if (!camera_) return;
    const float s = static_cast<float>(y);  // lines
    // The distance is divided by 1 + 0.1 per line and clamped to [0.01, 100]. Example: one line up
    // gives distance/1.1; one line down gives distance/0.9.
    camera_->distance = std::clamp(camera_->distance / (s * 0.1f + 1.0f), 0.01f, 100.0f);
    camera_changed();
}

// Writes into the session's output directory. The failure argument only picks the log level:
// "exit" warns, anything else is an error.
void Viewer::export_png(std::string_view failure) {
    auto exported = [&]() -> Result<fs::path> { return session_->export_png(session_->output_dir()); }();
    if (exported) {
        log::info(kTarget, "Saved radiograph to {}", debug(*exported));
    } else if (failure == "exit") {
        log::warn(kTarget, "Failed to export PNG on exit: {}", exported.error().message());
    } else {
        log::error(kTarget, "Failed to export PNG: {}", exported.error().message());
    }
}

void Viewer::on_key(int key, int scancode, int action, int mods) {
    // Only presses and repeats act, after the UI has had its chance to take the key.
    if (ui_ && ui_->key(key, scancode, action, mods)) return;
    if (action != GLFW_PRESS && action != GLFW_REPEAT) return;
    switch (key) {
        case GLFW_KEY_TAB:
            if (panel_) {
                panel_->visible = !panel_->visible;
                log::info(kTarget, "GUI {}", panel_->visible ? "shown" : "hidden");
            }
            break;
        case GLFW_KEY_SPACE:
            if (session_) {
                engine::Run& run = session_->run();
                run.running() ? run.pause() : run.start();
            }
            break;
        case GLFW_KEY_ESCAPE:
            // The GPU objects are released before the loop stops; since the loop breaks right
            // after polling, redraw does not run on them.
            cleanup_renderer();
            exit_loop();
            break;
        default:
            break;
    }
}

// Character keys compare exactly: "r" is not "R".
void Viewer::on_char(unsigned int c) {
    // Letters arrive as typed characters, so each case lists both the lowercase and the uppercase
    // form; 'r' only logs.
    if (ui_ && ui_->character(c)) return;
    switch (c) {
        case 'r':
            log::info(kTarget, "R pressed - reset particles");
            break;
        case 's':
        case 'S': {
            // The file name is the deck's stem, or "output" when there is no deck or the stem is
            // empty.
            std::string name = "output";
            if (session_ && session_->deck()) {
                const std::string stem = session_->deck()->stem().string();
                if (!stem.empty()) name = stem;
            }
            if (!session_) break;
            auto saved = session_->export_hit_table(name);
            if (saved) {
                log::info(kTarget, "Saved detector data to {}", debug(*saved));
            } else {
                log::error(kTarget, "Failed to export: {}", saved.error().message());
            }
            break;
        }
        case 'p':
        case 'P':
            if (display_) export_png("key");
            break;
        case 'c':
        case 'C':
            if (display_) display_->toggle_colormap();
            break;
        case 'l':
        case 'L':
            if (display_) display_->toggle_log_scale();
            break;
        case '=':
        case '+':
            if (display_) display_->adjust_exposure(1.2f);
            break;
        case '-':
        case '_':
            if (display_) display_->adjust_exposure(0.8f);
            break;
        case '[':
        case '{':
            if (display_) display_->adjust_gamma(-0.1f);
            break;
        case ']':
        case '}':
            if (display_) display_->adjust_gamma(0.1f);
            break;
        case 'v':
        case 'V':
            if (display_) {
                scene::FieldTransfer t = display_->field_transfer();
                t.visible = !t.visible;
                display_->set_field_transfer(t);
                log::info(kTarget, "Field volume {}", t.visible ? "shown" : "hidden");
            }
            break;
        case ',':
        case '<':
        case '.':
        case '>':
            if (display_) {
                scene::FieldTransfer t = display_->field_transfer();
                // ',' and '<' halve the field window; '.' and '>' double it.
                t.shift(c == ',' || c == '<' ? 0.5f : 2.0f);
                display_->set_field_transfer(t);
                log::info(kTarget, "{}", t.describe());
            }
            break;
        case 't':
        case 'T':
            if (display_) {
                display_->set_tracks_visible(!display_->tracks_visible());
                log::info(kTarget, "Tracks {}", display_->tracks_visible() ? "shown" : "hidden");
            }
            break;
        case 'h':
        case 'H':
        case '?':
            for (const char* line : kHelpLines) log::info(kTarget, "{}", line);
            log::info(kTarget, "");
            if (display_) log::info(kTarget, "  {}", display_->display_info());
            break;
        default:
            break;
    }
    // A display setting reaches the screen with the next camera update.
    if (display_ && camera_) display_->update_camera(*camera_);
    sync_scene_controls();
}

// The radiograph is exported before the GPU objects are released; a failed export only warns.
void Viewer::on_close() {
    log::info(kTarget, "Close requested, shutting down...");
    if (display_) export_png("exit");
    cleanup_renderer();
    exit_loop();
}

// The deck is read only up to its configuration, with run off; the run session is untouched. On
// failure the panel shows the error and previewed_deck_ keeps the last good deck.
void Viewer::handle_preview(const std::string& path) {
    setup::LoadOptions options;
    options.run = false;
    auto preview = setup::load(path, {}, options, setup::Stage::Config);
    if (!preview) {
        log::warn(kTarget, "Failed to preview deck {}: {}", path, preview.error().message());
        panel_->set_run_state(panel::Error{preview.error().message()});
        return;
    }
    panel_->set_deck_display(panel::DeckDisplay::from_config(preview->config, path));
    previewed_deck_ = path;
    log::info(kTarget, "Previewed deck {}", path);
}

// The run directory is opened before loading, and the run starts only after both succeed; either
// failure leaves the panel in its error state.
void Viewer::handle_run(const std::string& out) {
    std::string deck = panel_->preset.config_path().value_or(std::string());
    // "-- Select preset --" after a preview keeps that deck's summary and Run: run
    // the deck the summary shows rather than no deck at all.
    if (deck.empty()) deck = previewed_deck_;
    log::info(kTarget, "GUI run: deck={} out={}", deck, out);
    if (auto opened = session_->open_run_directory(deck, out); !opened) {
        log::error(kTarget, "Failed to create run directory: {}", opened.error().message());
        panel_->set_run_state(panel::Error{opened.error().message()});
        return;
    }
    if (auto loaded = load_into_run(deck); !loaded) {
        log::error(kTarget, "Failed to load simulation: {}", loaded.error().message());
        panel_->set_run_state(panel::Error{loaded.error().message()});
        return;
    }
    session_->run().start();
    panel_->hits = 0;
    panel_->exits = 0;
    // The total is taken from the engine after the load, so it is the new deck's particle count.
    panel_->total = engine_->particle_count();
    panel_->set_run_state(panel::Running{});
}

// Order per frame: build the UI pass, then act on its scene change and its preview, run and export
// requests. After that the session's frame, the tracks and counts, any pending resize, the UI
// textures and the render follow. A completed frame turns the panel to Complete with the
// recorder's directory, or the output directory when no recorder exists.
void Viewer::redraw() {
    std::optional<UiOutput> ui_out;
    if (ui_ && panel_ && window_) {
        ui_->begin_pass();
        draw_overlays();
        panel_->render();
        ui_out = ui_->end_pass();
    }
    if (panel_) {
        if (auto controls = panel_->take_scene_change()) apply_scene_controls(*controls);
    }
    bool export_requested = false;
    if (panel_) {
        if (auto path = panel_->take_preview_request()) handle_preview(*path);
        if (auto out = panel_->take_run_request()) handle_run(*out);
        export_requested = panel_->take_export_request();
    }
    if (session_ && session_->after_frame() && panel_) {
        const run_dir::RunRecorder* recorder = session_->recorder();
        panel_->set_run_state(panel::Complete{recorder ? recorder->dir().root() : session_->output_dir()});
    }
    if (export_requested && display_) export_png("panel");
    refresh_tracks();
    refresh_counts();

    if (resize_pending_ && window_) {
        const auto [w, h] = window_->framebuffer_size();
        if (display_) {
            if (auto ok = display_->resize(w, h); !ok)
                log::error(kTarget, "Failed to resize: {}", ok.error().message());
        }
        resize_pending_ = false;
        if (camera_ && w > 0 && h > 0) {
            camera_->viewport_width = w;
            camera_->viewport_height = h;
            camera_changed();
        }
        apply_layout();
        return;  // a frame that resized draws nothing
    }
    if (ui_out && !ui_out->textures.empty() && ui_renderer_) {
        if (auto ok = ui_renderer_->apply_textures_delta(ui_out->textures); !ok) {
            log::warn(kTarget, "Failed to update the UI texture: {}", ok.error().message());
        }
    }
    if (!display_) return;
    UiJob job;
    const UiJob* job_ptr = nullptr;
    if (ui_out && ui_renderer_) {
        const auto [w, h] = window_->framebuffer_size();
        job.screen_width = static_cast<float>(w);
        job.screen_height = static_cast<float>(h);
        job.pixels_per_point = ui_out->pixels_per_point;
        // Captures job and ui_out by reference; both live until this function returns, after
        // render_frame_with_ui has used the callback.
        job.record = [&](VkCommandBuffer cmd, std::uint32_t slot) {
            return ui_renderer_->render(cmd, slot, ui_out->lists, {job.screen_width, job.screen_height},
                                        job.pixels_per_point);
        };
        job_ptr = &job;
    }
    // session_ exists whenever display_ does, since resume creates the session first.
    auto frame = display_->render_frame_with_ui(job_ptr, session_->run().running());
    if (!frame) {
        log::error(kTarget, "Render error: {}", frame.error().message());
    } else if (frame->needs_resize) {
        // The next redraw resizes before it draws again.
        resize_pending_ = true;
    }
}

namespace {

// "1.2e-3 T" style labels for ticks: three significant digits at most.
std::string tesla_label(float t) {
    // Example: 0.00123 gives "0.00123 T" and 1.23e-5 gives "1.23e-05 T".
    if (t == 0.0f) return "0 T";
    return fmt::format("{:.3g} T", t);
}

// A vertical colour bar at (x, y) of w × h with labelled ticks on its left: the
// colour at u = 0 at the bottom, `color(u)` in 64 bands, `label(u)` at each tick u.
template <typename Color>
void colour_bar(ImDrawList* dl, float x, float y, float w, float h, const char* title, Color color,
                const std::vector<std::pair<float, std::string>>& ticks) {
    // Each band is a vertical gradient, color(u1) along its top and color(u0) along its bottom, so
    // the bar runs smoothly from u = 0 at the bottom to 1 at the top. A tick at u is drawn at y +
    // h·(1 − u), and the title sits right-aligned above the bar.
    constexpr int kBands = 64;
    for (int i = 0; i < kBands; ++i) {
        const float u0 = static_cast<float>(i) / kBands;
        const float u1 = static_cast<float>(i + 1) / kBands;
        const ImU32 c0 = color(u0);
        const ImU32 c1 = color(u1);
        dl->AddRectFilledMultiColor(ImVec2(x, y + h * (1.0f - u1)), ImVec2(x + w, y + h * (1.0f - u0)), c1,
                                    c1, c0, c0);
    }
    dl->AddRect(ImVec2(x - 1, y - 1), ImVec2(x + w + 1, y + h + 1), IM_COL32(220, 220, 230, 255));
    const ImU32 text = IM_COL32(235, 235, 240, 255);
    // Labels on a dark backing: the scene behind them (a bright detector) may be light.
    const ImU32 backing = IM_COL32(0, 0, 0, 150);
    for (const auto& [u, label] : ticks) {
        const float ty = y + h * (1.0f - u);
        dl->AddLine(ImVec2(x - 5, ty), ImVec2(x, ty), text);
        const ImVec2 size = ImGui::CalcTextSize(label.c_str());
        const ImVec2 at(x - 8 - size.x, ty - size.y * 0.5f);
        dl->AddRectFilled(ImVec2(at.x - 2, at.y), ImVec2(at.x + size.x + 2, at.y + size.y), backing, 2.0f);
        dl->AddText(at, text, label.c_str());
    }
    const ImVec2 size = ImGui::CalcTextSize(title);
    const ImVec2 at(x + w - size.x, y - size.y - 4);
    dl->AddRectFilled(ImVec2(at.x - 2, at.y), ImVec2(at.x + size.x + 2, at.y + size.y), backing, 2.0f);
    dl->AddText(at, text, title);
}

// The field and track bars share this colormap.
ImU32 viridis(float u) {
    const imaging::Rgb c = imaging::apply_colormap(imaging::Colormap::Viridis, u);
    return IM_COL32(c[0], c[1], c[2], 255);
}

}  // namespace

void Viewer::draw_overlays() {
    const auto now = std::chrono::steady_clock::now();
    const double dt = std::chrono::duration<double>(now - last_frame_).count();
    last_frame_ = now;
    // The first frame sets the rate to 1/dt; later frames blend 0.9 of the old rate with 0.1 of
    // the new one. Example: at 60 fps, a 0.02 s frame gives 54 + 5 = 59.
    if (dt > 0.0) fps_ = fps_ == 0.0 ? 1.0 / dt : 0.9 * fps_ + 0.1 / dt;
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    const ImVec2 screen = ImGui::GetIO().DisplaySize;

    // The HUD, bottom left: frame rate, then the push in protons and steps, and time.
    std::string hud = fmt::format("{} fps", fixed(fps_, 1));
    if (progress_ && session_ && session_->run().loaded()) {
        const engine::RunProgress& p = *progress_;
        // A finished run shows 100 % whatever the counters say.
        const double f =
            session_->run().finished()
                ? 1.0
                : engine::progress_fraction(p.counters.finished(), p.total, p.steps, p.expected_steps);
        // With no estimate yet, the HUD shows "estimating" in place of the time left.
        const auto left = engine::seconds_left(f, p.elapsed_s);
        hud += fmt::format("  |  {} of {} protons finished  |  step {} of ~{}  |  {}%  |  {} elapsed, {}",
                           p.counters.finished(), p.total, std::min(p.steps, p.expected_steps),
                           p.expected_steps, fixed(100.0 * f, 1), engine::fmt_duration(p.elapsed_s),
                           left ? "~" + engine::fmt_duration(*left) + " left" : std::string("estimating"));
    }
    const ImVec2 hud_size = ImGui::CalcTextSize(hud.c_str());
    dl->AddRectFilled(ImVec2(6, screen.y - hud_size.y - 14), ImVec2(hud_size.x + 18, screen.y - 6),
                      IM_COL32(0, 0, 0, 150), 4.0f);
    dl->AddText(ImVec2(12, screen.y - hud_size.y - 10), IM_COL32(235, 235, 240, 255), hud.c_str());

    if (!display_ || !session_ || !session_->run().simulation()) return;
    // The pane rectangle is in pixels and ImGui draws in points; without a reported framebuffer
    // scale, 1 is used.
    const float scale =
        ImGui::GetIO().DisplayFramebufferScale.x > 0.0f ? ImGui::GetIO().DisplayFramebufferScale.x : 1.0f;
    draw_pane_overlay(dl, scale);
    // The field's colour bar, bottom right of the 3-D scene.
    const float bar_h = std::min(220.0f, screen.y * 0.35f);
    const float bar_w = 16.0f;
    // The bars sit left of the pane's margin when the pane is shown, else against the screen's
    // right edge; the track bar is 120 points further left.
    const float x =
        (display_->pane().width > 0.0f ? display_->pane().x / scale - kPaneLeft : screen.x) - bar_w - 16.0f;
    const float y = screen.y - bar_h - 40.0f;
    const scene::FieldTransfer& t = display_->field_transfer();
    if (t.visible) {
        std::vector<std::pair<float, std::string>> ticks;
        for (float v : t.ticks()) ticks.emplace_back(t.normalized(v), tesla_label(v));
        colour_bar(dl, x, y, bar_w, bar_h, t.log_scale ? "|B| (log)" : "|B|", viridis, ticks);
    }
    if (display_->tracks_visible()) {
        const auto [lo, hi] = display_->track_range();
        const bool energy = display_->track_coloring() == TrackColoring::Energy;
        std::vector<std::pair<float, std::string>> ticks;
        for (int i = 0; i <= 4; ++i) {
            const float u = static_cast<float>(i) / 4.0f;
            // Five evenly spaced labels from lo to hi, in MeV for energy and mrad for deflection.
            ticks.emplace_back(u, fmt::format("{:.3g}{}", lo + (hi - lo) * u, energy ? " MeV" : " mrad"));
        }
        colour_bar(dl, x - 120.0f, y, bar_w, bar_h, energy ? "track energy" : "track deflection", viridis,
                   ticks);
    }
}

// Everything is drawn in points, by dividing the pane's pixel rectangle by the scale. Nothing is
// drawn while the pane has no width.
void Viewer::draw_pane_overlay(ImDrawList* dl, float scale) {
    const PaneRect& pane = display_->pane();
    if (pane.width < 1.0f) return;
    const physics::SimParams& sim = display_->sim_params();
    const scene::PaneView& view = display_->pane_view();
    const float aspect = pane.aspect();
    // Points, not pixels, for the UI.
    const float x0 = pane.x / scale;
    const float y0 = pane.y / scale;
    const float w = pane.width / scale;
    const float h = pane.height / scale;
    const ImU32 text = IM_COL32(235, 235, 240, 255);
    const ImU32 frame = IM_COL32(150, 150, 170, 255);
    // A vertical rule at the outer edge of the pane's left margin separates it from the scene.
    dl->AddLine(ImVec2(x0 - kPaneLeft, 0.0f), ImVec2(x0 - kPaneLeft, y0 + h + kPaneBottom), frame, 2.0f);

    // mm axes along the bottom (y) and the left edge (z) of the image, in the
    // plane the run's figure uses: the detector plane's right (a) and up (b)
    // directions from its centre, or their projection onto the object plane.
    const auto [hw, hh] = view.half_extent(sim, aspect);
    const imaging::PlaneFrame labels = imaging::plane_frame(pane_axes_, pane_object_, 0.0, 0.0);
    const float axis_y = y0 + h + 2.0f;
    const float axis_x = x0 - 2.0f;
    dl->AddLine(ImVec2(axis_x, axis_y), ImVec2(x0 + w, axis_y), text);
    dl->AddLine(ImVec2(axis_x, y0), ImVec2(axis_x, axis_y), text);
    // The visible span is the pan centre ± half-extent, times 1e3 to give the mm the tick helper
    // takes.
    const double a_lo = (view.pan_a - hw) * 1e3, a_hi = (view.pan_a + hw) * 1e3;
    for (const auto& tick : imaging::plane_axis_ticks(pane_axes_, pane_object_, false, a_lo, a_hi, 6)) {
        const float px = x0 + static_cast<float>((tick.detector_mm - a_lo) / (a_hi - a_lo)) * w;
        dl->AddLine(ImVec2(px, axis_y), ImVec2(px, axis_y + 5.0f), text);
        const ImVec2 size = ImGui::CalcTextSize(tick.text.c_str());
        dl->AddText(ImVec2(px - size.x * 0.5f, axis_y + 6.0f), text, tick.text.c_str());
    }
    const double b_lo = (view.pan_b - hh) * 1e3, b_hi = (view.pan_b + hh) * 1e3;
    for (const auto& tick : imaging::plane_axis_ticks(pane_axes_, pane_object_, true, b_lo, b_hi, 6)) {
        // Screen y grows downward, so the top of the image is b_hi.
        const float py = y0 + static_cast<float>((b_hi - tick.detector_mm) / (b_hi - b_lo)) * h;
        dl->AddLine(ImVec2(axis_x - 5.0f, py), ImVec2(axis_x, py), text);
        const ImVec2 size = ImGui::CalcTextSize(tick.text.c_str());
        dl->AddText(ImVec2(axis_x - 8.0f - size.x, py - size.y * 0.5f), text, tick.text.c_str());
    }
    const ImVec2 title_size = ImGui::CalcTextSize(labels.y_label.c_str());
    dl->AddText(ImVec2(x0 + (w - title_size.x) * 0.5f, axis_y + 24.0f), text, labels.y_label.c_str());
    // The z axis's name above it, at the top left of the pane.
    const float top_y = y0 - kPaneTop + 6.0f;
    dl->AddText(ImVec2(x0 - kPaneLeft + 6.0f, top_y), text, labels.z_label.c_str());
    const float readout_x = x0 - kPaneLeft + 6.0f + ImGui::CalcTextSize(labels.z_label.c_str()).x + 16.0f;

    // The colour bar of the counts, top right of the pane, as the detector shader maps them.
    const scene::DisplaySettings& d = display_->settings();
    // Colormap modes above 4 are shown as mode 4.
    const auto colormap = static_cast<imaging::Colormap>(std::min<std::uint32_t>(d.colormap_mode, 4));
    // Inverts the shader's mapping u = (v·exposure)^gamma and then the scale. Example: with gamma
    // 1, exposure 1 and max_count 1000, u = 0.5 gives 500 on a linear scale and about 30.6 on a
    // log scale, since √1001 − 1 ≈ 30.6.
    auto count_at = [&](float u) {
        // value = clamp(v·exposure)^gamma → v, then the count of v on the scale.
        const double v = std::pow(static_cast<double>(u), 1.0 / d.gamma) / d.exposure;
        return d.use_log_scale ? std::exp(v * std::log(d.max_count + 1.0)) - 1.0 : v * d.max_count;
    };
    std::vector<std::pair<float, std::string>> ticks;
    for (int i = 0; i <= 4; ++i) {
        const float u = static_cast<float>(i) / 4.0f;
        ticks.emplace_back(u, fmt::format("{:.3g}", count_at(u)));
    }
    colour_bar(
        dl, x0 + w + kPaneRight - 22.0f, y0 + 20.0f, 14.0f, std::min(220.0f, h * 0.5f), "counts",
        [&](float u) {
            const imaging::Rgb c = imaging::apply_colormap(colormap, u);
            return IM_COL32(c[0], c[1], c[2], 255);
        },
        ticks);

    // The cursor's plane position and the count under it.
    if (cursor_in_pane()) {
        const auto [a, b] =
            view.plane_at(sim, aspect, static_cast<float>((cursor_.first - pane.x) / pane.width),
                          static_cast<float>((cursor_.second - pane.y) / pane.height));
        const bool on_object = pane_axes_ == imaging::AxesPlane::Object;
        const double y_mm = on_object ? pane_object_.y(a * 1e3) : a * 1e3;
        const double z_mm = on_object ? pane_object_.z(b * 1e3) : b * 1e3;
        std::string readout = fmt::format("({:.2f}, {:.2f}) mm", y_mm, z_mm);
        const engine::ImageSize image = session_->run().engine().image_size();
        // Plane positions from −extent to +extent map to column 0 through width and row 0 through
        // height, so row 0 is at the bottom edge of the plane.
        const double col = (a / sim.detector_extent.x * 0.5 + 0.5) * image.width;
        const double row = (b / sim.detector_extent.y * 0.5 + 0.5) * image.height;
        // The count is shown only when the cursor falls on a pixel and counts_ matches the image
        // size, so an empty or stale image adds nothing.
        if (col >= 0 && row >= 0 && col < image.width && row < image.height &&
            counts_.size() == image.pixels()) {
            readout += fmt::format(
                "  {} counts",
                counts_[static_cast<std::size_t>(row) * image.width + static_cast<std::size_t>(col)]);
        }
        dl->AddText(ImVec2(readout_x, top_y), text, readout.c_str());
    }
}

// Events are processed first, and a close or Escape among them ends the loop before another
// redraw.
void Viewer::loop() {
    while (!exit_requested_) {
        glfwPollEvents();
        if (exit_requested_) break;
        redraw();
    }
}

// Escape and closing call this, and the destructor calls it again through shut_down. The UI
// renderer is gone after the first call, while the display and engine cleanups run each time.
void Viewer::cleanup_renderer() {
    if (ui_renderer_) ui_renderer_.reset();  // waits for the device first
    if (display_) display_->cleanup();
    if (engine_) engine_->cleanup();
}

// Order: release GPU work, drop the UI context, unhook both observers before the display and
// session die, and clear engine_ because the session owned it. The GPU context and the window go
// last.
void Viewer::shut_down() {
    cleanup_renderer();
    ui_.reset();
    if (session_ && display_) session_->run().remove_observer(*display_);
    if (session_) session_->run().remove_observer(*this);
    display_.reset();
    session_.reset();
    engine_ = nullptr;
    context_.reset();
    window_.reset();
}

}  // namespace

// The inner scope destroys the Viewer, and with it everything in shut_down, before the shutdown
// message. The result is never an error: 1 only when resume failed, else 0.
Result<int> run_interactive_viewer(const ViewerOptions& options) {
    int status = 0;
    {
        Viewer viewer(options);
        if (viewer.resume()) viewer.loop();
        status = viewer.failure_exit() ? 1 : 0;
    }
    if (status == 0) log::info(kTarget, "Tarvosk shut down cleanly");
    return status;
}

}  // namespace tarvosk::viewer
