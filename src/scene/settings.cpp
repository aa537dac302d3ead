#include "scene/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "common/format.hpp"
#include "common/log.hpp"

namespace tarvosk::scene {

namespace {

constexpr std::string_view kTarget = "tarvosk::gpu::renderer";

physics::Vec4 vec4(camera::Vec3 v, float w) { return {v.x, v.y, v.z, w}; }
std::array<float, 3> xyz(camera::Vec3 v) { return {v.x, v.y, v.z}; }
std::string_view on_off(std::uint32_t flag) { return flag ? "ON" : "OFF"; }

}  // namespace

std::string_view colormap_long_name(std::uint32_t mode) {
    switch (mode) {
        case 0: return "RCF Film (realistic)";
        case 1: return "Scientific (dark→light)";
        case 2: return "Grayscale";
        case 3: return "Hot";
        default: return "Inverted grayscale";
    }
}

std::string_view colormap_short_name(std::uint32_t mode) {
    switch (mode) {
        case 0: return "RCF";
        case 1: return "Sci";
        case 2: return "Gray";
        case 3: return "Hot";
        default: return "Inv";
    }
}

void DisplaySettings::reset_for_start(std::uint32_t n_particles, std::uint64_t image_pixels) {
    const double avg = static_cast<double>(n_particles) / static_cast<double>(std::max<std::uint64_t>(image_pixels, 1));
    max_count = static_cast<float>(std::max(50.0 * avg, 100.0));
    use_log_scale = 1;
    gamma = 0.7f;
    exposure = 1.0f;
    log::info(kTarget, "  Display: max_count={:.0f} (avg/pixel={:.1f}), log_scale={}, exposure={}", max_count,
              avg, use_log_scale != 0, display(exposure));
}

void DisplaySettings::adjust_gamma(float delta) {
    gamma = std::clamp(gamma + delta, 0.2f, 2.0f);
    log::info(kTarget, "Gamma: {:.2f}", gamma);
}

void DisplaySettings::adjust_exposure(float factor) {
    exposure = std::clamp(exposure * factor, 0.1f, 10.0f);
    log::info(kTarget, "Exposure: {:.2f}", exposure);
}

void DisplaySettings::toggle_colormap() {
    colormap_mode = (colormap_mode + 1) % kColormapCount;
    log::info(kTarget, "Colormap: {}", colormap_long_name(colormap_mode));
}

void DisplaySettings::toggle_log_scale() {
    use_log_scale = use_log_scale == 0 ? 1 : 0;
    log::info(kTarget, "Log scale: {}", on_off(use_log_scale));
}

std::string DisplaySettings::display_info() const {
    return fmt::format("Colormap: {} | Log: {} | Exp: {:.1f} | Gamma: {:.2f}", colormap_short_name(colormap_mode),
                       on_off(use_log_scale), exposure, gamma);
}

void SceneParams::update_camera(const camera::Camera& camera, const physics::SimParams& sim,
                                const DisplaySettings& settings) {
    volume.inv_view_proj = camera.inv_view_proj;
    volume.view_proj = camera.view_proj;
    volume.camera_pos = vec4(camera.eye(), 1.0f);
    marker.view_proj = camera.view_proj;
    detector.view_proj = camera.view_proj;
    detector.detector_pos = sim.detector_pos;
    detector.detector_normal = sim.detector_normal;
    detector.detector_extent = sim.detector_extent;
    detector.max_count = settings.max_count;
    detector.gamma = settings.gamma;
    detector.exposure = settings.exposure;
    detector.use_log_scale = settings.use_log_scale;
    detector.colormap_mode = settings.colormap_mode;
}

void SceneParams::set_field_box(const physics::SimParams& sim) {
    volume.volume_min = sim.field_min;
    volume.volume_max = sim.field_max;
}

void SceneParams::set_source(std::array<float, 3> source_position, const physics::SimParams& sim) {
    const float half = std::max(0.03f * (sim.field_max.x - sim.field_min.x), 0.002f);
    marker.position = {source_position[0], source_position[1], source_position[2], half};
    marker.color = {1.0f, 0.15f, 0.1f, 1.0f};
}

void SceneParams::frame_volume_at_start(const physics::SimParams& sim, float aspect) {
    const camera::VolumeView v = camera::volume_view(sim.field_min.xyz(), sim.field_max.xyz(), aspect);
    volume.inv_view_proj = v.inv_view_proj;
    volume.camera_pos = vec4(v.eye, 1.0f);
    set_field_box(sim);
    volume.step_size = v.half_diagonal / 128.0f;
    volume.density_scale = 0.15f;
    volume.brightness = 8.0f;
    volume.num_steps = 256;
    log::info(kTarget, "  Volume camera: pos={}, looking at {}", debug(xyz(v.eye)), debug(xyz(v.center)));
}

std::vector<std::string> start_help_lines() {
    return {"",
            "=== CONTROLS ===",
            "  Space  - Pause/resume simulation",
            "  C      - Cycle colormap (RCF film / Scientific / Grayscale / Hot / Inverted)",
            "  L      - Toggle log scale",
            "  +/-    - Adjust exposure",
            "  [/]    - Adjust gamma",
            "  S      - Export detector data to CSV",
            "  P      - Export radiograph as PNG",
            "  H      - Show help",
            "  Mouse  - Orbit (left), Pan (right), Zoom (scroll)",
            "  PNG auto-exports to output/png/ on completion",
            ""};
}

}  // namespace tarvosk::scene
