/*
 * Turns a resolved configuration and its loaded field into time-step numbers and text for people.
 * dt_candidates derives three step candidates (a twentieth of the Larmor period at the strongest
 * |B|, a quarter of the smallest cell's crossing time, and the field path spread over the step
 * budget) and picks the recommended one; compute_recommended_dt only forwards that pick.
 * plan_steps counts the steps a proton needs on the straight line from source to detector,
 * clipping that line to the field box when straight flight is on. build_experiment_summary
 * recomputes the candidates and formats source, geometry, field and timing lines, adding its
 * warnings from those same numbers.
 */
#include "setup/timestep.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <variant>

#include "common/format.hpp"
#include "common/units.hpp"
#include "physics/kinematics.hpp"

namespace tarvosk::setup {

namespace {

namespace cfg = loaders::config;
using loaders::field::FieldData;

// Used only for the Larmor period, 2π / (Bmax · q/m).
constexpr double kTwoPi = 6.283185307179586;
// A user-supplied dt more than this many times the recommended one adds a warning line to the
// summary; an auto dt is never compared.
constexpr double kDtWarningRatio = 5.0;

// The rule that opens and closes the summary; each "━" is appended as a string, not a single char.
std::string rule() {
    std::string out;
    for (int i = 0; i < 51; ++i) out += "━";
    return out;
}

// The direction normalised in double precision (zero stays zero).
std::array<double, 3> unit(const cfg::Vec3f& v) {
    // Widened to double before squaring so a float vector's length keeps its precision; the
    // negated test below also sends a NaN length to the zero vector.
    const double len = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
    if (!(len > 0.0)) return {0.0, 0.0, 0.0};
    return {v[0] / len, v[1] / len, v[2] / len};
}

// Every source geometry alternative has a direction member, so one generic lambda reads it; the
// reference points into the variant and lives only as long as it does.
const cfg::Vec3f& direction_of(const cfg::SimSourceGeometry& g) {
    return std::visit([](const auto& v) -> const cfg::Vec3f& { return v.direction; }, g);
}

// Where protons start, when the configuration says (a parallel beam only with an
// explicit or derived centre).
std::optional<cfg::Vec3f> source_position(const cfg::SimSourceGeometry& g) {
    // A parallel beam's centre can be empty until resolve_source_position writes one, so the
    // result is optional.
    if (const auto* p = std::get_if<cfg::ParallelGeometry>(&g)) return p->center_m;
    if (const auto* p = std::get_if<cfg::PencilGeometry>(&g)) return p->position_m;
    if (const auto* p = std::get_if<cfg::PointGeometry>(&g)) return p->position_m;
    // Anything not matched above must be a disk; std::get throws bad_variant_access otherwise.
    return std::get<cfg::DiskGeometry>(g).center_m;
}

// Field extent along each axis (max - min), single precision.
std::array<float, 3> extents(const FieldData& field) {
    // bounds is min/max per axis: x at 0 and 1, y at 2 and 3, z at 4 and 5.
    const auto& b = field.bounds;
    return {b[1] - b[0], b[3] - b[2], b[5] - b[4]};
}

// ⌈x⌉ as a step count: NaN gives 0, values beyond the range the largest count.
std::uint64_t step_count(double x) {
    // 2^64 is the first double past the uint64 range; a NaN fails both tests, and zero or negative
    // values give 0. Example: 200.3 becomes 201 steps.
    const double c = std::ceil(x);
    if (c >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    if (c > 0.0) return std::uint64_t(c);
    return 0;
}

}  // namespace

StepPlan plan_steps(const std::array<double, 3>& from, const std::array<double, 3>& to,
                    const FieldData& field, double step_m, bool straight_flight) {
    StepPlan plan;
    std::array<double, 3> d{};
    double d2 = 0.0;
    for (int a = 0; a < 3; ++a) {
        d[a] = to[a] - from[a];
        d2 += d[a] * d[a];
    }
    // The whole source-to-detector length, inside the box or not.
    plan.distance_m = std::sqrt(d2);
    // Without straight flight every step is a dt step in or out of the field, so the count is just
    // distance over step and there are no straight segments.
    if (!straight_flight) {
        plan.field_steps = plan.needed = step_count(plan.distance_m / step_m);
        return plan;
    }
    // The part of the segment inside the field box (slab method on s ∈ [0, 1]).
    double s0 = 0.0, s1 = 1.0;
    // Each axis narrows [s0, s1] to the parameters where the segment lies between that axis's
    // faces. Example: from x = -0.1 to 0.2 m with the box at |x| ≤ 0.01 m gives t1 = 0.3 and t2 ≈
    // 0.367, so 0.02 m of the 0.3 m line is inside.
    for (int a = 0; a < 3; ++a) {
        const double lo = field.bounds[2 * a], hi = field.bounds[2 * a + 1];
        // A segment parallel to this axis cannot be clipped by it; if it lies outside this slab it
        // misses the box altogether, which s1 = -1 forces.
        if (d[a] == 0.0) {
            if (from[a] < lo || from[a] > hi) s1 = -1.0;
            continue;
        }
        const double t1 = (lo - from[a]) / d[a], t2 = (hi - from[a]) / d[a];
        // min and max order the two face crossings, so a negative d[a] is handled the same way.
        s0 = std::max(s0, std::min(t1, t2));
        s1 = std::min(s1, std::max(t1, t2));
    }
    // An empty or single-point overlap counts as a miss.
    if (s1 > s0) {
        // Continuing the example with a 1e-4 m step: 0.02 m inside gives 200 field steps; s0 = 0.3
        // > 0 and s1 ≈ 0.367 < 1 add two segments, so 202 are needed.
        plan.field_steps = step_count((s1 - s0) * plan.distance_m / step_m);
        // A source inside the box (s0 = 0) or a detector inside it (s1 = 1) drops the matching
        // segment.
        plan.segments = (s0 > 0.0 ? 1u : 0u) + (s1 < 1.0 ? 1u : 0u);
    } else {
        plan.segments = 1;  // the line misses the box: one segment to the detector
    }
    plan.needed = plan.field_steps + plan.segments;
    return plan;
}

DtCandidates dt_candidates(const cfg::SimConfig& config, const FieldData& field) {
    DtCandidates c;
    // grid_s and transit_s both divide by this speed.
    const double v = config.source.particle_speed_m_s;

    c.b_max = field.b_magnitude_range().second;
    // Example: Bmax = 1 T with q/m ≈ 9.58e7 C/kg gives a period near 6.6e-8 s, so larmor_s ≈
    // 3.3e-9 s. A field at or below 1e-10 T gives +inf, which drops this candidate from the
    // minimum.
    c.larmor_s = c.b_max > 1e-10f ? kTwoPi / (double(c.b_max) * kProtonChargeToMassCPerKg) / 20.0
                                  : std::numeric_limits<double>::infinity();

    const auto l = extents(field);
    const std::array<std::uint32_t, 3> n{field.nx, field.ny, field.nz};
    float min_cell = std::numeric_limits<float>::quiet_NaN();
    // Spacing is extent over (nodes − 1). Starting from NaN lets fmin take the first real spacing;
    // an axis with a single node gives inf or NaN and never wins unless every axis does.
    for (int a = 0; a < 3; ++a) min_cell = std::fmin(min_cell, l[a] / float(n[a] - 1u));  // NaN skipped
    c.min_cell_m = min_cell;
    // Example: a 1 mm cell at 1e7 m/s gives 2.5e-11 s.
    c.grid_s = 0.25 * c.min_cell_m / v;

    const auto& d = direction_of(config.source.geometry);
    double path = 0.0;
    // The extents weighted by the direction's components as stored, without normalising: a beam
    // along +x through a 1 cm box gives 0.01 m. The 1e-4 m floor keeps the transit candidate above
    // zero for a flat box.
    for (int a = 0; a < 3; ++a) path += std::fabs(double(d[a])) * double(l[a]);
    c.path_m = std::fmax(path, 1e-4);
    // Example: 0.01 m over 10000 steps at 1e7 m/s gives 1e-10 s.
    c.transit_s = c.path_m / (double(config.max_steps) * v);

    c.recommended_s = std::fmin(c.grid_s, c.larmor_s);
    // fmin ignores NaN, so a NaN candidate never beats a finite one; only when neither Larmor nor
    // grid is finite does the transit candidate take over.
    if (!std::isfinite(c.recommended_s)) c.recommended_s = std::fmin(c.transit_s, c.recommended_s);
    return c;
}

double compute_recommended_dt(const cfg::SimConfig& config, const FieldData& field) {
    return dt_candidates(config, field).recommended_s;
}

std::vector<std::string> build_experiment_summary(const cfg::SimConfig& config, const FieldData& field) {
    using units::fmt_b_field;
    using units::fmt_e_field;
    using units::fmt_length;
    using units::fmt_time;

    // The candidates are recomputed from the arguments, so the summary matches whatever
    // configuration and field pair is passed in.
    const DtCandidates dt = dt_candidates(config, field);
    const cfg::SimSourceConfig& source = config.source;
    const cfg::SimSourceGeometry& geometry = source.geometry;
    const double v = source.particle_speed_m_s;
    std::vector<std::string> out;

    out.push_back(rule());
    out.push_back("Experimental setup:");
    out.push_back(fmt::format("  Proton KE             : {} MeV  (β = {}% c)",
                              fixed(source.particle_energy_mev, 2), fixed(v / physics::kSpeedOfLightMPerS * 100.0, 2)));

    if (source.temperature_mev) {
        const double t = *source.temperature_mev;
        // A thermal spectrum without its own cutoff is shown cut at 100 T; thermal takes
        // precedence over any Gaussian spread that is also set.
        out.push_back(fmt::format("  Energy spectrum       : thermal, T = {} MeV, cut off at {} MeV", fixed(t, 2),
                                  fixed(source.cutoff_mev.value_or(100.0 * t), 2)));
    } else if (source.energy_spread_percent > 0.0) {
        out.push_back(fmt::format("  Energy spectrum       : Gaussian, σ = {}% of KE",
                                  fixed(source.energy_spread_percent, 2)));
    }
    if (const auto* p = std::get_if<cfg::ParallelGeometry>(&geometry)) {
        out.push_back(fmt::format("  Source radius         : {}", fmt_length(p->radius_m)));
    } else if (const auto* d = std::get_if<cfg::DiskGeometry>(&geometry)) {
        out.push_back(fmt::format("  Source radius         : {}", fmt_length(d->radius_m)));
    }
    // Parallel beams are skipped since their centre can be empty; the other geometries are
    // dereferenced directly.
    if (!std::holds_alternative<cfg::ParallelGeometry>(geometry)) {
        const cfg::Vec3f pos = *source_position(geometry);
        out.push_back(fmt::format("  Source position       : ({}, {}, {}) m", fixed(pos[0], 4),
                                  fixed(pos[1], 4), fixed(pos[2], 4)));
    }
    float half_angle = 0.0f;
    if (const auto* p = std::get_if<cfg::PointGeometry>(&geometry)) half_angle = p->half_angle_rad;
    if (const auto* d = std::get_if<cfg::DiskGeometry>(&geometry)) half_angle = d->half_angle_rad;
    if (half_angle > 0.0f) {
        // Radians to degrees.
        out.push_back(fmt::format("  Cone half-angle       : {}°", fixed(half_angle * 57.29578f, 2)));
    }

    // Distances along the beam axis d: from the source to the field box centre
    // (the object), from the face the beam leaves through to the detector, and
    // from the box centre to the detector.
    const auto& dir = direction_of(geometry);
    // Distances are projected on the normalised direction; a zero direction makes every projection
    // 0.
    const std::array<double, 3> d = unit(dir);
    const std::array<double, 3> centre{0.5 * (double(field.bounds[0]) + field.bounds[1]),
                                       0.5 * (double(field.bounds[2]) + field.bounds[3]),
                                       0.5 * (double(field.bounds[4]) + field.bounds[5])};
    const auto along = [&](const std::array<double, 3>& from, const std::array<double, 3>& to) {
        double s = 0.0;
        for (int a = 0; a < 3; ++a) s += (to[a] - from[a]) * d[a];
        return s;
    };
    const auto start = source_position(geometry);
    std::optional<std::array<double, 3>> source_at;
    if (start) source_at = std::array<double, 3>{(*start)[0], (*start)[1], (*start)[2]};
    std::optional<std::array<double, 3>> detector_at = config.detector.center_m;
    // Per axis, the box face a beam moving that way leaves through; an axis the beam does not move
    // along stays at 0 and adds nothing to along(), since its d component is 0.
    std::array<double, 3> exit_face{};
    for (int a = 0; a < 3; ++a) {
        if (dir[a] > 0.0f) exit_face[a] = field.bounds[2 * a + 1];
        if (dir[a] < 0.0f) exit_face[a] = field.bounds[2 * a];
    }
    if (std::holds_alternative<cfg::ParallelGeometry>(geometry) && source.source_distance_m) {
        out.push_back(fmt::format("  Source → field centre : {}", fmt_length(*source.source_distance_m)));
    }
    // A detector given only by its distance is shown as given; once a centre exists (given, or
    // written by resolve_detector_center) the distance is measured from it instead.
    if (config.detector.distance_m && !detector_at) {
        out.push_back(fmt::format("  Field exit → detector : {}", fmt_length(*config.detector.distance_m)));
    } else if (detector_at) {
        const double behind_source = source_at ? along(*source_at, *detector_at) : 0.0;
        const double d_exit = along(exit_face, *detector_at);
        // Upstream of the source is checked before the exit face. Example: along +x with the exit
        // face at x = 0.01 m, a detector at x = 0.005 m is 5 mm before the field exit.
        if (source_at && behind_source < 0.0) {
            out.push_back(fmt::format("  Field exit → detector : none — the detector is {} upstream of the source",
                                      fmt_length(-behind_source)));
        } else if (d_exit < 0.0) {
            out.push_back(fmt::format("  Field exit → detector : none — the detector is {} before the field exit",
                                      fmt_length(-d_exit)));
        } else {
            out.push_back(fmt::format("  Field exit → detector : {}", fmt_length(d_exit)));
        }
    } else {
        out.push_back("  Field exit → detector : unknown (no detector centre)");
    }
    // Point projection: a diverging source casts the object's shadow magnified by
    // (L_source→object + L_object→detector) / L_source→object. A parallel beam
    // casts it at 1:1, and a pencil has no image to magnify.
    const bool diverging =
        std::holds_alternative<cfg::PointGeometry>(geometry) || std::holds_alternative<cfg::DiskGeometry>(geometry);
    // Example: the field centre 0.1 m past the source and the detector 0.9 m past the centre give
    // (0.1 + 0.9) / 0.1 = 10.00×.
    if (diverging && source_at && detector_at) {
        const double l_so = along(*source_at, centre);
        const double l_od = along(centre, *detector_at);
        if (l_so > 0.0 && l_od > 0.0) {
            out.push_back(fmt::format("  Magnification         : {}×  (source → field centre {}, field centre → "
                                      "detector {})",
                                      fixed((l_so + l_od) / l_so, 2), fmt_length(l_so), fmt_length(l_od)));
        } else {
            out.push_back("  Magnification         : n/a  (the field centre is not between source and detector)");
        }
    }

    // path_m is the direction-weighted box extent with its 1e-4 m floor, not the
    // source-to-detector distance.
    out.push_back(fmt::format("  Field transit         : {}  ({} along beam)", fmt_time(dt.path_m / v),
                              fmt_length(dt.path_m)));
    if (dt.b_max > 1e-10f) {
        // The relativistic gyroradius r = γ·m·v/(q·B) = γ·v/((q/m)·B).
        const double gamma = physics::lorentz_factor_from_energy(source.particle_energy_mev);
        // Example: Bmax = 1 T and a 10 MeV proton (γ ≈ 1.011, v ≈ 4.34e7 m/s) give about 0.46 m.
        out.push_back(fmt::format("  Larmor radius (Bmax)  : {}  ({})",
                                  fmt_length(gamma * v / (kProtonChargeToMassCPerKg * double(dt.b_max))),
                                  fmt_b_field(dt.b_max)));
    }
    const float e_max = field.e_magnitude_range().second;
    // Only a field whose largest |E| exceeds 1.0 gets a line.
    if (e_max > 1.0f) out.push_back(fmt::format("  E-field (max)         : {}", fmt_e_field(e_max)));

    out.push_back("Simulation timing:");
    out.push_back(fmt::format("  dt                    : {}  [{}]", fmt_time(config.dt_s),
                              config.dt_was_supplied ? "user supplied" : "auto"));
    out.push_back("  Recommended candidates:");
    if (dt.b_max > 1e-10f) {
        out.push_back(fmt::format("    Larmor / 20         : {}  (Bmax = {})", fmt_time(dt.larmor_s),
                                  fmt_b_field(dt.b_max)));
    } else {
        out.push_back("    Larmor / 20         : n/a  (B ≈ 0)");
    }
    out.push_back(fmt::format("    Grid crossing / 4   : {}  (min cell {})", fmt_time(dt.grid_s),
                              fmt_length(dt.min_cell_m)));
    out.push_back(
        fmt::format("    Transit / max_steps : {}  ({} steps)", fmt_time(dt.transit_s), config.max_steps));
    // The choice leaves the transit candidate out unless nothing else is finite:
    // capping dt by it would spend the whole step budget inside the field box.
    const bool from_transit = !std::isfinite(std::fmin(dt.grid_s, dt.larmor_s));
    out.push_back(fmt::format("  → minimum recommended : {}  ({})", fmt_time(dt.recommended_s),
                              from_transit ? "transit / max_steps: no finite Larmor or grid candidate"
                              : dt.b_max > 1e-10f ? "smaller of Larmor / 20 and grid crossing / 4; transit not used"
                                                  : "grid crossing / 4; transit not used"));
    // Example: a supplied 1e-10 s against a recommended 1e-11 s prints 10.0×, past the 5×
    // threshold.
    if (config.dt_was_supplied && config.dt_s > kDtWarningRatio * dt.recommended_s) {
        out.push_back(fmt::format("  WARNING: dt is {}× above recommended minimum — accuracy may suffer",
                                  fixed(config.dt_s / dt.recommended_s, 1)));
    }

    // Step budget along the straight line from the source to the detector centre.
    if (config.detector.center_m && start) {
        // Reached only with a detector centre and a source position; without either the summary
        // has no step count and no budget warning.
        const auto& det = *config.detector.center_m;
        const std::array<double, 3> from{double((*start)[0]), double((*start)[1]), double((*start)[2])};
        // A step covers v·dt metres; segments stay 0 without straight flight.
        const StepPlan plan = plan_steps(from, det, field, v * config.dt_s, config.straight_flight);
        if (config.straight_flight) {
            out.push_back(fmt::format("  Steps per proton      : {} inside the field + {} straight segment{}",
                                      plan.field_steps, plan.segments, plan.segments == 1 ? "" : "s"));
        } else {
            out.push_back(fmt::format("  Steps per proton      : {}  (straight flight off: every step is dt)",
                                      plan.field_steps));
        }
        // max_steps is widened to compare with the 64-bit count. Example: 202 steps needed against
        // max_steps = 200 prints the warning block.
        if (std::uint64_t(config.max_steps) < plan.needed) {
            const double step = v * config.dt_s;
            out.push_back("  WARNING: step budget too small for source → detector path:");
            out.push_back(fmt::format("    Source → detector distance : {}", fmt_length(plan.distance_m)));
            // This assumes every step is a dt step, even with straight flight.
            out.push_back(fmt::format("    Max simulated distance     : {}  ({} steps × {})",
                                      fmt_length(step * double(config.max_steps)), config.max_steps,
                                      fmt_time(config.dt_s)));
            out.push_back(fmt::format(
                "    Steps needed ({}) : {}",
                config.straight_flight ? "inside the field + straight segments" : "straight-line, zero field",
                plan.needed));
            out.push_back(fmt::format("    max_steps configured       : {}", config.max_steps));
            out.push_back("    Particles will not reach the detector — increase max_steps.");
        }
    }
    out.push_back(rule());
    return out;
}

}  // namespace tarvosk::setup
