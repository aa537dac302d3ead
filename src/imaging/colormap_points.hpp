// The control points of the piecewise-linear colormaps: the one table of each,
// read by the PNG and figure output (imaging/colormap.cpp) and written into the
// viewer's detector shader by the build (tools/glsl_layouts, scene.glsl). No
// dependencies, so that the generator can include it.
#pragma once

#include <span>
#include <string_view>

namespace tarvosk::imaging {

// One control point, with the nominal width of the segment that starts at it
// (0.1, 0.2 or 0.25). The segment parameter is (x - x0) / width in single
// precision; the nominal width is used rather than x1 - x0, which in f32 is not
// exactly 0.2 (0.3f - 0.1f = 0.20000002). Dividing by 0.25 is exactly
// multiplying by 4.
struct ColorControlPoint {
    float x;
    float r, g, b;
    float width;
};

// Light blue-green to dark brown, like exposed radiochromic film.
inline constexpr ColorControlPoint kRcfFilmPoints[] = {
    {0.0f, 0.75f, 0.88f, 0.82f, 0.1f}, {0.1f, 0.60f, 0.78f, 0.80f, 0.2f}, {0.3f, 0.40f, 0.55f, 0.75f, 0.2f},
    {0.5f, 0.35f, 0.35f, 0.65f, 0.2f}, {0.7f, 0.40f, 0.25f, 0.50f, 0.2f}, {0.9f, 0.35f, 0.18f, 0.35f, 0.1f},
    {1.0f, 0.20f, 0.10f, 0.15f, 0.0f},
};

// Dark to light.
inline constexpr ColorControlPoint kScientificPoints[] = {
    {0.00f, 0.02f, 0.02f, 0.05f, 0.25f}, {0.25f, 0.10f, 0.20f, 0.60f, 0.25f},
    {0.50f, 0.20f, 0.60f, 0.80f, 0.25f}, {0.75f, 0.90f, 0.90f, 0.95f, 0.25f},
    {1.00f, 1.00f, 1.00f, 0.70f, 0.0f},
};

// The piecewise maps the detector shader uses, with the name of the GLSL
// function generated for each (vec3 NAME(float t), t clamped to [0, 1]).
struct GlslColormap {
    std::string_view function;
    std::span<const ColorControlPoint> points;
};
inline constexpr GlslColormap kGlslColormaps[] = {
    {"colormap_rcf", kRcfFilmPoints},
    {"colormap_scientific", kScientificPoints},
};

}  // namespace tarvosk::imaging
