// The annotated radiograph figure: the count image with z pointing up, both
// detector axes in millimetres with ticks, a colour bar labelled with its scale
// and a title line, rendered on white for slides and papers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "imaging/hitmap.hpp"
#include "imaging/quantity.hpp"
#include "imaging/render_settings.hpp"

namespace tarvosk::imaging {

struct FigureInfo {
    std::string title;                              // one line above the image
    double width_mm = 0.0;                          // full detector width: the columns span ±width/2 (y)
    double height_mm = 0.0;                         // full detector height: the rows span ±height/2 (z)
    std::string counts_label = "counts per pixel";  // the colour bar's label when counts are shown
    ObjectPlane object{};                           // detector → object plane, for object-plane axes
};

// "{deck} — {source} source, {energy} MeV, {n} protons".
std::string figure_title(std::string_view deck_name, std::string_view source_type, float energy_MeV,
                         std::uint64_t n_particles);

// Tick positions for an axis from lo to hi: multiples of 1, 2 or 5 × 10^k, about
// `target` of them, all within [lo, hi].
std::vector<double> nice_ticks(double lo, double hi, int target);

// One labelled tick of an axis over the detector: where it sits (detector-plane
// mm along the axis) and its text (mm in the plane the axes are in).
struct AxisTick {
    double detector_mm = 0.0;
    std::string text;
};

// The ticks of a view of the detector from lo_mm to hi_mm (detector-plane mm
// along y, or along z when `along_z`) labelled in the plane `axes` names, as the
// figure labels them: nice values of that plane's mm (about `target` of them)
// placed where they fall on the detector.
std::vector<AxisTick> plane_axis_ticks(AxesPlane axes, const ObjectPlane& object, bool along_z, double lo_mm,
                                       double hi_mm, int target);

// A colour bar beside a figure: the colour at each height (position 0 at the
// bottom, 1 at the top), where a value sits on it, and its labelled ticks.
struct ColourBar {
    std::function<Rgb(double position)> colour;
    std::function<double(double value)> position;
    std::vector<double> ticks;
    std::function<std::string(double value)> tick_text;
    std::string label;  // written along the bar
};

// A linear bar from lo (bottom) to hi (top) painted with `colour` (of a position
// in [0, 1]), with about six nice ticks.
ColourBar linear_colour_bar(double lo, double hi, std::function<Rgb(double position)> colour,
                            std::string label);

// An arrow in axis units (mm): from (y, z) along (dy, dz).
struct FigureArrow {
    double y, z, dy, dz;
};

// What surrounds the picture: the title, the axis ranges (columns span
// [y_lo, y_hi], rows [z_lo, z_hi], in mm) and arrows drawn over the picture.
struct FigurePanel {
    std::string title;
    double y_lo = 0.0, y_hi = 1.0, z_lo = 0.0, z_hi = 1.0;
    std::string y_label = "y (mm)";
    std::string z_label = "z (mm)";
    std::vector<FigureArrow> arrows;
};

// The figure around an already coloured picture given in data order (row 0 the
// most negative z: it is shown at the bottom): axes with ticks, the colour bar,
// the title and the arrows (white over a dark outline). A picture under 512
// pixels on its longer side is enlarged by a whole factor (pixels as blocks);
// the figure is at least as wide as its title. Fails only when no font can be opened.
Result<RgbImage> compose_figure(const RgbImage& data, const FigurePanel& panel, const ColourBar& bar);

// values: width × height, row 0 the most negative z (as the count files), of
// settings.quantity (quantity_values). Counts and fluence are coloured as the
// settings say (scale, colormap, gamma, exposure); contrast on the diverging map,
// linear and symmetric about 0. The colour bar is always drawn and names the
// quantity; the axes are in the plane settings.axes names. Fails only when no
// font can be opened.
Result<RgbImage> render_figure(std::span<const float> values, std::uint32_t width, std::uint32_t height,
                               const RenderSettings& settings, const FigureInfo& info);

// A profile: y against x (mm) with a ±sigma band shaded under the curve; a NaN
// value leaves a gap. x ascending.
struct LinePlot {
    std::string title;
    std::string x_label;  // e.g. "z (mm, object plane)"
    std::string y_label;  // the quantity with its unit
    std::vector<double> x, y, sigma;
    bool from_zero = false;  // the y axis starts at 0 when every value is non-negative
};
Result<RgbImage> render_line_plot(const LinePlot& plot);
Result<void> write_line_plot_png(const std::filesystem::path& path, const LinePlot& plot);

// render_figure written as an 8-bit RGB PNG.
Result<void> write_figure_png(const std::filesystem::path& path, std::span<const float> values,
                              std::uint32_t width, std::uint32_t height, const RenderSettings& settings,
                              const FigureInfo& info);

}  // namespace tarvosk::imaging
