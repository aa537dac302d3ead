/*
 * Builds what a run's exports and metadata.json need from a loaded simulation. This covers the
 * export preferences from the deck's choices, notes on settings that do nothing, the export info
 * (push parameters, source, beam model and object plane), the run directory's export paths, the
 * render record and hit-position statistics. The functions do not share state. The
 * loaded-simulation overload of output_prefs calls the choices overload, and export_info gets its
 * beam model by parsing the resolved configuration's JSON text.
 */
#include "run_dir/outputs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/log.hpp"
#include "imaging/colormap.hpp"
#include "imaging/detector_grid.hpp"
#include "inversion/geometry.hpp"

namespace tarvosk::run_dir {

namespace {
// Log target for the debug and warning messages of export_info.
constexpr std::string_view kTarget = "tarvosk::run_dir";
}  // namespace

Result<imaging::OutputPrefs> output_prefs(const setup::OutputChoices& choices) {
    imaging::OutputPrefs p;
    const auto& out = choices.output;
    p.raw_counts = out.write_raw_counts.value_or(true);
    p.processed_counts = out.write_processed_counts.value_or(true);
    p.png = out.write_png.value_or(true);
    p.hits = out.write_hits.value_or(false) || choices.hits;
    // A cap of zero is rejected here, before any [render] name is parsed, so an [output] error is
    // reported ahead of a [render] one. An unset cap stays unset, which means every crossing
    // becomes a row.
    if (out.max_hits && *out.max_hits == 0) {
        return fail(
            Error("output.max_hits must be at least 1, got 0").context("Invalid [output] table in deck"));
    }
    p.max_hits = out.max_hits;
    p.hdf5 = out.write_hdf5.value_or(true);
    p.figure = out.write_figure.value_or(true);
    const auto& render = choices.render;
    if (render.scale) {
        auto s = imaging::parse_scale(std::string_view(*render.scale));
        if (!s) return fail(std::move(s.error()).context("Invalid [render] table in deck"));
        p.scale = *s;
    }
    if (render.colormap) {
        auto c = imaging::parse_colormap(std::string_view(*render.colormap));
        if (!c) return fail(std::move(c.error()).context("Invalid [render] table in deck"));
        p.colormap = *c;
    }
    p.exposure = render.exposure;
    // Quantity and axes follow the same pattern as scale and colormap; each one left unset keeps
    // the OutputPrefs default.
    if (render.quantity) {
        auto q = imaging::parse_quantity(std::string_view(*render.quantity));
        if (!q) return fail(std::move(q.error()).context("Invalid [render] table in deck"));
        p.quantity = *q;
    }
    if (render.axes) {
        auto a = imaging::parse_axes(std::string_view(*render.axes));
        if (!a) return fail(std::move(a.error()).context("Invalid [render] table in deck"));
        p.axes = *a;
    }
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
    std::vector<std::string> notes;
    // Only a setting of false adds the note; true or unset adds nothing.
    if (choices.output.write_metadata == false) {
        notes.push_back(
            "output.write_metadata = false has no effect: metadata.json is the run's record and is "
            "always written");
    }
    return notes;
}

imaging::RunExportInfo export_info(const setup::LoadedSimulation& simulation, std::uint32_t n_particles) {
    const auto& config = simulation.config;
    imaging::RunExportInfo info;
    info.sim_params = setup::push_params(simulation);
    // The push parameters' own particle count is replaced by the caller's. The recorder passes 0
    // when the simulation loads and sets the real count at the end of the run.
    info.sim_params.n_particles = n_particles;
    info.energy_MeV = static_cast<float>(config.source.particle_energy_mev);
    info.source_type = std::string(loaders::config::geometry_tag(config.source.geometry));
    info.detector_response = config.detector_response;
    // The image size comes from the configuration: width is pixels[0], height is pixels[1].
    info.width_px = config.detector.pixels[0];
    info.height_px = config.detector.pixels[1];
    // The source for I₀, and the object plane through the field box's centre.
    auto beam = imaging::parse_beam_setup(config.to_json_text());
    // A configuration with no usable beam model is not an error. The info is returned without a
    // beam or an object plane, and this is logged only at debug level.
    if (!beam) {
        log::debug(kTarget, "No source model for the undeflected counts: {}", beam.error().message());
        return info;
    }
    info.beam = *beam;
    // The object plane is placed through the centre of the field's bounds. If that fails, the info
    // keeps the beam but has no object plane, and a warning is logged.
    auto object = inversion::object_plane(*beam, inversion::box_centre(simulation.field.bounds));
    if (object) {
        info.object = *object;
    } else {
        log::warn(kTarget, "Object-plane axes are the detector's: {}", object.error().message());
    }
    return info;
}

imaging::RunFilePaths run_file_paths(const Layout& layout) {
    // The entries are positional, so their order must match the field order of RunFilePaths;
    // swapping two of them swaps where those files are written.
    return {layout.raw_counts(),    layout.processed_counts(), layout.radiograph_png(),  layout.hits_csv(),
            layout.radiograph_h5(), layout.figure_png(),       layout.stack_figure_png()};
}

RenderProvenance render_provenance(const imaging::RenderSettings& settings, std::string source) {
    // Scale and colormap are stored by name; gamma and exposure are copied as floats.
    return {std::move(source), std::string(imaging::scale_name(settings.scale)),
            std::string(imaging::colormap_name(settings.colormap)), settings.gamma, settings.exposure};
}

std::optional<RunDiagnostics> hit_diagnostics(std::span<const physics::DetectorHit> hits,
                                              std::uint32_t n_particles) {
    // With no hits the result is none, which also keeps the means below from dividing by zero.
    if (hits.empty()) return std::nullopt;
    double sy = 0.0, syy = 0.0, sz = 0.0, szz = 0.0;
    for (const physics::DetectorHit& hit : hits) {
        // The hit's position x and y hold the detector's y and z coordinates.
        const double y = hit.position.x;
        const double z = hit.position.y;
        sy += y;
        syy += y * y;
        sz += z;
        szz += z * z;
    }
    const double n = static_cast<double>(hits.size());
    RunDiagnostics d;
    d.n_particles = n_particles;
    d.n_hits = hits.size();
    // Taking max(n_particles, 1) keeps the fraction finite when no particle count is given; 50
    // hits with n_particles 0 gives a fraction of 50.
    d.hit_fraction = n / static_cast<double>(std::max(n_particles, 1u));
    d.mean_y_m = sy / n;
    // The one-pass variance E[y²] − mean² can come out slightly negative through rounding, so it
    // is clamped at 0 before the square root. For y values 1 and 3: mean 2, syy/n 5, variance 1,
    // std 1.
    d.std_y_m = std::sqrt(std::max(syy / n - d.mean_y_m * d.mean_y_m, 0.0));
    d.mean_z_m = sz / n;
    d.std_z_m = std::sqrt(std::max(szz / n - d.mean_z_m * d.mean_z_m, 0.0));
    return d;
}

}  // namespace tarvosk::run_dir
