// The recommended time step and the experiment summary: numbers and text for
// people, from a resolved configuration and its loaded field. No GPU, no files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loaders/config/sim_config.hpp"
#include "loaders/field/field_data.hpp"
#include "physics/constants.hpp"

namespace tarvosk::setup {

using physics::kProtonChargeToMassCPerKg;

// The estimated error at the detector of a push at dt_s (setup/accuracy.hpp).
struct ErrorEstimate {
    double dt_s = 0.0;
    double median_m = 0.0;    // the sample's median per-proton error
    double max_m = 0.0;       // its largest
    std::size_t protons = 0;  // sampled protons that crossed the field box and reached the detector
};

// The three time-step candidates and the inputs they come from.
struct DtCandidates {
    float b_max = 0.0f;          // largest |B|, T
    double larmor_s = 0.0;       // 2 pi / (Bmax q/m) / 20; +inf when Bmax <= 1e-10 T
    double min_cell_m = 0.0;     // smallest grid spacing, a NaN axis skipped
    double grid_s = 0.0;         // a quarter of the smallest cell at speed v
    double path_m = 0.0;         // |dx| Lx + |dy| Ly + |dz| Lz, at least 1e-4 m
    double transit_s = 0.0;      // path / (max_steps v)
    double recommended_s = 0.0;  // see compute_recommended_dt
    // The estimated error at the detector of the step used (setup::load's pilot;
    // none when it has not run or no sampled proton crosses the field box).
    std::optional<ErrorEstimate> accuracy;
};

DtCandidates dt_candidates(const loaders::config::SimConfig& config, const loaders::field::FieldData& field);

// The smaller of the Larmor and grid-crossing candidates. The transit candidate
// (field path spread over the whole step budget) is used only when neither of
// those is finite: capping the step by it would spend every step inside the field
// box and no proton could reach a detector beyond it.
double compute_recommended_dt(const loaders::config::SimConfig& config,
                              const loaders::field::FieldData& field);

// The steps a proton needs along the straight line between two points: with
// straight flight, the dt steps inside the field box plus the straight segments
// outside it (one to the box, one from it to the detector); without, every step
// is dt. A step covers step_m metres.
struct StepPlan {
    double distance_m = 0.0;
    std::uint64_t field_steps = 0;
    std::uint32_t segments = 0;
    std::uint64_t needed = 0;
};
StepPlan plan_steps(const std::array<double, 3>& from, const std::array<double, 3>& to,
                    const loaders::field::FieldData& field, double step_m, bool straight_flight);

// The summary lines (source, geometry, field scales, timing, warnings) between two
// rules of 51 "━".
std::vector<std::string> build_experiment_summary(const loaders::config::SimConfig& config,
                                                  const loaders::field::FieldData& field);

}  // namespace tarvosk::setup
