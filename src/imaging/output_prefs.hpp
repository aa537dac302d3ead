// What a run writes and how its radiograph looks, from the deck's [render] and
// [output] tables and the command line. Absent keys keep today's files and
// looks: counts, radiograph, radiograph.h5 and the figure; no hit table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "imaging/render_settings.hpp"

namespace tarvosk::loaders::config {
struct DeckConfig;
}

namespace tarvosk::imaging {

struct OutputPrefs {
    bool raw_counts = true;        // counts/raw_counts.bin
    bool processed_counts = true;  // counts/processed_counts.bin
    bool png = true;               // images/radiograph.png
    bool hits = false;             // tables/hits.csv (+ the HDF5 hit table)
    bool hdf5 = true;              // radiograph.h5
    bool figure = true;            // images/radiograph_figure.png
    std::optional<Scale> scale;
    std::optional<Colormap> colormap;
    std::optional<float> exposure;
    std::string deck_name;  // the deck's `name`, else its file stem ("" without a deck)
    std::optional<std::uint64_t> seed;  // the source seed, recorded in radiograph.h5 (set by the run)

    // The settings with the deck's scale, colormap and exposure where given.
    RenderSettings apply(RenderSettings settings) const;
};

// From a parsed deck. A colormap or scale the renderer does not know fails with
// the parsers' messages, in "Invalid [render] table in deck".
Result<OutputPrefs> output_prefs(const loaders::config::DeckConfig& deck, const std::filesystem::path& deck_path);

// From the configuration file of a run: a deck (".toml") is read again, a legacy
// JSON configuration or none gives the defaults. `hits` is the command line's
// `--hits`, which adds the hit table whatever the deck says.
Result<OutputPrefs> load_output_prefs(const std::optional<std::filesystem::path>& config_path, bool hits);

// Notes on deck settings that do not do what they may seem to: `detector.pixels`
// other than 1024 × 1024 (the count image is always 1024 × 1024) and
// `write_metadata = false` (metadata.json is always written).
std::vector<std::string> deck_output_notes(const loaders::config::DeckConfig& deck);

// For validate and explain: a deck's [render] table checked (the error of
// output_prefs) and its notes; a legacy JSON configuration has none.
Result<std::vector<std::string>> check_deck_outputs(const std::filesystem::path& config_path);

}  // namespace tarvosk::imaging
