#include "setup/accuracy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "loaders/particles/particle_data.hpp"
#include "physics/push.hpp"
#include "physics/straight_flight.hpp"

namespace tarvosk::setup {

namespace {

// Richardson's factor for a second-order scheme: e(dt) = (4/3)·|x(dt) − x(dt/2)|.
constexpr double kRichardson = 4.0 / 3.0;
// The step goes below the dt² law's prediction by this factor, so that the
// estimate at the new step (itself an estimate) lands within the accuracy.
constexpr double kMargin = 0.9;
// A shrink never goes below this factor per try, nor above kMargin.
constexpr double kLeastShrink = 0.05;
constexpr int kTries = 4;

// Where each proton crossed the detector plane (in-plane coordinates), none
// when it did not.
std::vector<std::optional<physics::Vec2>> pilot_hits(const physics::PushFields& fields,
                                                     physics::SimParams params,
                                                     std::span<const physics::Particle> protons,
                                                     double dt_s) {
    params.dt = static_cast<float>(dt_s);
    params.max_steps = std::min(params.max_steps, kPilotMaxSteps);
    params.steps_per_dispatch = params.max_steps;
    params.n_particles = static_cast<std::uint32_t>(protons.size());
    std::vector<std::optional<physics::Vec2>> out(protons.size());
    for (std::uint32_t i = 0; i < protons.size(); ++i) {
        physics::DetectorTally tally;
        tally.capacity = 1;
        physics::Particle p = protons[i];
        physics::ParticleCompensation c;
        // Two dispatches at most: the budget is spent in the first.
        for (int d = 0; d < 2 && p.is_active; ++d) physics::push_particle(i, p, c, params, fields, tally);
        if (tally.hits.size() == 1) out[i] = tally.hits[0].position;
    }
    return out;
}

// Whether a proton's straight line from its start meets the field box: the
// others fly straight and carry no step error.
bool meets_box(const physics::Particle& p, const physics::SimParams& params) {
    const physics::Vec3 lo = params.field_min.xyz(), hi = params.field_max.xyz();
    if (!physics::outside_box(p.position, lo, hi)) return true;
    return std::isfinite(physics::box_entry(p.position, p.velocity, lo, hi));
}

}  // namespace

std::optional<ErrorEstimate> estimate_error(const loaders::field::FieldData& field, physics::SimParams params,
                                            std::span<const physics::Particle> protons, double dt_s) {
    if (!(dt_s > 0.0) || !std::isfinite(dt_s) || field.nx == 0 || field.ny == 0 || field.nz == 0) return {};
    const auto& bd = field.bounds;
    params.field_min = {bd[0], bd[2], bd[4], 0.0f};
    params.field_max = {bd[1], bd[3], bd[5], 0.0f};
    const physics::FieldGrid b{field.b_field, field.nx, field.ny, field.nz};
    const physics::FieldGrid e{field.e_field, field.nx, field.ny, field.nz};
    const bool with_e =
        field.e_field.size() == field.b_field.size() &&
        std::any_of(field.e_field.begin(), field.e_field.end(), [](float v) { return v != 0.0f; });
    const physics::PushFields fields{b, with_e ? &e : nullptr};

    const auto coarse = pilot_hits(fields, params, protons, dt_s);
    const auto fine = pilot_hits(fields, params, protons, 0.5 * dt_s);
    std::vector<double> errors;
    for (std::size_t i = 0; i < protons.size(); ++i) {
        if (!coarse[i] || !fine[i] || !meets_box(protons[i], params)) continue;
        const double dx = double(coarse[i]->x) - fine[i]->x, dy = double(coarse[i]->y) - fine[i]->y;
        errors.push_back(kRichardson * std::hypot(dx, dy));
    }
    if (errors.empty()) return {};
    std::sort(errors.begin(), errors.end());
    ErrorEstimate out;
    out.dt_s = dt_s;
    out.protons = errors.size();
    const std::size_t n = errors.size();
    out.median_m = n % 2 ? errors[n / 2] : 0.5 * (errors[n / 2 - 1] + errors[n / 2]);
    out.max_m = errors.back();
    return out;
}

AccuracyChoice choose_dt(const loaders::field::FieldData& field, const physics::SimParams& params,
                         std::span<const physics::Particle> protons, double dt_s, double accuracy_m,
                         bool dt_supplied) {
    AccuracyChoice choice;
    choice.dt_s = dt_s;
    choice.estimate = estimate_error(field, params, protons, choice.dt_s);
    for (int t = 0; !dt_supplied && t < kTries && choice.estimate && choice.estimate->median_m > accuracy_m;
         ++t) {
        // e ∝ dt²: the step that meets the accuracy is dt·√(accuracy / e).
        const double shrink =
            std::clamp(kMargin * std::sqrt(accuracy_m / choice.estimate->median_m), kLeastShrink, kMargin);
        const double dt = choice.dt_s * shrink;
        auto next = estimate_error(field, params, protons, dt);
        if (!next) break;  // the sample no longer reaches the detector within the pilot's budget
        choice.dt_s = dt;
        choice.estimate = next;
    }
    choice.reached = !choice.estimate || choice.estimate->median_m <= accuracy_m;
    return choice;
}

std::vector<physics::Particle> pilot_protons(const loaders::config::SimConfig& config) {
    loaders::config::SimConfig c = config;
    c.source.n_particles = kPilotProtons;
    c.source.seed = kPilotSeed;
    c.source.seed_used.reset();
    auto data = loaders::particles::ParticleData::generate(c);
    if (!data) return {};
    return std::move(data->particles);
}

}  // namespace tarvosk::setup
