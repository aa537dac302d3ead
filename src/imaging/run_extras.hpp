// The run directory's files beyond the count arrays and radiograph: the hit
// table (tables/hits.csv with its sidecar), radiograph.h5 and the annotated
// figure (images/radiograph_figure.png), each from plain arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "imaging/exports.hpp"
#include "imaging/figure.hpp"
#include "imaging/output_prefs.hpp"
#include "imaging/radiograph_h5.hpp"

namespace tarvosk::imaging {

// The end of a run as the push engine counted it.
struct ProtonTally {
    std::uint64_t n_particles = 0;
    std::uint64_t plane_crossings = 0;  // hits: protons that reached the detector plane
    std::uint64_t exits = 0;            // left the domain
    std::uint64_t out_of_steps = 0;     // used up max_steps
};

// The four outcomes: on_detector (binned into the image, = the sum of the raw
// counts), off_detector (crossed the plane outside the detector), left_domain,
// out_of_steps; unfinished (none of them) is 0 for a run that completed.
std::vector<std::pair<std::string, std::uint64_t>> proton_outcomes(const ProtonTally& tally,
                                                                   std::span<const std::uint32_t> raw);

// The record radiograph.h5 carries, from what the exports know of the run.
RadiographInfo radiograph_info(const RunExportInfo& info, const OutputPrefs& prefs, const ProtonTally& tally,
                               std::span<const std::uint32_t> raw);

// The figure's title and axes for the run.
FigureInfo figure_info(const RunExportInfo& info, const OutputPrefs& prefs);

// Which of the extra files were written.
struct WrittenExtras {
    bool hits_csv = false;
    bool radiograph_h5 = false;
    bool figure_png = false;
    bool stack_figure_png = false;
};

// Writes the hit table, radiograph.h5 and the figure as `prefs` asks, at
// `paths`; raw and processed are the info's count grids. Every file is attempted
// (a failure is logged and the others are still written); the first failure is
// returned. `written` tells which files were written (a hit table only when
// there were hits). `hits` is the hit table when prefs ask for one. A run with a
// detector stack adds its layers to radiograph.h5 and, with the figure, the
// stack figure.
Result<void> write_run_extras(const RunFilePaths& paths, std::span<const std::uint32_t> raw,
                              std::span<const float> processed, const std::optional<HitTableSource>& hits,
                              const RunExportInfo& info, const ProtonTally& tally, const OutputPrefs& prefs,
                              const RenderSettings& settings, WrittenExtras& written,
                              std::span<const StackLayerImage> stack = {});

}  // namespace tarvosk::imaging
