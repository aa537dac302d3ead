// The annotated radiograph figure: the count image with z pointing up, both
// detector axes in millimetres with ticks, a colour bar labelled with its scale
// and a title line, rendered on white for slides and papers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "imaging/hitmap.hpp"
#include "imaging/render_settings.hpp"

namespace tarvosk::imaging {

struct FigureInfo {
    std::string title;       // one line above the image
    double width_mm = 0.0;   // full detector width: the columns span ±width/2 (y)
    double height_mm = 0.0;  // full detector height: the rows span ±height/2 (z)
    std::string counts_label = "counts per pixel";
};

// "{deck} — {source} source, {energy} MeV, {n} protons".
std::string figure_title(std::string_view deck_name, std::string_view source_type, float energy_MeV,
                         std::uint64_t n_particles);

// Tick positions for an axis from lo to hi: multiples of 1, 2 or 5 × 10^k, about
// `target` of them, all within [lo, hi].
std::vector<double> nice_ticks(double lo, double hi, int target);

// values: width × height, row 0 the most negative z (as the count files). The
// colours follow the settings (scale, colormap, gamma, exposure); the colour bar
// is always drawn, with ticks in counts. Fails only when no font can be opened.
Result<RgbImage> render_figure(std::span<const float> values, std::uint32_t width, std::uint32_t height,
                               const RenderSettings& settings, const FigureInfo& info);

// render_figure written as an 8-bit RGB PNG.
Result<void> write_figure_png(const std::filesystem::path& path, std::span<const float> values,
                              std::uint32_t width, std::uint32_t height, const RenderSettings& settings,
                              const FigureInfo& info);

}  // namespace tarvosk::imaging
