#include "imaging/output_prefs.hpp"

#include <fmt/format.h>

#include "imaging/detector_grid.hpp"
#include "loaders/config/deck.hpp"

namespace tarvosk::imaging {

namespace fs = std::filesystem;

RenderSettings OutputPrefs::apply(RenderSettings settings) const {
    if (scale) settings.scale = *scale;
    if (colormap) settings.colormap = *colormap;
    if (exposure) settings.exposure = *exposure;
    return settings;
}

Result<OutputPrefs> output_prefs(const loaders::config::DeckConfig& deck, const fs::path& deck_path) {
    OutputPrefs p;
    const auto& out = deck.output;
    p.raw_counts = out.write_raw_counts.value_or(true);
    p.processed_counts = out.write_processed_counts.value_or(true);
    p.png = out.write_png.value_or(true);
    p.hits = out.write_hits.value_or(false);
    p.hdf5 = out.write_hdf5.value_or(true);
    p.figure = out.write_figure.value_or(true);
    const auto& render = deck.render;
    if (render.scale) {
        auto s = parse_scale(std::string_view(*render.scale));
        if (!s) return fail(std::move(s.error()).context("Invalid [render] table in deck"));
        p.scale = *s;
    }
    if (render.colormap) {
        auto c = parse_colormap(std::string_view(*render.colormap));
        if (!c) return fail(std::move(c.error()).context("Invalid [render] table in deck"));
        p.colormap = *c;
    }
    p.exposure = render.exposure;
    p.deck_name = deck.name.value_or(deck_path.stem().string());
    return p;
}

Result<OutputPrefs> load_output_prefs(const std::optional<fs::path>& config_path, bool hits) {
    OutputPrefs p;
    if (config_path && config_path->extension() == ".toml") {
        auto deck = loaders::config::load_deck(*config_path);
        if (!deck) return fail(std::move(deck.error()));
        auto read = output_prefs(*deck, *config_path);
        if (!read) return fail(std::move(read.error()));
        p = std::move(*read);
    } else if (config_path) {
        p.deck_name = config_path->stem().string();
    }
    p.hits = p.hits || hits;
    return p;
}

std::vector<std::string> deck_output_notes(const loaders::config::DeckConfig& deck) {
    std::vector<std::string> notes;
    const auto& px = deck.detector.pixels;
    if (deck.detector.pixels_given && (px[0] != kGridSizePx || px[1] != kGridSizePx)) {
        notes.push_back(fmt::format(
            "detector.pixels = [{}, {}] is not used: the count image is always {} × {}; to bin the hits "
            "into another size, run with --hits and then `tarvosk render --hits RUN/tables/hits.csv "
            "--meta RUN/tables/hits_meta.json --width {} --height {}`",
            px[0], px[1], kGridSizePx, kGridSizePx, px[0], px[1]));
    }
    if (deck.output.write_metadata == false) {
        notes.push_back("output.write_metadata = false has no effect: metadata.json is the run's record and is "
                        "always written");
    }
    return notes;
}

Result<std::vector<std::string>> check_deck_outputs(const fs::path& config_path) {
    if (config_path.extension() != ".toml") return std::vector<std::string>{};
    auto deck = loaders::config::load_deck(config_path);
    if (!deck) return fail(std::move(deck.error()));
    if (auto prefs = output_prefs(*deck, config_path); !prefs) return fail(std::move(prefs.error()));
    return deck_output_notes(*deck);
}

}  // namespace tarvosk::imaging
