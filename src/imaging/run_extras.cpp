/*
 * Builds the run's extra output files from the count grids. proton_outcomes turns the push
 * engine's tallies into named outcome counts, and radiograph_info and figure_info turn the
 * simulation's single-precision metre values into millimetre doubles for the HDF5 record and the
 * figure. write_run_extras then writes hits.csv, radiograph.h5, the figure and the stack figure as
 * the prefs ask. It carries on past a failure and returns only the first one.
 */
#include "imaging/run_extras.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <numeric>

#include "common/build_info.hpp"
#include "common/format.hpp"
#include "common/log.hpp"

namespace tarvosk::imaging {

namespace {

constexpr std::string_view kTarget = "tarvosk::imaging";

// A single-precision value as the double of its shortest decimal form, so that
// 0.04f m reads 40 mm rather than 40.00000059604645 mm.
double widen(float v) { return std::strtod(fmt::format("{}", v).c_str(), nullptr); }

// Each component goes through widen, so the HDF5 attributes carry the short decimal forms.
std::array<double, 3> xyz(const physics::Vec4& v) { return {widen(v.x), widen(v.y), widen(v.z)}; }

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> proton_outcomes(const ProtonTally& tally,
                                                                   std::span<const std::uint32_t> raw) {
    // Summed in 64 bits so a total over 2^32 counts does not wrap.
    const std::uint64_t on = std::accumulate(raw.begin(), raw.end(), std::uint64_t{0});
    // Clamped at zero. For example, 1000 crossings with 940 binned gives off_detector = 60.
    const std::uint64_t off = tally.plane_crossings > on ? tally.plane_crossings - on : 0;
    const std::uint64_t ended = tally.plane_crossings + tally.exits + tally.out_of_steps;
    // Also clamped at zero. For example, n_particles 1000 with 900 crossings, 80 exits and 20 out
    // of steps gives 0 unfinished.
    const std::uint64_t unfinished = tally.n_particles > ended ? tally.n_particles - ended : 0;
    return {{"on_detector", on},
            {"off_detector", off},
            {"left_domain", tally.exits},
            {"out_of_steps", tally.out_of_steps},
            {"unfinished", unfinished}};
}

RadiographInfo radiograph_info(const RunExportInfo& info, const OutputPrefs& prefs, const ProtonTally& tally,
                               std::span<const std::uint32_t> raw) {
    const physics::SimParams& p = info.sim_params;
    RadiographInfo r;
    r.deck_name = prefs.deck_name;
    // 2000 = 2 × 1000: the extent is doubled and converted from metres to millimetres, so an
    // extent of 0.02 gives 40 mm.
    r.width_mm = 2000.0 * widen(p.detector_extent.x);
    r.height_mm = 2000.0 * widen(p.detector_extent.y);
    r.detector_center_mm = xyz(p.detector_pos);
    // Only the position is scaled to mm; the normal and up vectors are directions and keep their
    // values.
    for (double& c : r.detector_center_mm) c *= 1000.0;
    r.detector_normal = xyz(p.detector_normal);
    r.detector_up = xyz(p.detector_up);
    r.source_type = info.source_type;
    r.energy_MeV = widen(info.energy_MeV);
    r.n_particles = p.n_particles;
    r.seed = prefs.seed;
    r.outcomes = proton_outcomes(tally, raw);
    r.version = std::string(build_info().version);
    r.object = info.object;
    r.undeflected = info.undeflected;
    return r;
}

FigureInfo figure_info(const RunExportInfo& info, const OutputPrefs& prefs) {
    const physics::SimParams& p = info.sim_params;
    FigureInfo f;
    // An empty deck name falls back to "tarvosk" in the title.
    f.title = figure_title(prefs.deck_name.empty() ? "tarvosk" : prefs.deck_name, info.source_type,
                           info.energy_MeV, p.n_particles);
    f.width_mm = 2000.0 * widen(p.detector_extent.x);
    f.height_mm = 2000.0 * widen(p.detector_extent.y);
    f.object = info.object;
    return f;
}

Result<void> write_run_extras(const RunFilePaths& paths, std::span<const std::uint32_t> raw,
                              std::span<const float> processed, const std::optional<HitTableSource>& hits,
                              const RunExportInfo& info, const ProtonTally& tally, const OutputPrefs& prefs,
                              const RenderSettings& settings, WrittenExtras& written,
                              std::span<const StackLayerImage> stack) {
    // Every file is attempted; the first failure is returned.
    std::optional<Error> first;
    auto note = [&](Error e, std::string_view what) {
        log::error(kTarget, "Failed to write {}: {}", what, e.message());
        // Only the first error is kept, with its file named in the context; later ones reach the
        // log alone.
        if (!first) first = std::move(e).context(fmt::format("Failed to write {}", what));
    };
    if (prefs.hits && hits) {
        const auto& path = paths.hits_csv;
        if (auto r = export_hit_table(path, hits->crossings, hits->sample, info); !r) {
            note(std::move(r.error()), "hits.csv");
        } else if (hits->sample.rows > 0) {
            written.hits_csv = true;
        }
    }
    if (prefs.hdf5) {
        const auto& path = paths.radiograph_h5;
        // The /hits table goes into the HDF5 file only when the prefs ask for hits.
        const auto table = prefs.hits ? hits : std::nullopt;
        // The rows argument takes height_px and the columns argument takes width_px.
        if (auto r = write_radiograph_h5(path, raw, processed, info.height_px, info.width_px, table,
                                         radiograph_info(info, prefs, tally, raw), stack);
            !r) {
            note(std::move(r.error()), "radiograph.h5");
        } else {
            log::info(kTarget, "Wrote HDF5             → {}", debug(path));
            written.radiograph_h5 = true;
        }
    }
    if (prefs.figure) {
        const auto& path = paths.figure_png;
        // picture_values and the figure get a copy, so the caller's settings stay as they were;
        // the stack figure below uses the original settings.
        RenderSettings shown = settings;
        const std::vector<float> values = picture_values(raw, processed, info, shown);
        if (auto r = write_figure_png(path, values, info.width_px, info.height_px, shown,
                                      figure_info(info, prefs));
            !r) {
            note(std::move(r.error()), "radiograph_figure.png");
        } else {
            log::info(kTarget, "Wrote figure           → {}", debug(path));
            written.figure_png = true;
        }
        // The stack figure is written only when the figure is requested and the run has stack
        // layers.
        if (!stack.empty()) {
            const FigureInfo f = figure_info(info, prefs);
            if (auto r = write_stack_figure_png(paths.stack_figure_png, stack, info.width_px, info.height_px,
                                                f.width_mm, f.height_mm, settings);
                !r) {
                note(std::move(r.error()), "stack_figure.png");
            } else {
                log::info(kTarget, "Wrote stack figure     → {}", debug(paths.stack_figure_png));
                written.stack_figure_png = true;
            }
        }
    }
    // Any error here is the earliest failure, even when later files were written.
    if (first) return fail(std::move(*first));
    return {};
}

}  // namespace tarvosk::imaging
