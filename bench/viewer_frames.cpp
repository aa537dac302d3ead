// bench_viewer_frames: frame rate of the viewer's scene in a 1280 × 720 window
// and the push throughput inside the frame loop against the batch loop.
//
//   DISPLAY=:N bench_viewer_frames [deck] [n_particles] [frames]
//
// Loads the deck (default examples/zpinch_parallel.toml, 200000 protons) into an
// engine set up as the viewer's (dispatches of kFrameBatchProtons) and measures,
// each over the given number of frames (default 60):
//  1. frames per second while the simulation runs (the whole scene: detector,
//     translucent field volume, 512 proton tracks read back and redrawn when a
//     step completes, the radiograph pane; each frame pushes the slice of a step
//     its frame-time budget allows, the device idled after each present), the
//     particle-steps per second that gives and the slice it settled on;
//  2. engine steps in the batch loop (run_compute_step, two dispatches in
//     flight) on a fresh load: the batch's particle-steps per second;
//  3. frames per second of the whole scene (detector, field volume, tracks,
//     marker, radiograph pane) with the simulation stopped, and of the scene
//     without each of the volume, the tracks and the pane: where an idle frame goes.
// Presentation is FIFO: under Xvfb the window system does not throttle it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "camera/camera.hpp"
#include "engine/run.hpp"
#include "engine/vulkan/renderer.hpp"
#include "overrides/overrides.hpp"
#include "setup/simulation.hpp"
#include "viewer/display.hpp"
#include "viewer/window.hpp"

using namespace tarvosk;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int fail_with(const Error& e) {
    std::fprintf(stderr, "Error: %s\n", e.report().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string deck = argc > 1 ? argv[1] : "examples/zpinch_parallel.toml";
    const std::string n = argc > 2 ? argv[2] : "200000";
    const int frames = argc > 3 ? std::atoi(argv[3]) : 60;

    auto window = viewer::Window::create("Tarvosk", 1280, 720);
    if (!window) return fail_with(window.error());
    auto ctx = (*window)->create_context();
    if (!ctx) return fail_with(ctx.error());
    auto made = engine::vulkan::Renderer::new_headless(*ctx);
    if (!made) return fail_with(made.error());
    engine::vulkan::Renderer& engine = **made;

    engine.set_track_count(engine::kDefaultTrackCount);
    engine.set_batch_limit(viewer::kFrameBatchProtons);
    engine::Run run(std::move(*made));
    const std::vector<overrides::ConfigOverride> list{*overrides::parse_override("source.n_particles=" + n)};
    auto load = [&]() -> Result<void> {
        auto read = setup::load(deck, list, {}, setup::Stage::Read);
        if (!read) return fail(std::move(read.error()));
        return run.load(std::move(*read));
    };
    if (auto ok = load(); !ok) return fail_with(ok.error());

    const auto [fw, fh] = (*window)->framebuffer_size();
    auto display = viewer::Display::create(engine, fw, fh);
    if (!display) return fail_with(display.error());
    run.add_observer(**display);
    if (auto ok = (*display)->simulation_loaded(run.simulation()->source_position,
                                                run.simulation()->field.b_magnitude_range().second);
        !ok)
        return fail_with(ok.error());
    // The viewer's layout: the scene on the left 60 %, the pane on the right.
    const std::uint32_t pane_w = std::min<std::uint32_t>(fw * 2 / 5, fh);
    (*display)->set_layout(
        fw - pane_w, viewer::PaneRect{static_cast<float>(fw - pane_w) + 56.0f, 30.0f,
                                      static_cast<float>(pane_w) - 140.0f, static_cast<float>(fh) - 74.0f});
    std::uint32_t tracks_frame = UINT32_MAX;
    auto refresh_tracks = [&]() -> Result<void> {
        // As the viewer: read again only when a step has completed.
        if (engine.frame_count() == tracks_frame) return {};
        tracks_frame = engine.frame_count();
        auto tracks = engine.read_tracks();
        if (!tracks) return fail(std::move(tracks.error()));
        (*display)->set_tracks(*tracks);
        return {};
    };
    camera::Camera cam = camera::Camera::initial(fw - pane_w, fh);
    cam.yaw = 1.1f;
    cam.look_at_bounds({-0.09f, -0.045f, -0.045f}, {0.16f, 0.045f, 0.045f});
    (*display)->update_camera(cam);
    const double particles = engine.particle_count();

    // 1. The running simulation in benchmark mode.
    run.start();
    Clock::time_point t = Clock::now();
    std::uint32_t least_slice = UINT32_MAX, most_slice = 0;
    for (int i = 0; i < frames; ++i) {
        (*window)->poll_events();
        if (auto f = (*display)->render_frame_with_ui(nullptr, run.running()); !f)
            return fail_with(f.error());
        least_slice = std::min(least_slice, (*display)->push_slicer().slice);
        most_slice = std::max(most_slice, (*display)->push_slicer().slice);
        if (auto r = run.after_frame(); !r) return fail_with(r.error());
        if (auto r = refresh_tracks(); !r) return fail_with(r.error());
    }
    const double running_s = seconds_since(t);
    // Whole steps of every proton, and the part of the step under way.
    const double pushed = particles * engine.frame_count() + engine.step_protons_done();
    const double frame_steps_per_s = pushed * engine::kStepsPerDispatch / running_s;
    const std::uint32_t slice = (*display)->push_slicer().slice;

    // 2. The batch loop over the same number of steps, on a fresh load.
    run.pause();
    if (auto ok = load(); !ok) return fail_with(ok.error());
    engine.start_simulation();
    t = Clock::now();
    int steps = 0;
    for (; steps < frames; ++steps) {
        auto done = engine.run_compute_step();
        if (!done) return fail_with(done.error());
        if (*done) break;
    }
    if (auto r = engine.read_hits(); !r) return fail_with(r.error());  // waits for the device
    const double batch_s = seconds_since(t);
    const double batch_steps_per_s = particles * 100.0 * (steps + (steps < frames)) / batch_s;
    run.pause();

    // 3. The whole scene, simulation stopped; then without each of its parts.
    if (auto r = refresh_tracks(); !r) return fail_with(r.error());
    (*display)->update_camera(cam);
    auto idle_fps = [&]() -> Result<double> {
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < frames; ++i) {
            (*window)->poll_events();
            if (auto f = (*display)->render_frame_with_ui(nullptr, run.running()); !f) return fail(f.error());
        }
        if (auto r = engine.read_hits(); !r) return fail(r.error());  // waits for the device
        return frames / seconds_since(t0);
    };
    auto scene_fps = idle_fps();
    if (!scene_fps) return fail_with(scene_fps.error());
    scene::FieldTransfer transfer = (*display)->field_transfer();
    transfer.visible = false;
    (*display)->set_field_transfer(transfer);
    auto no_volume_fps = idle_fps();
    if (!no_volume_fps) return fail_with(no_volume_fps.error());
    transfer.visible = true;
    (*display)->set_field_transfer(transfer);
    (*display)->set_tracks_visible(false);
    auto no_tracks_fps = idle_fps();
    if (!no_tracks_fps) return fail_with(no_tracks_fps.error());
    (*display)->set_tracks_visible(true);
    const viewer::PaneRect pane = (*display)->pane();
    (*display)->set_layout(fw - pane_w, viewer::PaneRect{});
    auto no_pane_fps = idle_fps();
    if (!no_pane_fps) return fail_with(no_pane_fps.error());
    (*display)->set_layout(fw - pane_w, pane);

    std::printf("window %ux%u, %.0f protons, %d frames each\n", fw, fh, particles, frames);
    std::printf(
        "running, whole scene:   %8.1f fps   %.3f billion particle-steps/s   (%u to %u protons a frame, "
        "%u at the end)\n",
        frames / running_s, frame_steps_per_s / 1e9, least_slice, most_slice, slice);
    std::printf("batch loop:                           %.3f billion particle-steps/s\n",
                batch_steps_per_s / 1e9);
    std::printf("frame loop / batch:     %8.1f %%\n", 100.0 * frame_steps_per_s / batch_steps_per_s);
    std::printf("stopped, whole scene:   %8.1f fps\n", *scene_fps);
    std::printf("  without the volume:   %8.1f fps\n", *no_volume_fps);
    std::printf("  without the tracks:   %8.1f fps\n", *no_tracks_fps);
    std::printf("  without the pane:     %8.1f fps\n", *no_pane_fps);
    run.remove_observer(**display);
    (*display)->cleanup();
    engine.cleanup();
    return 0;
}
