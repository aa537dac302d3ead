// Time-step recommendation and experiment summary.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "setup/timestep.hpp"

namespace cfg = tarvosk::loaders::config;
using tarvosk::setup::build_experiment_summary;
using tarvosk::setup::compute_recommended_dt;
using tarvosk::setup::dt_candidates;
using tarvosk::loaders::field::EFieldSource;
using tarvosk::loaders::field::FieldData;

namespace {

const std::string kRule = [] {
    std::string r;
    for (int i = 0; i < 51; ++i) r += "━";
    return r;
}();

// A 2 cm field along x with 0.1 mm cells; a single sample (zero extent) along y
// and z, whose NaN spacing the cell minimum skips. Uniform B along z.
FieldData field_2cm(float bz) {
    FieldData f;
    f.nx = 201;
    f.ny = 1;
    f.nz = 1;
    f.version = 1;
    f.bounds = {0.0f, 0.02f, 0.0f, 0.0f, 0.0f, 0.0f};
    f.b_field.assign(3 * 201, 0.0f);
    for (std::size_t i = 2; i < f.b_field.size(); i += 3) f.b_field[i] = bz;
    f.e_field.assign(3 * 201, 0.0f);
    return f;
}

cfg::SimConfig config_with(cfg::SimSourceGeometry geometry) {
    cfg::SimConfig c;
    c.source.n_particles = 1000;
    c.source.particle_energy_mev = 14.7;
    c.source.particle_speed_m_s = 5.2e7;
    c.source.geometry = std::move(geometry);
    c.detector.center_m = cfg::Vec3d{0.1, 0.0, 0.0};
    c.max_steps = 10000;
    return c;
}

}  // namespace

TEST(TimeStep, TwoCentimetreExampleRecommendsTheGridCandidate) {
    const auto c = config_with(cfg::PencilGeometry{{-0.05f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}});
    const auto dt = dt_candidates(c, field_2cm(0.0f));
    EXPECT_NEAR(dt.min_cell_m, 1e-4, 1e-11);
    EXPECT_NEAR(dt.path_m, 0.02, 1e-9);
    EXPECT_NEAR(dt.grid_s, 4.81e-13, 0.01e-13);
    EXPECT_NEAR(dt.transit_s, 3.85e-14, 0.01e-14);
    EXPECT_TRUE(std::isinf(dt.larmor_s));
    // Not the smaller transit candidate: that would spend all 10000 steps inside the box.
    EXPECT_EQ(dt.recommended_s, dt.grid_s);
    EXPECT_EQ(compute_recommended_dt(c, field_2cm(0.0f)), dt.grid_s);

    // With a strong field the Larmor candidate wins: 2 pi / (qm B) / 20 at 10 kT.
    const auto strong = dt_candidates(c, field_2cm(10000.0f));
    EXPECT_NEAR(strong.larmor_s, 6.283185307179586 / (10000.0 * 95788331.49) / 20.0, 1e-20);
    EXPECT_EQ(strong.recommended_s, strong.larmor_s);
}

TEST(TimeStep, TransitOnlyWhenNothingElseIsFinite) {
    auto c = config_with(cfg::PencilGeometry{{-0.05f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}});
    FieldData point = field_2cm(0.0f);
    point.nx = 1;  // zero extent and one sample on every axis: every spacing is NaN
    point.bounds = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    point.b_field.assign(3, 0.0f);
    const auto dt = dt_candidates(c, point);
    EXPECT_TRUE(std::isnan(dt.grid_s));
    EXPECT_DOUBLE_EQ(dt.path_m, 1e-4);  // raised to the minimum path
    EXPECT_DOUBLE_EQ(dt.recommended_s, 1e-4 / (10000.0 * 5.2e7));
}

TEST(ExperimentSummary, PencilThroughAFieldFreeBox) {
    auto c = config_with(cfg::PencilGeometry{{-0.05f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}});
    const FieldData f = field_2cm(0.0f);
    c.dt_s = compute_recommended_dt(c, f);
    const std::vector<std::string> expected = {
        kRule,
        "Experimental setup:",
        "  Proton KE             : 14.70 MeV  (β = 17.35% c)",
        "  Source position       : (-0.0500, 0.0000, 0.0000) m",
        "  Field exit → detector : 80.00 mm",
        "  Field transit         : 384.615 ps  (20.00 mm along beam)",
        "Simulation timing:",
        "  dt                    : 0.481 ps  [auto]",
        "  Recommended candidates:",
        "    Larmor / 20         : n/a  (B ≈ 0)",
        "    Grid crossing / 4   : 0.481 ps  (min cell 100.00 µm)",
        "    Transit / max_steps : 0.038 ps  (10000 steps)",
        "  → minimum recommended : 0.481 ps",
        "  Steps per proton      : 801 inside the field + 2 straight segments",
        kRule,
    };
    EXPECT_EQ(build_experiment_summary(c, f), expected);
}

TEST(ExperimentSummary, ParallelBeamWithFieldsAndWarnings) {
    auto c =
        config_with(cfg::ParallelGeometry{cfg::Vec3f{-0.09f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0.03, 0.0f});
    c.source.source_distance_m = 0.1;
    c.dt_s = 1e-11;
    c.dt_was_supplied = true;
    c.max_steps = 100;
    c.straight_flight = false;  // every step dt: 190 mm of them
    FieldData f = field_2cm(2.0f);
    f.e_source = EFieldSource::Embedded;
    f.e_field[0] = 5e7f;
    const std::vector<std::string> expected = {
        kRule,
        "Experimental setup:",
        "  Proton KE             : 14.70 MeV  (β = 17.35% c)",
        "  Source radius         : 30.00 mm",
        "  Source → field centre : 100.00 mm",
        "  Field exit → detector : 80.00 mm",
        "  Magnification         : 1.80×",
        "  Field transit         : 384.615 ps  (20.00 mm along beam)",
        "  Larmor radius (Bmax)  : 271.43 mm  (2.000 T)",
        "  E-field (max)         : 50.000 MV/m",
        "Simulation timing:",
        "  dt                    : 10.000 ps  [user supplied]",
        "  Recommended candidates:",
        "    Larmor / 20         : 1.640 ns  (Bmax = 2.000 T)",
        "    Grid crossing / 4   : 0.481 ps  (min cell 100.00 µm)",
        "    Transit / max_steps : 3.846 ps  (100 steps)",
        "  → minimum recommended : 0.481 ps",
        "  WARNING: dt is 20.8× above recommended minimum — accuracy may suffer",
        "  Steps per proton      : 366  (straight flight off: every step is dt)",
        "  WARNING: step budget too small for source → detector path:",
        "    Source → detector distance : 190.00 mm",
        "    Max simulated distance     : 52.00 mm  (100 steps × 10.000 ps)",
        "    Steps needed (straight-line, zero field) : 366",
        "    max_steps configured       : 100",
        "    Particles will not reach the detector — increase max_steps.",
        kRule,
    };
    EXPECT_EQ(build_experiment_summary(c, f), expected);

    // Without a centre the parallel beam has no known start: no step-budget check.
    std::get<cfg::ParallelGeometry>(c.source.geometry).center_m.reset();
    const auto lines = build_experiment_summary(c, f);
    EXPECT_EQ(lines.size(), expected.size() - 7);
}

TEST(ExperimentSummary, DiskWithConeAndDetectorByDistance) {
    auto c = config_with(cfg::DiskGeometry{{-0.05f, 0.001f, 0.0f}, {1.0f, 0.0f, 0.0f}, 40e-6f, 0.1f});
    c.detector.center_m.reset();
    c.detector.distance_m = 0.25;
    FieldData f = field_2cm(0.0f);
    c.dt_s = compute_recommended_dt(c, f);
    const auto lines = build_experiment_summary(c, f);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[3], "  Source radius         : 40.00 µm");
    EXPECT_EQ(lines[4], "  Source position       : (-0.0500, 0.0010, 0.0000) m");
    EXPECT_EQ(lines[5], "  Cone half-angle       : 5.73°");
    EXPECT_EQ(lines[6], "  Field exit → detector : 250.00 mm");
}
