// The images of a detector stack's recording layers in absolute units, made from
// the engines' fixed-point sums: dose in Gy for film and plain recording layers
// (energy / (active density × pixel area × active thickness)), track counts for
// CR-39 pieces; with what each layer is (material, thicknesses, the incident
// energies that stop in it, its ΔE(E) response), and the stack figure: one panel
// per recording layer titled with its band.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "imaging/render_settings.hpp"
#include "matter/stack.hpp"
#include "matter/stack_scoring.hpp"

namespace tarvosk::imaging {

struct StackLayerImage {
    std::string name;         // "layer_00", "layer_01", … among the recording layers, front first
    std::uint32_t layer = 0;  // index in the deck's [[detector.layers]], 0-based
    std::string material;     // the deck's name for it
    std::string description;
    bool tracks = false;  // a CR-39 piece: track counts; else dose, Gy
    double thickness_um = 0.0;
    double active_thickness_um = 0.0;
    double active_density_g_cm3 = 0.0;
    // Incident energies (MeV, at the front of the stack, normal incidence) that stop
    // in the layer, and in its active part.
    std::array<double, 2> stopping_band_MeV{};
    std::array<double, 2> active_band_MeV{};
    double bragg_peak_MeV = 0.0;  // incident energy whose Bragg peak is mid active part
    // CR-39: the window at the piece and the incident energies it admits.
    std::array<double, 2> window_MeV{};
    std::array<double, 2> window_band_MeV{};
    // The response used: energy the active part receives against incident energy.
    std::vector<double> response_incident_MeV;
    std::vector<double> response_deposited_MeV;
    std::vector<double> values;  // width × height, row-major as the count image
};

// The incident energies of the response curves: log-spaced from 0.1 MeV to 1 GeV.
std::vector<double> response_energies_mev();

// The images of every recording layer from `fixed` (records × width × height, the
// engines' sums: energy quanta or track counts); `pixel_area_m2` is one pixel's area.
Result<std::vector<StackLayerImage>> stack_layer_images(const matter::Stack& stack,
                                                        std::span<const std::uint64_t> fixed,
                                                        std::uint32_t width, std::uint32_t height,
                                                        double pixel_area_m2);

// "hdv2, stops 3.1–4.2 MeV" / "cr39, tracks 2.9–6.5 MeV": the band a panel is titled with.
std::string stack_band_text(const StackLayerImage& layer);

// The stack figure: one panel per layer (at most three a row), each the layer's
// image with detector axes in mm and its colour bar (dose in the largest of Gy, mGy,
// µGy, nGy whose values reach 1; or tracks), titled with the layer and its band.
Result<void> write_stack_figure_png(const std::filesystem::path& path,
                                    std::span<const StackLayerImage> layers, std::uint32_t width,
                                    std::uint32_t height, double width_mm, double height_mm,
                                    const RenderSettings& settings);

}  // namespace tarvosk::imaging
