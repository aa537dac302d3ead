// Moments of the crossings' plane positions, accumulated one crossing at a time
// (a run's crossings are read in chunks, never held at once), and the log lines
// on them when the viewer's run completes.
#pragma once

#include <cstdint>
#include <limits>

#include "engine/push_engine.hpp"
#include "physics/crossing.hpp"

namespace tarvosk::engine {

// Sums over the crossings added, in double precision: Σy, Σy², Σz, Σz² (m, m²)
// and the smallest and largest coordinate in single precision (NaN skipped).
struct CrossingStats {
    std::uint64_t n = 0;
    double sum_y = 0.0, sum_y2 = 0.0, sum_z = 0.0, sum_z2 = 0.0;
    float min_y = std::numeric_limits<float>::infinity(), max_y = -std::numeric_limits<float>::infinity();
    float min_z = std::numeric_limits<float>::infinity(), max_z = -std::numeric_limits<float>::infinity();

    void add(const physics::PlaneCrossing& c);
    double mean_y() const { return n ? sum_y / static_cast<double>(n) : 0.0; }
    double mean_z() const { return n ? sum_z / static_cast<double>(n) : 0.0; }
    // Population standard deviations √max(Σx²/n − mean², 0).
    double std_y() const;
    double std_z() const;
};

// The crossings of an engine's protons (after its push has finished), read
// from their records by id: `params` places the detector, the engine's image
// size decides what is on it. The engine must outlive the source.
physics::CrossingSource crossing_source(const PushEngine& engine, const physics::SimParams& params);

// "Hit diagnostics ({} hits):" with a Y and a Z line (mean, std, range in mm)
// over every crossing of the plane, or "Hit diagnostics: No hits recorded".
void log_hit_diagnostics(const physics::CrossingSource& crossings);

}  // namespace tarvosk::engine
