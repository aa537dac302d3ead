// What a run's outputs record: the deck's output choices turned into the
// exports' preferences (with notes on deck settings that do not do what they
// may seem to), what the exports record about the run, where a run directory's
// files go, and the records of metadata.json made from the results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "imaging/exports.hpp"
#include "imaging/output_prefs.hpp"
#include "imaging/render_settings.hpp"
#include "physics/layouts.hpp"
#include "run_dir/layout.hpp"
#include "run_dir/metadata.hpp"
#include "setup/simulation.hpp"

namespace tarvosk::run_dir {

// The deck's [output] switches (absent = every file but the hit table, which
// `--hits` adds), its [render] scale, colormap and exposure, and its name. A
// colormap or scale the renderer does not know fails with the parsers'
// messages, in "Invalid [render] table in deck".
Result<imaging::OutputPrefs> output_prefs(const setup::OutputChoices& choices);

// The same for a loaded simulation, with the seed its protons were sampled with
// (recorded in radiograph.h5).
Result<imaging::OutputPrefs> output_prefs(const setup::LoadedSimulation& simulation);

// `write_metadata = false` (metadata.json is always written).
std::vector<std::string> output_notes(const setup::OutputChoices& choices);

// What the exports record about a loaded simulation pushed with `n_particles`
// protons: the push parameters, the beam energy, the source type and the
// detector response.
imaging::RunExportInfo export_info(const setup::LoadedSimulation& simulation, std::uint32_t n_particles);

// The exports' paths in a run directory.
imaging::RunFilePaths run_file_paths(const Layout& layout);

// The render record of metadata.json for an image made with `settings`;
// `source` names where the counts came from ("gpu_detector_texture" at the end
// of a run).
RenderProvenance render_provenance(const imaging::RenderSettings& settings, std::string source);

// Means and standard deviations of the hit positions (m) over the recorded
// hits; none when there are no hits. The hit fraction is hits / max(n_particles, 1).
std::optional<RunDiagnostics> hit_diagnostics(std::span<const physics::DetectorHit> hits,
                                              std::uint32_t n_particles);

}  // namespace tarvosk::run_dir
