// What the viewer's detector plane shows and how: the display settings changed by
// the keyboard and the panel (full-scale count, gamma, exposure, log scale,
// colormap), and the parameter blocks of the three scene shaders with the
// values the display side places in them. Pure data, no GPU.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "camera/camera.hpp"
#include "physics/layouts.hpp"

namespace tarvosk::scene {

using camera::Mat4;

// The detector shader's colour maps, in the order of `colormap_mode`.
enum class ColormapMode : std::uint32_t { RcfFilm = 0, Scientific = 1, Grayscale = 2, Hot = 3, Inverted = 4 };
inline constexpr std::uint32_t kColormapCount = 5;

// "RCF Film (realistic)", "Scientific (dark→light)", "Grayscale", "Hot", "Inverted grayscale".
std::string_view colormap_long_name(std::uint32_t mode);
// The short form of the status line: "RCF", "Sci", "Gray", "Hot", "Inv".
std::string_view colormap_short_name(std::uint32_t mode);

struct DisplaySettings {
    float max_count = 100.0f;  // count that maps to full scale
    float gamma = 0.5f;
    float exposure = 1.0f;
    std::uint32_t use_log_scale = 1;
    std::uint32_t colormap_mode = 0;

    // The scaling of a simulation start: average hits per pixel a = n / pixels of
    // the count image (1024² unless the detector asks another grid),
    // max count = max(50·a, 100), log scale on, gamma 0.7, exposure 1. Logs
    // "  Display: max_count=… (avg/pixel=…), log_scale=…, exposure=…".
    void reset_for_start(std::uint32_t n_particles, std::uint64_t image_pixels = 1024ull * 1024ull);
    // gamma = clamp(gamma + delta, 0.2, 2.0); logs "Gamma: {:.2}".
    void adjust_gamma(float delta);
    // exposure = clamp(exposure × factor, 0.1, 10.0); logs "Exposure: {:.2}".
    void adjust_exposure(float factor);
    // The next of the five maps, after the last the first; logs "Colormap: {}".
    void toggle_colormap();
    // Logs "Log scale: ON" / "Log scale: OFF".
    void toggle_log_scale();
    // "Colormap: RCF | Log: ON | Exp: 1.0 | Gamma: 0.70".
    std::string display_info() const;
};

// The detector plane's parameter block (vertex and fragment stages), 132 bytes.
struct DetectorParams {
    Mat4 view_proj = camera::identity();
    physics::Vec4 detector_pos{0.0f, 0.0f, 1.0f, 0.0f};
    physics::Vec4 detector_normal{1.0f, 0.0f, 0.0f, 0.0f};
    physics::Vec4 detector_extent{0.25f, 0.25f, 0.0f, 0.0f};
    float max_count = 100.0f;
    float gamma = 0.5f;
    float exposure = 1.0f;
    std::uint32_t use_log_scale = 1;
    std::uint32_t colormap_mode = 0;
};

// The source marker's parameter block (vertex and fragment stages), 96 bytes.
struct MarkerParams {
    Mat4 view_proj = camera::identity();
    physics::Vec4 position{0.0f, 0.0f, 0.0f, 0.01f};  // centre; w = half size of the billboard
    physics::Vec4 color{1.0f, 0.15f, 0.1f, 1.0f};
};

// The field volume's parameter block (fragment stage), 192 bytes.
struct VolumeParams {
    Mat4 inv_view_proj = camera::identity();
    Mat4 view_proj = camera::identity();
    physics::Vec4 camera_pos{0.0f, 0.0f, 0.0f, 1.0f};
    physics::Vec4 volume_min{0.0f, 0.0f, 0.0f, 0.0f};
    physics::Vec4 volume_max{1.0f, 1.0f, 1.0f, 0.0f};
    float step_size = 0.005f;  // m
    float density_scale = 0.5f;
    float brightness = 10.0f;  // per tesla
    std::uint32_t num_steps = 128;
};

// The block sizes: 132, 96 and 192 bytes in the shaders (std140); the C++ records
// round up to their alignment, so copies use these.
inline constexpr std::uint32_t kDetectorParamsBytes = 132;
inline constexpr std::uint32_t kMarkerParamsBytes = 96;
inline constexpr std::uint32_t kVolumeParamsBytes = 192;

// The blocks' member lists, from which the build writes the shaders' declarations
// (tools/glsl_layouts emits "<NAME>_MEMBERS" into scene.glsl); the std140 offsets
// are checked against these records here and in the generator.
inline constexpr physics::GlslField kDetectorParamsFields[] = {
    TARVOSK_GLSL_FIELD("mat4", DetectorParams, view_proj),
    TARVOSK_GLSL_FIELD("vec4", DetectorParams, detector_pos),
    TARVOSK_GLSL_FIELD("vec4", DetectorParams, detector_normal),
    TARVOSK_GLSL_FIELD("vec4", DetectorParams, detector_extent),
    TARVOSK_GLSL_FIELD("float", DetectorParams, max_count),
    TARVOSK_GLSL_FIELD("float", DetectorParams, gamma),
    TARVOSK_GLSL_FIELD("float", DetectorParams, exposure),
    TARVOSK_GLSL_FIELD("uint", DetectorParams, use_log_scale),
    TARVOSK_GLSL_FIELD("uint", DetectorParams, colormap_mode),
};
inline constexpr physics::GlslField kMarkerParamsFields[] = {
    TARVOSK_GLSL_FIELD("mat4", MarkerParams, view_proj),
    TARVOSK_GLSL_FIELD("vec4", MarkerParams, position),
    TARVOSK_GLSL_FIELD("vec4", MarkerParams, color),
};
inline constexpr physics::GlslField kVolumeParamsFields[] = {
    TARVOSK_GLSL_FIELD("mat4", VolumeParams, inv_view_proj),
    TARVOSK_GLSL_FIELD("mat4", VolumeParams, view_proj),
    TARVOSK_GLSL_FIELD("vec4", VolumeParams, camera_pos),
    TARVOSK_GLSL_FIELD("vec4", VolumeParams, volume_min),
    TARVOSK_GLSL_FIELD("vec4", VolumeParams, volume_max),
    TARVOSK_GLSL_FIELD("float", VolumeParams, step_size),
    TARVOSK_GLSL_FIELD("float", VolumeParams, density_scale),
    TARVOSK_GLSL_FIELD("float", VolumeParams, brightness),
    TARVOSK_GLSL_FIELD("uint", VolumeParams, num_steps),
};
inline constexpr physics::GlslRecord kSceneGlslBlocks[] = {
    {"DETECTOR_PARAMS", kDetectorParamsBytes, kDetectorParamsFields},
    {"MARKER_PARAMS", kMarkerParamsBytes, kMarkerParamsFields},
    {"VOLUME_PARAMS", kVolumeParamsBytes, kVolumeParamsFields},
};
static_assert(!physics::glsl_layout_mismatch(kSceneGlslBlocks[0], false) &&
              !physics::glsl_layout_mismatch(kSceneGlslBlocks[1], false) &&
              !physics::glsl_layout_mismatch(kSceneGlslBlocks[2], false));
static_assert(sizeof(DetectorParams) >= kDetectorParamsBytes && sizeof(MarkerParams) >= kMarkerParamsBytes &&
              sizeof(VolumeParams) >= kVolumeParamsBytes);

// The scene's blocks and the values placed in them.
struct SceneParams {
    DetectorParams detector;
    VolumeParams volume;
    MarkerParams marker;

    // After a camera change: the camera's matrices and eye into the volume block,
    // its view-projection into the marker block, and the detector block refreshed
    // from the camera, the detector plane of `sim` and the display settings.
    void update_camera(const camera::Camera& camera, const physics::SimParams& sim,
                       const DisplaySettings& settings);
    // A field box uploaded: the volume's corners.
    void set_field_box(const physics::SimParams& sim);
    // A simulation loaded: the marker at the source, half size
    // max(0.03 × field box x extent, 0.002 m).
    void set_source(std::array<float, 3> source_position, const physics::SimParams& sim);
    // A simulation started: the volume camera of the field box for `aspect`, the
    // march settings (step = half diagonal / 128, density 0.15, brightness 8,
    // 256 steps); logs "  Volume camera: pos=…, looking at …".
    void frame_volume_at_start(const physics::SimParams& sim, float aspect);
};

// The lines printed when a simulation starts in the viewer: a blank line, the
// controls block, a blank line.
std::vector<std::string> start_help_lines();

}  // namespace tarvosk::scene
