// The log lines on a run's recorded hits when the viewer's run completes.
#pragma once

#include <span>

#include "physics/layouts.hpp"

namespace tarvosk::engine {

// "Hit diagnostics ({} hits):" with a Y and a Z line (mean, std, range in mm), or
// "Hit diagnostics: No hits recorded".
void log_hit_diagnostics(std::span<const physics::DetectorHit> hits);

}  // namespace tarvosk::engine
