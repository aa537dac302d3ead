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
#include <utility>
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

// How the field volume maps |B| to colour and opacity: a window [lo, hi] in tesla,
// read on a log scale (the default: fields span decades, from the coil's core to
// the fringe) or a linear one; below the window a sample is clear, above it the
// colormap's top. `opacity` is what a ray along the whole box diagonal through
// field at the top of the window accumulates, so the box stays translucent and
// the detector and the tracks behind it stay visible.
struct FieldTransfer {
    float lo_t = 1e-3f;  // T
    float hi_t = 1.0f;   // T
    bool log_scale = true;
    float opacity = 0.35f;
    bool visible = true;

    // The window for a field whose largest |B| is `max_t`: [max/1000, max] on the
    // log scale, [0, max] on the linear one (a field-free box gets [1e-6, 1e-3]).
    void fit(float max_t);
    // Both ends times `factor` (the window moves up or down along the log axis).
    void shift(float factor);
    // The transfer input in [0, 1] of a magnitude (0 below the window, 1 above).
    float normalized(float b_t) const;
    // The magnitude (T) at transfer input u in [0, 1]; normalized's inverse inside the window.
    float magnitude_at(float u) const;
    // Tick values (T) for the legend inside the window: the decades on a log
    // scale (with 2 and 5 between them when the window spans under two
    // decades), 1-2-5 steps on a linear one; never empty.
    std::vector<float> ticks() const;
    // "Field window: 1e-3 T .. 1 T (log)".
    std::string describe() const;
};

// Samples of the volume's march along the longest chord of the field box (the
// diagonal); a shorter chord gets as many as it needs at the same spacing.
inline constexpr std::uint32_t kVolumeSamples = 48;

// Samples of the volume's perceptual colormap (viridis), even in the transfer
// input, that the shader interpolates between.
inline constexpr std::uint32_t kVolumeColormapKnots = 16;

// The field volume's parameter block (fragment stage), 464 bytes.
struct VolumeParams {
    Mat4 inv_view_proj = camera::identity();
    Mat4 view_proj = camera::identity();
    physics::Vec4 camera_pos{0.0f, 0.0f, 0.0f, 1.0f};
    physics::Vec4 volume_min{0.0f, 0.0f, 0.0f, 0.0f};
    physics::Vec4 volume_max{1.0f, 1.0f, 1.0f, 0.0f};
    float step_size = 0.005f;  // m
    std::uint32_t num_steps = kVolumeSamples;
    float pad_[2]{};  // std140 starts the vec4 below on 16 bytes
    // The transfer function: window low and high (T), log scale (1) or linear (0),
    // the opacity along the box diagonal.
    physics::Vec4 transfer{1e-3f, 1.0f, 1.0f, 0.35f};
    // The colormap's knots, even in the transfer input u: colour, and as alpha the
    // optical depth along the box diagonal, −ln(1 − opacity·u) (set_transfer).
    std::array<physics::Vec4, kVolumeColormapKnots> colormap{};
};

// The block sizes: 132, 96 and 464 bytes in the shaders (std140); the C++ records
// round up to their alignment, so copies use these.
inline constexpr std::uint32_t kDetectorParamsBytes = 132;
inline constexpr std::uint32_t kMarkerParamsBytes = 96;
inline constexpr std::uint32_t kVolumeParamsBytes = 464;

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
    TARVOSK_GLSL_FIELD("uint", VolumeParams, num_steps),
    TARVOSK_GLSL_FIELD("vec4", VolumeParams, transfer),
    TARVOSK_GLSL_FIELD("vec4[16]", VolumeParams, colormap),
};
static_assert(kVolumeColormapKnots == 16, "the GLSL type of VolumeParams::colormap");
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
    // A field box uploaded: the volume's corners and a march that crosses the
    // whole box (step = diagonal / kVolumeSamples, kVolumeSamples steps).
    void set_field_box(const physics::SimParams& sim);
    // The transfer function into the volume block, with the optical depth of
    // each colormap knot (its alpha).
    void set_transfer(const FieldTransfer& transfer);
    // A simulation loaded: the marker at the source, half size
    // max(0.03 × field box x extent, 0.002 m).
    void set_source(std::array<float, 3> source_position, const physics::SimParams& sim);
    // A simulation started: logs the volume camera of the field box for `aspect`
    // ("  Volume camera: pos=…, looking at …"). The volume keeps the orbit
    // camera's matrices, so the box is drawn where the rest of the scene is.
    void frame_volume_at_start(const physics::SimParams& sim, float aspect);
};

// The flat radiograph pane beside the 3-D scene: the detector plane seen face on
// through an orthographic map into the pane's rectangle, the whole detector
// fitted at zoom 1, the centre moved by the pan. Plane coordinates (a, b) are
// metres along the detector plane's right and up axes, as the detector shader
// builds them from its normal, from the detector centre.
struct PaneView {
    float zoom = 1.0f;   // 1: the whole detector fits
    float pan_a = 0.0f;  // m, the plane point at the pane's centre
    float pan_b = 0.0f;  // m

    // Half the pane's width and height in plane metres for a pane of aspect w/h.
    std::pair<float, float> half_extent(const physics::SimParams& sim, float aspect) const;
    // The view-projection for the detector shader: a plane point (a, b) lands at
    // NDC ((a − pan_a)/half_w, −(b − pan_b)/half_h), depth 0.
    Mat4 view_proj(const physics::SimParams& sim, float aspect) const;
    // The plane point (m) under a pane position given in [0, 1]² (x right, y down).
    std::pair<float, float> plane_at(const physics::SimParams& sim, float aspect, float x, float y) const;
    // Zooms by `factor` about the pane position (x, y) in [0, 1]², which keeps its
    // plane point; zoom stays in [0.25, 256].
    void zoom_about(const physics::SimParams& sim, float aspect, float x, float y, float factor);
};

// How many protons a frame of a running simulation pushes, so that frames stay
// near `target_ms` however many protons there are: all of them while that is
// quick enough; otherwise the slice follows the ratio of the target to the last
// frame's time (a frame costs about drawing + slice × cost per proton, so the
// frame time settles on the target), by at most ×2 or ÷2 a frame, and never
// below a sixteenth of the protons, so a step still ends within 16 frames.
struct PushSlicer {
    double target_ms = 80.0;
    std::uint32_t slice = 0;  // protons of the next frame; 0 until the first frame

    // The slice for the next frame, after a frame of `last_frame_ms` that pushed
    // the current slice (none measured yet: pass a negative time).
    std::uint32_t next(std::uint32_t total, double last_frame_ms);
};

// A rectangle of pixels in a viewport (x right, y down from its top left).
struct PixelRect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};

// The pixels of a viewport of w × h that the box [lo, hi] (m) covers through
// `view_proj`: the bounding rectangle of its eight projected corners with a
// pixel of margin, NDC (−1, −1) at the top left as the rasterizer maps it; the
// whole viewport when a corner lies on or behind the eye plane (w ≤ 0); empty
// when the box is off screen. The volume's rays hit the box only there.
PixelRect box_footprint(const Mat4& view_proj, const physics::Vec4& lo, const physics::Vec4& hi,
                        std::uint32_t w, std::uint32_t h);

// The detector plane's right and up axes as the detector shader builds them:
// up0 = (0, 1, 0) unless |n.y| ≥ 0.99, then (1, 0, 0); right = normalize(up0 × n); up = n × right.
std::pair<camera::Vec3, camera::Vec3> detector_axes(const physics::SimParams& sim);

// The lines printed when a simulation starts in the viewer: a blank line, the
// controls block, a blank line.
std::vector<std::string> start_help_lines();

}  // namespace tarvosk::scene
