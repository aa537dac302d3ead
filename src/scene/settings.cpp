/*
 * Computes what the viewer draws. DisplaySettings keeps the detector image's colour scale (max
 * count, log scale, gamma, exposure, colormap) and logs each change. FieldTransfer maps field
 * magnitudes in tesla to a 0–1 transfer input, used both for volume opacity and for axis ticks.
 * SceneParams copies the camera, the simulation geometry and these settings into the volume,
 * marker and detector parameter blocks. PaneView adds a flat view of the detector plane that zooms
 * and pans, box_footprint bounds a box's rectangle on screen, and PushSlicer sizes a per-frame
 * slice of work from the last frame's duration.
 */
#include "scene/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "common/format.hpp"
#include "common/log.hpp"

namespace tarvosk::scene {

namespace {

constexpr std::string_view kTarget = "tarvosk::gpu::renderer";

physics::Vec4 vec4(camera::Vec3 v, float w) { return {v.x, v.y, v.z, w}; }
std::array<float, 3> xyz(camera::Vec3 v) { return {v.x, v.y, v.z}; }
std::string_view on_off(std::uint32_t flag) { return flag ? "ON" : "OFF"; }

}  // namespace

// Modes 0–3 have their own names; every other value, 4 included, reads as inverted grayscale, the
// fifth entry in the C help line.
std::string_view colormap_long_name(std::uint32_t mode) {
    switch (mode) {
        case 0:
            return "RCF Film (realistic)";
        case 1:
            return "Scientific (dark→light)";
        case 2:
            return "Grayscale";
        case 3:
            return "Hot";
        default:
            return "Inverted grayscale";
    }
}

// Short forms for the status line, with the same fallback as colormap_long_name for modes above 3.
std::string_view colormap_short_name(std::uint32_t mode) {
    switch (mode) {
        case 0:
            return "RCF";
        case 1:
            return "Sci";
        case 2:
            return "Gray";
        case 3:
            return "Hot";
        default:
            return "Inv";
    }
}

// max_count, the top of the colour scale, is 50 times the average hits per pixel, never below 100.
// For example, 1,000,000 particles on 1000×1000 pixels gives avg 1 and max_count 100, while on
// 100×100 pixels avg is 100 and max_count 5000. Zero pixels counts as one, so nothing divides by
// zero.
void DisplaySettings::reset_for_start(std::uint32_t n_particles, std::uint64_t image_pixels) {
    const double avg =
        static_cast<double>(n_particles) / static_cast<double>(std::max<std::uint64_t>(image_pixels, 1));
    max_count = static_cast<float>(std::max(50.0 * avg, 100.0));
    use_log_scale = 1;
    gamma = 0.7f;
    exposure = 1.0f;
    log::info(kTarget, "  Display: max_count={:.0f} (avg/pixel={:.1f}), log_scale={}, exposure={}", max_count,
              avg, use_log_scale != 0, display(exposure));
}

// Gamma stays within 0.2–2.0; a step past either end stops there.
void DisplaySettings::adjust_gamma(float delta) {
    gamma = std::clamp(gamma + delta, 0.2f, 2.0f);
    log::info(kTarget, "Gamma: {:.2f}", gamma);
}

void DisplaySettings::adjust_exposure(float factor) {
    // Exposure multiplies, so repeated presses change it by equal ratios, kept within 0.1–10.
    exposure = std::clamp(exposure * factor, 0.1f, 10.0f);
    log::info(kTarget, "Exposure: {:.2f}", exposure);
}

void DisplaySettings::toggle_colormap() {
    // Wraps back to mode 0 after the last of kColormapCount modes.
    colormap_mode = (colormap_mode + 1) % kColormapCount;
    log::info(kTarget, "Colormap: {}", colormap_long_name(colormap_mode));
}

void DisplaySettings::toggle_log_scale() {
    use_log_scale = use_log_scale == 0 ? 1 : 0;
    log::info(kTarget, "Log scale: {}", on_off(use_log_scale));
}

std::string DisplaySettings::display_info() const {
    return fmt::format("Colormap: {} | Log: {} | Exp: {:.1f} | Gamma: {:.2f}",
                       colormap_short_name(colormap_mode), on_off(use_log_scale), exposure, gamma);
}

void SceneParams::update_camera(const camera::Camera& camera, const physics::SimParams& sim,
                                const DisplaySettings& settings) {
    // Every block gets the same view_proj. The detector block also takes the detector plane from
    // `sim` and the colour-scale settings, so a DisplaySettings change only reaches the detector
    // block when this runs again.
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
    const float dx = sim.field_max.x - sim.field_min.x;
    const float dy = sim.field_max.y - sim.field_min.y;
    const float dz = sim.field_max.z - sim.field_min.z;
    const float diagonal = std::sqrt(dx * dx + dy * dy + dz * dz);
    // kVolumeSamples across the diagonal, fewer across shorter chords: the
    // translucent field is smooth on that scale, and the march is most of a
    // frame's cost on a CPU driver.
    if (diagonal > 0.0f && std::isfinite(diagonal)) volume.step_size = diagonal / kVolumeSamples;
    // num_steps is set even when step_size is kept: a box with a zero or non-finite diagonal
    // leaves the previous step_size in place.
    volume.num_steps = kVolumeSamples;
}

void SceneParams::set_transfer(const FieldTransfer& t) {
    // transfer packs the window ends, the log flag as 1 or 0, and the opacity. The opacity is
    // zeroed when the field is hidden, which gives every knot below zero optical depth.
    volume.transfer = {t.lo_t, t.hi_t, t.log_scale ? 1.0f : 0.0f, t.visible ? t.opacity : 0.0f};
    // The optical depth along the box diagonal at each knot's transfer input u:
    // τ = −ln(1 − opacity·u), so a step of ds lets exp(−τ·ds/D) through.
    for (std::uint32_t i = 0; i < kVolumeColormapKnots; ++i) {
        // u runs from 0 to 1 across the knots, and opacity·u is capped at 0.999 so τ stays finite.
        // With opacity 0.5 the last knot gets τ = −ln 0.5 ≈ 0.69 and the first gets 0.
        const double u = static_cast<double>(i) / (kVolumeColormapKnots - 1);
        const double o = std::clamp(static_cast<double>(volume.transfer.w) * u, 0.0, 0.999);
        volume.colormap[i].w = static_cast<float>(-std::log1p(-o));
    }
}

// A window never collapses: hi > lo > 0 on the log scale, hi > lo >= 0 on the linear.
void FieldTransfer::fit(float max_t) {
    // A non-positive, NaN or infinite maximum falls back to 1e-3, so the window always has
    // positive width. On the log scale the window spans three decades: a maximum of 2 T gives 2 mT
    // to 2 T.
    if (!(max_t > 0.0f) || !std::isfinite(max_t)) max_t = 1e-3f;
    hi_t = max_t;
    lo_t = log_scale ? max_t * 1e-3f : 0.0f;
}

void FieldTransfer::shift(float factor) {
    // Both ends scale by one factor, which keeps the log window's ratio; a non-positive or
    // non-finite factor is ignored.
    if (!(factor > 0.0f) || !std::isfinite(factor)) return;
    const float lo = lo_t * factor;
    const float hi = hi_t * factor;
    // Kept inside what a float and the field files can hold.
    if (hi > 1e6f || (lo_t > 0.0f && lo < 1e-12f)) return;
    // Reached only when both ends stay within the limits above; otherwise the whole shift is
    // dropped rather than clamped.
    lo_t = lo;
    hi_t = hi;
}

float FieldTransfer::normalized(float b) const {
    // Values at or below lo, and NaN, map to 0, and values at or above hi map to 1. Log example:
    // window 1e-3..1 and b = 0.01 give ln 10 / ln 1000 = 1/3.
    if (!(b > lo_t)) return 0.0f;
    if (b >= hi_t) return 1.0f;
    if (log_scale && lo_t > 0.0f) return std::log(b / lo_t) / std::log(hi_t / lo_t);
    return (b - lo_t) / (hi_t - lo_t);
}

float FieldTransfer::magnitude_at(float u) const {
    u = std::clamp(u, 0.0f, 1.0f);
    // The inverse of normalized: on that same window, u = 1/3 gives 1e-3·1000^(1/3) = 0.01.
    if (log_scale && lo_t > 0.0f) return lo_t * std::pow(hi_t / lo_t, u);
    return lo_t + (hi_t - lo_t) * u;
}

std::vector<float> FieldTransfer::ticks() const {
    std::vector<float> out;
    const double lo = lo_t;
    const double hi = hi_t;
    // A window whose hi is not above lo gets a single tick at hi.
    if (!(hi > lo)) return {static_cast<float>(hi)};
    // Inside the window, with a little room for rounding at its ends.
    const double eps = 1e-6 * (hi - lo);
    auto inside = [&](double v) { return v >= lo * (1.0 - 1e-6) - eps && v <= hi * (1.0 + 1e-6) + eps; };
    if (log_scale && lo > 0.0) {
        // Windows narrower than two decades get 1, 2 and 5 in each decade; wider ones get decades
        // only. For example, 1e-3..1 spans three decades and gives ticks at 1e-3, 1e-2, 0.1 and 1.
        const bool fine = std::log10(hi / lo) < 2.0;
        for (int e = static_cast<int>(std::floor(std::log10(lo)));
             e <= static_cast<int>(std::ceil(std::log10(hi))); ++e) {
            const double decade = std::pow(10.0, e);
            for (double m : {1.0, 2.0, 5.0}) {
                if (m != 1.0 && !fine) continue;
                if (inside(m * decade)) out.push_back(static_cast<float>(m * decade));
            }
        }
    } else {
        // 1-2-5 steps giving four to ten ticks.
        const double raw = (hi - lo) / 5.0;
        // raw is a fifth of the width, rounded up to 1, 2, 5 or 10 times its decade. For example,
        // 0..1 gives raw 0.2, decade 0.1 and step 0.2, with ticks 0, 0.2 … 1.
        const double decade = std::pow(10.0, std::floor(std::log10(raw)));
        double step = decade;
        for (double m : {1.0, 2.0, 5.0, 10.0}) {
            if (m * decade >= raw) {
                step = m * decade;
                break;
            }
        }
        for (double v = std::ceil(lo / step - 1e-9) * step; v <= hi + eps; v += step) {
            // Repeated additions can land a hair off zero; such values are snapped to exactly 0 so
            // the label reads 0.
            out.push_back(static_cast<float>(std::abs(v) < step * 1e-9 ? 0.0 : v));
        }
    }
    // Ensures at least one tick, placed at lo.
    if (out.empty()) out.push_back(static_cast<float>(lo));
    return out;
}

std::string FieldTransfer::describe() const {
    return fmt::format("Field window: {} T .. {} T ({})", sci(lo_t, 2), sci(hi_t, 2),
                       log_scale ? "log" : "linear");
}

void SceneParams::set_source(std::array<float, 3> source_position, const physics::SimParams& sim) {
    // The source marker's half-size, stored in position.w, is 3 % of the field box's x width, at
    // least 0.002: a box 0.1 wide gives 0.003.
    const float half = std::max(0.03f * (sim.field_max.x - sim.field_min.x), 0.002f);
    marker.position = {source_position[0], source_position[1], source_position[2], half};
    marker.color = {1.0f, 0.15f, 0.1f, 1.0f};
}

void SceneParams::frame_volume_at_start(const physics::SimParams& sim, float aspect) {
    const camera::VolumeView v = camera::volume_view(sim.field_min.xyz(), sim.field_max.xyz(), aspect);
    set_field_box(sim);
    log::info(kTarget, "  Volume camera: pos={}, looking at {}", debug(xyz(v.eye)), debug(xyz(v.center)));
}

std::pair<camera::Vec3, camera::Vec3> detector_axes(const physics::SimParams& sim) {
    // Builds an orthonormal in-plane basis. up0 is world y unless the normal lies within about 8°
    // of y, in which case it is world x, so the cross product never nears zero. right = up0 × n,
    // and up = n × right.
    const camera::Vec3 n = physics::normalize(sim.detector_normal.xyz());
    const camera::Vec3 up0 =
        std::abs(n.y) < 0.99f ? camera::Vec3{0.0f, 1.0f, 0.0f} : camera::Vec3{1.0f, 0.0f, 0.0f};
    const camera::Vec3 right = physics::normalize(physics::cross(up0, n));
    return {right, physics::cross(n, right)};
}

std::pair<float, float> PaneView::half_extent(const physics::SimParams& sim, float aspect) const {
    // A zero, negative or non-finite aspect is treated as square, and the extents and zoom have
    // small floors so nothing divides by zero.
    if (!(aspect > 0.0f) || !std::isfinite(aspect)) aspect = 1.0f;
    const float ex = std::max(sim.detector_extent.x, 1e-9f);
    const float ey = std::max(sim.detector_extent.y, 1e-9f);
    // The whole detector fits at zoom 1, with its true proportions.
    const float hw = std::max(ex, ey * aspect) / std::max(zoom, 1e-6f);
    // hh = hw/aspect keeps pixels square. For example, extents 0.05 and 0.05 at aspect 2 give hw
    // 0.1 and hh 0.05 at zoom 1, so the detector fills the pane's height.
    return {hw, hw / aspect};
}

Mat4 PaneView::view_proj(const physics::SimParams& sim, float aspect) const {
    const auto [right, up] = detector_axes(sim);
    const auto [hw, hh] = half_extent(sim, aspect);
    const camera::Vec3 c = sim.detector_pos.xyz();
    // m is column-major (index col·4 + row). Row 2 stays zero and row 3 is (0,0,0,1): an
    // orthographic map with no depth and w = 1.
    Mat4 m{};
    auto at = [&](int row, int col) -> float& { return m[static_cast<std::size_t>(col * 4 + row)]; };
    // Row 0: (right·(p − c) − pan_a)/hw; row 1: −(up·(p − c) − pan_b)/hh (Vulkan's y points down).
    at(0, 0) = right.x / hw;
    at(0, 1) = right.y / hw;
    at(0, 2) = right.z / hw;
    at(0, 3) = -(physics::dot(right, c) + pan_a) / hw;
    at(1, 0) = -up.x / hh;
    at(1, 1) = -up.y / hh;
    at(1, 2) = -up.z / hh;
    at(1, 3) = (physics::dot(up, c) + pan_b) / hh;
    at(3, 3) = 1.0f;
    return m;
}

std::pair<float, float> PaneView::plane_at(const physics::SimParams& sim, float aspect, float x,
                                           float y) const {
    const auto [hw, hh] = half_extent(sim, aspect);
    // x and y are pane fractions measured from the top-left, from 0 to 1. The centre (0.5, 0.5)
    // maps to the pan point, and y is flipped because it grows downward.
    return {pan_a + (2.0f * x - 1.0f) * hw, pan_b - (2.0f * y - 1.0f) * hh};
}

void PaneView::zoom_about(const physics::SimParams& sim, float aspect, float x, float y, float factor) {
    if (!(factor > 0.0f) || !std::isfinite(factor)) return;
    // Keeps the plane point under the cursor fixed: it is measured before and after the zoom
    // change, and the pan moves by the difference. Zoom stays within 0.25–256, and a non-positive
    // or non-finite factor does nothing.
    const auto [a, b] = plane_at(sim, aspect, x, y);
    zoom = std::clamp(zoom * factor, 0.25f, 256.0f);
    const auto [a2, b2] = plane_at(sim, aspect, x, y);
    pan_a += a - a2;
    pan_b += b - b2;
}

PixelRect box_footprint(const Mat4& view_proj, const physics::Vec4& lo, const physics::Vec4& hi,
                        std::uint32_t w, std::uint32_t h) {
    // Projects the box's eight corners to pixels. If any corner is at or behind the eye (w ≤ 1e-6)
    // or projects to a non-finite point, the whole target is returned instead of a bounded
    // rectangle.
    const PixelRect whole{0, 0, w, h};
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0;
    double x1 = -x0, y1 = -x0;
    for (int i = 0; i < 8; ++i) {
        const std::array<float, 4> c = camera::transform(
            view_proj, {(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z, 1.0f});
        if (!(c[3] > 1e-6f)) return whole;
        const double sx = (c[0] / c[3] * 0.5 + 0.5) * w;
        const double sy = (c[1] / c[3] * 0.5 + 0.5) * h;
        if (!std::isfinite(sx) || !std::isfinite(sy)) return whole;
        x0 = std::min(x0, sx);
        x1 = std::max(x1, sx);
        y0 = std::min(y0, sy);
        y1 = std::max(y1, sy);
    }
    // The bounds widen by one pixel on each side and are clamped to the target; a box wholly
    // off-screen collapses to zero width or height and gives a default PixelRect.
    const double left = std::clamp(std::floor(x0) - 1.0, 0.0, double(w));
    const double right = std::clamp(std::ceil(x1) + 1.0, 0.0, double(w));
    const double top = std::clamp(std::floor(y0) - 1.0, 0.0, double(h));
    const double bottom = std::clamp(std::ceil(y1) + 1.0, 0.0, double(h));
    if (right <= left || bottom <= top) return {};
    return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
            static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

std::uint32_t PushSlicer::next(std::uint32_t total, double last_frame_ms) {
    // Zero work gives slice 0. Otherwise the slice starts at all of `total` (also when total has
    // shrunk below it) and then scales by target_ms / last_frame_ms. The change is limited to
    // halving or doubling per frame, and the slice is kept between total/16 (at least 1) and
    // total. Example: total 1600, slice 1600, a 16 ms target and a 40 ms last frame clamp the
    // ratio to 0.5, so the slice becomes 800, with a floor of 100.
    if (total == 0) return slice = 0;
    const std::uint32_t least = std::max<std::uint32_t>(total / 16, 1);
    if (slice == 0 || slice > total) slice = total;
    // A missing or non-positive frame time leaves the slice as it is.
    if (!(last_frame_ms > 0.0)) return slice;
    const double ratio = std::clamp(target_ms / last_frame_ms, 0.5, 2.0);
    const double sized = std::round(static_cast<double>(slice) * ratio);
    slice =
        static_cast<std::uint32_t>(std::clamp(sized, static_cast<double>(least), static_cast<double>(total)));
    return slice;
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
