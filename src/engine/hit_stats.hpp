// Statistics of a run's recorded hits: the diagnostics record of metadata.json
// and the log lines at the end of a run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "physics/layouts.hpp"
#include "run_dir/metadata.hpp"

namespace tarvosk::engine {

// Means and standard deviations of the hit positions (m) over the recorded
// hits; none when there are no hits. The hit fraction is hits / max(n_particles, 1).
std::optional<run_dir::RunDiagnostics> hit_diagnostics(std::span<const physics::DetectorHit> hits,
                                                       std::uint32_t n_particles);

// "Hit diagnostics ({} hits):" with a Y and a Z line (mean, std, range in mm), or
// "Hit diagnostics: No hits recorded".
void log_hit_diagnostics(std::span<const physics::DetectorHit> hits);

}  // namespace tarvosk::engine
