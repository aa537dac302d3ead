/*
 * Turns a deck's [output] and [render] choices into the exports' preferences, and lists notes on
 * deck settings that have no effect. The loaded-simulation overload calls the choices overload and
 * adds the sampling seed; output_notes only reads the choices.
 */
#include "run_dir/output_prefs.hpp"

#include <fmt/format.h>

#include "imaging/colormap.hpp"
#include "imaging/detector_grid.hpp"

namespace tarvosk::run_dir {

Result<imaging::OutputPrefs> output_prefs(const setup::OutputChoices& choices) {
    imaging::OutputPrefs p;
    const auto& out = choices.output;
    // An absent switch means the file is written. The hit table is the exception: it is off unless
    // the deck enables it or the `--hits` flag is set.
    p.raw_counts = out.write_raw_counts.value_or(true);
    p.processed_counts = out.write_processed_counts.value_or(true);
    p.png = out.write_png.value_or(true);
    p.hits = out.write_hits.value_or(false) || choices.hits;
    p.hdf5 = out.write_hdf5.value_or(true);
    p.figure = out.write_figure.value_or(true);
    const auto& render = choices.render;
    if (render.scale) {
        auto s = imaging::parse_scale(std::string_view(*render.scale));
        // The first name that fails to parse stops the build, and the parser's own error is kept
        // under the deck context.
        if (!s) return fail(std::move(s.error()).context("Invalid [render] table in deck"));
        p.scale = *s;
    }
    if (render.colormap) {
        auto c = imaging::parse_colormap(std::string_view(*render.colormap));
        if (!c) return fail(std::move(c.error()).context("Invalid [render] table in deck"));
        p.colormap = *c;
    }
    // Exposure is copied as it stands, set or not.
    p.exposure = render.exposure;
    p.deck_name = choices.deck_name();
    return p;
}

Result<imaging::OutputPrefs> output_prefs(const setup::LoadedSimulation& simulation) {
    auto p = output_prefs(simulation.outputs);
    // The seed is added only when the preferences were built; an error passes through unchanged.
    if (p) p->seed = simulation.config.source.seed_used;
    return p;
}

std::vector<std::string> output_notes(const setup::OutputChoices& choices) {
    using imaging::kGridSizePx;
    std::vector<std::string> notes;
    // A note is added when either dimension differs from kGridSizePx. For example, [1024, 512]
    // gives one note, and its suggested render command carries --width 1024 --height 512.
    if (const auto& px = choices.pixels; px && ((*px)[0] != kGridSizePx || (*px)[1] != kGridSizePx)) {
        notes.push_back(fmt::format(
            "detector.pixels = [{}, {}] is not used: the count image is always {} × {}; to bin the hits "
            "into another size, run with --hits and then `tarvosk render --hits RUN/tables/hits.csv "
            "--meta RUN/tables/hits_meta.json --width {} --height {}`",
            (*px)[0], (*px)[1], kGridSizePx, kGridSizePx, (*px)[0], (*px)[1]));
    }
    // Only a setting of false adds the note; true or unset adds nothing.
    if (choices.output.write_metadata == false) {
        notes.push_back(
            "output.write_metadata = false has no effect: metadata.json is the run's record and is "
            "always written");
    }
    return notes;
}

}  // namespace tarvosk::run_dir
