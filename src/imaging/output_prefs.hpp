// What a run writes and how its radiograph looks (made from the deck's [render]
// and [output] tables and the command line by run_dir::output_prefs). The
// defaults are every file but the hit table, and the render settings as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "imaging/render_settings.hpp"

namespace tarvosk::imaging {

struct OutputPrefs {
    bool raw_counts = true;        // counts/raw_counts.bin
    bool processed_counts = true;  // counts/processed_counts.bin
    bool png = true;               // images/radiograph.png
    bool hits = false;             // tables/hits.csv (+ the HDF5 hit table)
    // Rows the hit tables hold at most (a deterministic sample of the crossings
    // beyond it); none: every crossing.
    std::optional<std::uint64_t> max_hits;
    bool hdf5 = true;    // radiograph.h5
    bool figure = true;  // images/radiograph_figure.png
    std::optional<Scale> scale;
    std::optional<Colormap> colormap;
    std::optional<float> exposure;
    std::optional<Quantity> quantity;
    std::optional<AxesPlane> axes;
    std::string deck_name;              // the deck's `name`, else its file stem ("" without a deck)
    std::optional<std::uint64_t> seed;  // the source seed, recorded in radiograph.h5 (set by the run)

    // The settings with the deck's scale, colormap, exposure, quantity and axes where given.
    RenderSettings apply(RenderSettings settings) const;
};

}  // namespace tarvosk::imaging
