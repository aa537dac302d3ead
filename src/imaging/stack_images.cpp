/*
 * Turns the engines' per-layer fixed-point sums into StackLayerImage records in physical units and
 * draws them as one PNG sheet. stack_layer_images walks the stack's recording layers front to
 * back. For each one it cuts that layer's width×height block out of the flat sum array, copies
 * what the stack reports about the layer (material, thicknesses, energy bands), and scales energy
 * quanta to Gy or keeps track counts. write_stack_figure_png then resamples each image to a panel
 * size, picks a dose unit, renders each panel through render_figure and tiles the panels row by
 * row. response_energies_mev supplies the energy grid shared by every response curve.
 */
#include "imaging/stack_images.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/format.hpp"
#include "imaging/figure.hpp"
#include "imaging/png.hpp"

namespace tarvosk::imaging {

namespace {

// Response curve points: log-spaced over four decades.
constexpr int kResponsePoints = 161;
// 161 points over four decades make 160 equal log steps, 40 per decade, so 1, 10 and 100 MeV fall
// on grid points (i = 40, 80, 120).
constexpr double kResponseLowMeV = 0.1;
constexpr double kResponseHighMeV = 1000.0;
// A figure panel shows at most this many pixels a side (larger images averaged in blocks).
constexpr std::uint32_t kPanelMaxPx = 512;
// An image with a side below this is drawn with each pixel repeated an integer number of times; a
// 100 px side gives 400 / 100 = 4 repeats.
constexpr std::uint32_t kPanelMinPx = 400;
constexpr std::uint32_t kPanelsPerRow = 3;

// Passes 2 as the precision below 10 MeV and 1 from 10 MeV up, so low bands keep a second digit.
std::string mev_text(double e) { return fixed(e, e < 10.0 ? 2 : 1); }

}  // namespace

std::vector<double> response_energies_mev() {
    std::vector<double> out(kResponsePoints);
    const double step = std::log(kResponseHighMeV / kResponseLowMeV) / (kResponsePoints - 1);
    for (int i = 0; i < kResponsePoints; ++i) out[i] = kResponseLowMeV * std::exp(step * i);
    return out;
}

Result<std::vector<StackLayerImage>> stack_layer_images(const matter::Stack& stack,
                                                        std::span<const std::uint64_t> fixed_sums,
                                                        std::uint32_t width, std::uint32_t height,
                                                        double pixel_area_m2) {
    // The width is widened to size_t before the multiply, so the product cannot wrap at 32 bits.
    const std::size_t pixels = std::size_t{width} * height;
    const auto& recording = stack.recording_layers();
    // The sums must be one width×height block per recording layer, in recording order. For
    // example, 3 layers at 100×100 need exactly 30000 values; any other length fails before
    // anything is read.
    if (fixed_sums.size() != recording.size() * pixels) {
        return fail(fmt::format("the stack images hold {} values, expected {} ({} layers of {}×{})",
                                fixed_sums.size(), recording.size() * pixels, recording.size(), width,
                                height));
    }
    // Computed once and reused for every dose layer's response curve.
    const std::vector<double> energies = response_energies_mev();
    std::vector<StackLayerImage> out;
    for (std::size_t r = 0; r < recording.size(); ++r) {
        // r counts recording layers only and picks the name and the slice of sums. i is the
        // layer's index among all stack layers and is used for every stack query.
        const std::size_t i = recording[r];
        const matter::StackLayer& l = stack.layers()[i];
        StackLayerImage img;
        // Zero-padded to two digits: layer_00, layer_07, layer_12.
        img.name = fmt::format("layer_{:02}", r);
        img.layer = static_cast<std::uint32_t>(i);
        img.material = l.material;
        img.description = l.description;
        img.tracks = l.kind == matter::LayerKind::cr39;
        img.thickness_um = l.thickness_um;
        img.active_thickness_um = l.active_thickness_um;
        img.active_density_g_cm3 = l.active_density_g_cm3;
        const matter::EnergyBand stop = stack.stopping_band(i);
        const matter::EnergyBand active = stack.active_band(i);
        img.stopping_band_MeV = {stop.low, stop.high};
        img.active_band_MeV = {active.low, active.high};
        img.bragg_peak_MeV = stack.bragg_peak_energy(i);
        // A CR-39 piece gets a track window and no response curve; any other layer gets a response
        // curve and leaves both window fields at zero.
        if (img.tracks) {
            const matter::EnergyBand w = stack.window_band(i);
            img.window_MeV = l.window_mev;
            img.window_band_MeV = {w.low, w.high};
        } else {
            for (const matter::ResponsePoint& p : stack.response_curve(i, energies)) {
                img.response_incident_MeV.push_back(p.incident_mev);
                img.response_deposited_MeV.push_back(p.deposited_mev);
            }
        }
        // Dose: quanta → MeV → Gy; tracks: counts as they are.
        const double scale =
            img.tracks ? 1.0 : matter::kStackMeVPerQuantum * stack.gray_per_mev(i, pixel_area_m2);
        // Block r starts at r × pixels, matching the layer-major order checked above.
        const auto sums = fixed_sums.subspan(r * pixels, pixels);
        img.values.resize(pixels);
        for (std::size_t p = 0; p < pixels; ++p) img.values[p] = static_cast<double>(sums[p]) * scale;
        out.push_back(std::move(img));
    }
    return out;
}

std::string stack_band_text(const StackLayerImage& layer) {
    if (layer.tracks) {
        return fmt::format("{}, tracks {}–{} MeV", layer.material, mev_text(layer.window_band_MeV[0]),
                           mev_text(layer.window_band_MeV[1]));
    }
    return fmt::format("{}, stops {}–{} MeV", layer.material, mev_text(layer.stopping_band_MeV[0]),
                       mev_text(layer.stopping_band_MeV[1]));
}

Result<void> write_stack_figure_png(const std::filesystem::path& path,
                                    std::span<const StackLayerImage> layers, std::uint32_t width,
                                    std::uint32_t height, double width_mm, double height_mm,
                                    const RenderSettings& settings) {
    // Rejecting an empty list also keeps cols at 1 or more below, so the row count's division is
    // defined.
    if (layers.empty()) return fail("the stack has no recording layer to show");
    // Large images averaged in blocks, small ones repeated, so that every panel is
    // between kPanelMinPx and kPanelMaxPx a side (its title fits above it).
    const std::uint32_t side = std::max(width, height);
    // block = ceil(side / 512) and repeat = max(1, 400 / side). For 1200×800, block is 3 and
    // repeat is 1, giving a 400×267 panel. For 100×80, block is 1 and repeat is 4, giving 400×320.
    const std::uint32_t block = std::max<std::uint32_t>(1, (side + kPanelMaxPx - 1) / kPanelMaxPx);
    const std::uint32_t repeat = std::max<std::uint32_t>(1, kPanelMinPx / side);
    // Rounding up keeps a partial block at the right or bottom edge as its own panel pixel.
    const std::uint32_t pw = (width + block - 1) / block * repeat;
    const std::uint32_t ph = (height + block - 1) / block * repeat;

    std::vector<RgbImage> panels;
    for (const StackLayerImage& layer : layers) {
        // Averaged in blocks: still per pixel of the run's grid.
        std::vector<double> binned(std::size_t{pw} * ph, 0.0);
        std::vector<std::uint32_t> n(binned.size(), 0);
        for (std::uint32_t row = 0; row < height; ++row) {
            for (std::uint32_t col = 0; col < width; ++col) {
                const double v = layer.values[std::size_t{row} * width + col];
                for (std::uint32_t dy = 0; dy < repeat; ++dy) {
                    for (std::uint32_t dx = 0; dx < repeat; ++dx) {
                        const std::size_t b =
                            std::size_t{row / block * repeat + dy} * pw + col / block * repeat + dx;
                        binned[b] += v;
                        n[b] += 1;
                    }
                }
            }
        }
        double max = 0.0;
        for (std::size_t b = 0; b < binned.size(); ++b) {
            // The max with 1 keeps the division defined for a cell with no contributions.
            binned[b] /= std::max<std::uint32_t>(n[b], 1);
            max = std::max(max, binned[b]);
        }
        // Dose in the largest unit whose values reach 1 (the colour scale starts at 1).
        double unit = 1.0;
        std::string label = "tracks per pixel";
        if (!layer.tracks) {
            static constexpr std::pair<double, const char*> kUnits[] = {
                {1.0, "Gy"}, {1e-3, "mGy"}, {1e-6, "µGy"}, {1e-9, "nGy"}};
            label = "dose per pixel (Gy)";
            // The loop stops at the first unit the largest value reaches. If none is reached, it
            // ends on nGy. For example, max = 0.0042 Gy fails 1 Gy, passes 1e-3 and is shown as
            // 4.2 mGy. An all-zero image ends on nGy.
            for (const auto& [u, name] : kUnits) {
                unit = u;
                label = fmt::format("dose per pixel ({})", name);
                if (max >= u) break;
            }
        }
        std::vector<float> shown(binned.size());
        for (std::size_t b = 0; b < binned.size(); ++b) shown[b] = static_cast<float>(binned[b] / unit);
        FigureInfo info;
        // layer + 1 shows the 1-based position in the deck beside the 0-based name.
        info.title = fmt::format("{} ({}): {}", layer.name, layer.layer + 1, stack_band_text(layer));
        info.width_mm = width_mm;
        info.height_mm = height_mm;
        info.counts_label = label;
        auto panel = render_figure(shown, pw, ph, settings, info);
        // The first panel that fails to render aborts the whole figure; no file is written.
        if (!panel) return fail(std::move(panel.error()));
        panels.push_back(std::move(*panel));
    }

    // Every cell takes the largest panel width and height. Smaller panels sit at their cell's top
    // left on the white background, so no panel overlaps another.
    std::uint32_t cell_w = 0, cell_h = 0;
    for (const RgbImage& p : panels) {
        cell_w = std::max(cell_w, p.width);
        cell_h = std::max(cell_h, p.height);
    }
    // For example, 5 panels give min(3, 5) = 3 columns and (5 + 2) / 3 = 2 rows, leaving one blank
    // cell.
    const std::uint32_t cols =
        std::min<std::uint32_t>(kPanelsPerRow, static_cast<std::uint32_t>(panels.size()));
    const std::uint32_t rows = static_cast<std::uint32_t>((panels.size() + cols - 1) / cols);
    RgbImage sheet;
    sheet.width = cols * cell_w;
    sheet.height = rows * cell_h;
    // Three bytes per pixel (RGB), all set to 255, so unused areas are white.
    sheet.pixels.assign(std::size_t{sheet.width} * sheet.height * 3, 255);
    for (std::size_t k = 0; k < panels.size(); ++k) {
        const RgbImage& p = panels[k];
        const std::size_t x0 = (k % cols) * cell_w, y0 = (k / cols) * cell_h;
        for (std::uint32_t y = 0; y < p.height; ++y) {
            // Copies row by row because the sheet's row stride (sheet.width × 3) differs from the
            // panel's.
            std::copy_n(p.pixels.begin() + std::size_t{y} * p.width * 3, std::size_t{p.width} * 3,
                        sheet.pixels.begin() + ((y0 + y) * sheet.width + x0) * 3);
        }
    }
    return write_png_rgb(path, sheet);
}

}  // namespace tarvosk::imaging
