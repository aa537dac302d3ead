// The time step from a stated accuracy at the detector. The push is second order:
// a proton's error where it crosses the detector plane is e(dt) ≈ C·dt², with C
// set by the field it flies through. A pilot pushes a small sample of the run's
// source twice, at dt and at dt/2, with the reference kernels; per proton
// e(dt) − e(dt/2) = (3/4)·C·dt², so its error at dt is 4/3 of the distance
// between the two crossings (Richardson's estimate; Hairer, Nørsett & Wanner,
// "Solving Ordinary Differential Equations I", §II.4). The sample's median is the
// estimate. The automatic dt is the largest step whose estimate stays within the
// stated accuracy, never above the recommended candidates.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "loaders/config/sim_config.hpp"
#include "loaders/field/field_data.hpp"
#include "physics/layouts.hpp"
#include "setup/timestep.hpp"

namespace tarvosk::setup {

// Protons in the pilot sample and the seed they are drawn with (fixed, so that a
// deck always gets the same step whatever seed its run draws).
inline constexpr std::uint64_t kPilotProtons = 64;
inline constexpr std::uint64_t kPilotSeed = 0x7A5C0D1E;
// The most steps a pilot proton may take; one that needs more is left out.
inline constexpr std::uint32_t kPilotMaxSteps = 20000;

// The estimate for a push at dt_s of `protons` (params gives the field box, the
// detector and the step budget; its dt is ignored). None when no sampled proton
// crosses the field box and reaches the detector in both pushes.
std::optional<ErrorEstimate> estimate_error(const loaders::field::FieldData& field, physics::SimParams params,
                                            std::span<const physics::Particle> protons, double dt_s);

// The step a run takes and its estimate.
struct AccuracyChoice {
    double dt_s = 0.0;
    std::optional<ErrorEstimate> estimate;  // none: no sampled proton crosses the field
    bool reached = true;                    // the estimate is within the accuracy (or there is none)
};

// A supplied dt (dt_s) is kept and estimated. Otherwise dt_s is the recommended
// step, and from there down: while the estimate exceeds accuracy_m, the step
// shrinks by the factor the dt² law asks for (with a margin), at most a few times.
AccuracyChoice choose_dt(const loaders::field::FieldData& field, const physics::SimParams& params,
                         std::span<const physics::Particle> protons, double dt_s, double accuracy_m,
                         bool dt_supplied);

// The pilot sample: kPilotProtons of the configured source drawn with kPilotSeed.
std::vector<physics::Particle> pilot_protons(const loaders::config::SimConfig& config);

}  // namespace tarvosk::setup
