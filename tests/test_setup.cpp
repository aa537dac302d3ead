// Time-step recommendation, the step from a stated accuracy, experiment summary,
// setup warnings and the memory a run needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "physics/constants.hpp"
#include "physics/kinematics.hpp"
#include "physics/push.hpp"
#include "setup/accuracy.hpp"
#include "setup/checks.hpp"
#include "setup/memory.hpp"
#include "setup/simulation.hpp"
#include "setup/timestep.hpp"
#include "support/exact_trajectory.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/uniform_field.hpp"

namespace cfg = tarvosk::loaders::config;
using tarvosk::loaders::field::EFieldSource;
using tarvosk::loaders::field::FieldData;
using tarvosk::setup::build_experiment_summary;
using tarvosk::setup::compute_recommended_dt;
using tarvosk::setup::dt_candidates;

namespace {

// The horizontal rule that opens and closes every experiment summary: one character repeated 51
// times. The full expected summaries below compare their first and last lines against it.
const std::string kRule = [] {
    std::string r;
    for (int i = 0; i < 51; ++i) r += "━";
    return r;
}();

// A 2 cm field along x with 0.1 mm cells; a single sample (zero extent) along y
// and z, whose NaN spacing the cell minimum skips. Uniform B along z.
FieldData field_2cm(float bz) {
    // The samples span x from 0 to 0.02 m in 201 points, which gives 200 intervals of 0.1 mm. That
    // 1e-4 m is the minimum cell the time-step tests expect.
    FieldData f;
    f.nx = 201;
    f.ny = 1;
    f.nz = 1;
    f.version = 1;
    f.bounds = {0.0f, 0.02f, 0.0f, 0.0f, 0.0f, 0.0f};
    // The field holds three components per sample in one flat array, so 201 samples take 603
    // floats.
    f.b_field.assign(3 * 201, 0.0f);
    // Starting at index 2 with a stride of 3 writes only the z component of each sample. Bx and By
    // stay zero, which makes B uniform along z.
    for (std::size_t i = 2; i < f.b_field.size(); i += 3) f.b_field[i] = bz;
    // E has the same three-per-sample layout and stays zero unless a test writes into it.
    f.e_field.assign(3 * 201, 0.0f);
    return f;
}

// The shared config: 1000 protons at 14.7 MeV and 5.2e7 m/s, with max_steps of 10000 and the
// detector at x = 0.1 m. That puts the detector 80 mm past the 2 cm field's exit. Tests override
// single fields from here.
cfg::SimConfig config_with(cfg::SimSourceGeometry geometry) {
    cfg::SimConfig c;
    c.source.n_particles = 1000;
    c.source.particle_energy_mev = 14.7;
    c.source.particle_speed_m_s = 5.2e7;
    // The geometry is a variant of source kinds. Each test passes the one it needs.
    c.source.geometry = std::move(geometry);
    c.detector.center_m = cfg::Vec3d{0.1, 0.0, 0.0};
    c.max_steps = 10000;
    return c;
}

}  // namespace

TEST(TimeStep, TwoCentimetreExampleRecommendsTheGridCandidate) {
    const auto c = config_with(cfg::PencilGeometry{{-0.05f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}});
    const auto dt = dt_candidates(c, field_2cm(0.0f));
    // Only x contributes a spacing: 0.02 m over 200 intervals. The NaN spacings along y and z are
    // skipped.
    EXPECT_NEAR(dt.min_cell_m, 1e-4, 1e-11);
    EXPECT_NEAR(dt.path_m, 0.02, 1e-9);
    // Grid crossing / 4: the minimum cell over the speed, divided by 4. For example, 1e-4 / 5.2e7
    // / 4 ≈ 4.81e-13 s.
    EXPECT_NEAR(dt.grid_s, 4.81e-13, 0.01e-13);
    // Transit / max_steps: the 0.02 m path over speed times steps. For example, 0.02 / (5.2e7 ×
    // 10000) ≈ 3.85e-14 s.
    EXPECT_NEAR(dt.transit_s, 3.85e-14, 0.01e-14);
    // B is zero everywhere, so the Larmor period is infinite and takes no part in the minimum.
    EXPECT_TRUE(std::isinf(dt.larmor_s));
    // Not the smaller transit candidate: that would spend all 10000 steps inside the box.
    EXPECT_EQ(dt.recommended_s, dt.grid_s);
    // compute_recommended_dt must agree with the recommended field of the full candidate set.
    EXPECT_EQ(compute_recommended_dt(c, field_2cm(0.0f)), dt.grid_s);

    // With a strong field the Larmor candidate wins: 2 pi / (qm B) / 20 at 10 kT.
    const auto strong = dt_candidates(c, field_2cm(10000.0f));
    // With q/m = 95788331.49 C/kg and B = 1e4 T, the period 2π/(qm·B) ≈ 6.56e-12 s. Divided by 20
    // that is ≈ 3.28e-13 s, below the 4.81e-13 s grid candidate, so Larmor becomes the
    // recommendation.
    EXPECT_NEAR(strong.larmor_s, 6.283185307179586 / (10000.0 * 95788331.49) / 20.0, 1e-20);
    EXPECT_EQ(strong.recommended_s, strong.larmor_s);
}

TEST(TimeStep, TransitOnlyWhenNothingElseIsFinite) {
    auto c = config_with(cfg::PencilGeometry{{-0.05f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}});
    FieldData point = field_2cm(0.0f);
    // Shrinking nx to 1 removes the last finite spacing.
    point.nx = 1;  // zero extent and one sample on every axis: every spacing is NaN
    point.bounds = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    // One sample needs only three B components.
    point.b_field.assign(3, 0.0f);
    const auto dt = dt_candidates(c, point);
    // With no finite spacing, the grid candidate is NaN rather than a number.
    EXPECT_TRUE(std::isnan(dt.grid_s));
    // The zero-length path is raised to a floor of 1e-4 m, so the transit candidate stays finite
    // and nonzero.
    EXPECT_DOUBLE_EQ(dt.path_m, 1e-4);  // raised to the minimum path
    // Only transit remains: 1e-4 / (10000 × 5.2e7) ≈ 1.92e-16 s.
    EXPECT_DOUBLE_EQ(dt.recommended_s, 1e-4 / (10000.0 * 5.2e7));
}

TEST(ExperimentSummary, PencilThroughAFieldFreeBox) {
    auto c = config_with(cfg::PencilGeometry{{-0.05f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}});
    const FieldData f = field_2cm(0.0f);
    // Setting dt to the automatic recommendation makes the summary label it [auto].
    c.dt_s = compute_recommended_dt(c, f);
    // Derived figures in the expected lines below: the transit is 0.02 m / 5.2e7 m/s ≈ 384.615 ps.
    // Exit to detector is 0.1 − 0.02 = 80 mm. Transit / max_steps is 384.615 ps / 10000 ≈ 0.038
    // ps. The steps inside the field come to 384.615 / 0.481 ≈ 800, reported as 801, plus the two
    // straight segments before and after the box.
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
        "  → minimum recommended : 0.481 ps  (grid crossing / 4; transit not used)",
        "  Steps per proton      : 801 inside the field + 2 straight segments",
        kRule,
    };
    // The whole summary is compared line by line, so any change of wording, units or rounding
    // breaks this test.
    EXPECT_EQ(build_experiment_summary(c, f), expected);
}

TEST(ExperimentSummary, ParallelBeamWithFieldsAndWarnings) {
    auto c =
        config_with(cfg::ParallelGeometry{cfg::Vec3f{-0.09f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0.03, 0.0f});
    // The stated source distance is 100 mm, which also equals the gap from the beam centre at x =
    // −0.09 to the field centre at x = 0.01.
    c.source.source_distance_m = 0.1;
    // A dt marked as supplied is labelled [user supplied] and is kept even though it is larger
    // than the recommendation.
    c.dt_s = 1e-11;
    c.dt_was_supplied = true;
    // Only 100 steps of 10 ps cover 100 × 1e-11 × 5.2e7 = 52 mm. The 190 mm from x = −0.09 to the
    // detector at 0.1 needs 0.19 / 5.2e-4 ≈ 365.4, rounded up to 366 steps, which triggers the
    // step-budget warning.
    c.max_steps = 100;
    c.straight_flight = false;  // every step dt: 190 mm of them
    // B = 2 T gives a Larmor period of 2π / (95788331.49 × 2) ≈ 32.8 ns. Divided by 20 that is
    // 1.640 ns, above the 0.481 ps grid candidate, so grid crossing stays the minimum.
    FieldData f = field_2cm(2.0f);
    f.e_source = EFieldSource::Embedded;
    // A single component of 5e7 V/m is the field's maximum, reported as 50.000 MV/m. The dt
    // warning ratio is 10 ps / 0.481 ps ≈ 20.8×.
    f.e_field[0] = 5e7f;
    const std::vector<std::string> expected = {
        kRule,
        "Experimental setup:",
        "  Proton KE             : 14.70 MeV  (β = 17.35% c)",
        "  Source radius         : 30.00 mm",
        "  Source → field centre : 100.00 mm",
        "  Field exit → detector : 80.00 mm",
        "  Field transit         : 384.615 ps  (20.00 mm along beam)",
        "  Larmor radius (Bmax)  : 275.68 mm  (2.000 T)",
        "  E-field (max)         : 50.000 MV/m",
        "Simulation timing:",
        "  dt                    : 10.000 ps  [user supplied]",
        "  Recommended candidates:",
        "    Larmor / 20         : 1.640 ns  (Bmax = 2.000 T)",
        "    Grid crossing / 4   : 0.481 ps  (min cell 100.00 µm)",
        "    Transit / max_steps : 3.846 ps  (100 steps)",
        "  → minimum recommended : 0.481 ps  (smaller of Larmor / 20 and grid crossing / 4; transit not "
        "used)",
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
    // Only the line count is checked here. Without the start position, seven of the expected lines
    // are not produced.
    EXPECT_EQ(lines.size(), expected.size() - 7);
}

TEST(ExperimentSummary, DiskWithConeAndDetectorByDistance) {
    // The source is a 40 µm disk whose cone half-angle of 0.1 rad is shown as 5.73°. Its y offset
    // of 1 mm appears in the position line.
    auto c = config_with(cfg::DiskGeometry{{-0.05f, 0.001f, 0.0f}, {1.0f, 0.0f, 0.0f}, 40e-6f, 0.1f});
    // The detector is placed by distance alone. The summary reports that 0.25 m as the field exit
    // → detector figure.
    c.detector.center_m.reset();
    c.detector.distance_m = 0.25;
    FieldData f = field_2cm(0.0f);
    c.dt_s = compute_recommended_dt(c, f);
    const auto lines = build_experiment_summary(c, f);
    // Guards the fixed indexing below, so a short summary fails cleanly instead of reading out of
    // range.
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[3], "  Source radius         : 40.00 µm");
    EXPECT_EQ(lines[4], "  Source position       : (-0.0500, 0.0010, 0.0000) m");
    EXPECT_EQ(lines[5], "  Cone half-angle       : 5.73°");
    EXPECT_EQ(lines[6], "  Field exit → detector : 250.00 mm");
}

// Magnification belongs to diverging sources, from the distances along the beam;
// a detector behind the source or before the field exit has no exit distance.
TEST(ExperimentSummary, MagnificationAndDetectorPlacement) {
    // expected holds the lines of the half-open range from the first "Field exit" line up to, but
    // not including, the "Field transit" line.
    struct Case {
        const char* what;
        cfg::SimSourceGeometry geometry;
        double detector_x;
        std::vector<std::string> expected;  // the lines between the source lines and the transit
    };
    // A point source at x = −0.05 with a 0.05 rad cone is shared by the point case and both
    // misplaced-detector cases.
    const cfg::PointGeometry point{{-0.05f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0.05f};
    // Magnification is (source → centre + centre → detector) / (source → centre), with the field
    // centre at x = 0.01. For a detector at 0.1 that is (60 + 90) / 60 = 2.50; at 0.13 it is (60 +
    // 120) / 60 = 3.00. A detector at −0.08 lies 30 mm upstream of the source at −0.05, and one at
    // 0.005 lies 15 mm before the exit at 0.02.
    const std::vector<Case> cases = {
        {"point source",
         point,
         0.1,
         {"  Field exit → detector : 80.00 mm",
          "  Magnification         : 2.50×  (source → field centre 60.00 mm, field centre → detector 90.00 "
          "mm)"}},
        {"disk source",
         cfg::DiskGeometry{{-0.05f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 1e-3f, 0.05f},
         0.13,
         {"  Field exit → detector : 110.00 mm",
          "  Magnification         : 3.00×  (source → field centre 60.00 mm, field centre → detector 120.00 "
          "mm)"}},
        {"parallel beam: 1:1, no line",
         cfg::ParallelGeometry{cfg::Vec3f{-0.05f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0.01, 0.0f},
         0.1,
         {"  Field exit → detector : 80.00 mm"}},
        {"pencil: no image",
         cfg::PencilGeometry{{-0.05f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}},
         0.1,
         {"  Field exit → detector : 80.00 mm"}},
        {"detector behind the source",
         point,
         -0.08,
         {"  Field exit → detector : none — the detector is 30.00 mm upstream of the source",
          "  Magnification         : n/a  (the field centre is not between source and detector)"}},
        {"detector inside the field box",
         point,
         0.005,
         {"  Field exit → detector : none — the detector is 15.00 mm before the field exit",
          "  Magnification         : n/a  (the field centre is not between source and detector)"}},
    };
    for (const Case& k : cases) {
        auto c = config_with(k.geometry);
        c.detector.center_m = cfg::Vec3d{k.detector_x, 0.0, 0.0};
        const auto lines = build_experiment_summary(c, field_2cm(0.0f));
        // The search covers the whole summary, so each prefix must begin exactly one kind of line.
        auto first = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("  Field exit"); });
        auto last = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.starts_with("  Field transit"); });
        // Both markers must exist before building the range; the case name identifies which
        // geometry failed.
        ASSERT_TRUE(first != lines.end() && last != lines.end()) << k.what;
        EXPECT_EQ(std::vector<std::string>(first, last), k.expected) << k.what;
    }
}

// A field box of 5 samples a side, 2 cm wide in y and z: uniform B, or B only in
// the inner samples.
FieldData box_field(bool zero_at_faces) {
    // Five samples over 0.02 m give 5 mm spacing on each axis, 125 samples in all.
    FieldData f;
    f.nx = f.ny = f.nz = 5;
    f.version = 1;
    f.bounds = {0.0f, 0.02f, -0.01f, 0.01f, -0.01f, 0.01f};
    f.b_field.assign(3 * 125, 0.0f);
    for (std::uint32_t k = 0; k < 5; ++k)
        for (std::uint32_t j = 0; j < 5; ++j)
            for (std::uint32_t i = 0; i < 5; ++i) {
                // A sample is on a face if any of its three indices is at either end, 0 or 4.
                const bool face = i == 0 || j == 0 || k == 0 || i == 4 || j == 4 || k == 4;
                // The flat index has i fastest, then j, then k, and + 2 selects Bz. With
                // zero_at_faces only the inner 3 × 3 × 3 samples carry 2 T.
                if (!zero_at_faces || !face) f.b_field[3 * (i + 5 * (j + 5 * k)) + 2] = 2.0f;
            }
    return f;
}

TEST(SetupWarnings, FieldAtTheFacesAndBeamBesideTheBox) {
    // face_field takes the flat B array and the sample counts. It reports the largest |B| on the
    // outer samples and in the whole box separately.
    const auto inner = tarvosk::setup::face_field(box_field(true).b_field, 5, 5, 5);
    EXPECT_EQ(inner.face_max, 0.0f);
    EXPECT_EQ(inner.box_max, 2.0f);
    // A uniform field reaches 2 T on the faces too, which is what the face warning reacts to.
    EXPECT_EQ(tarvosk::setup::face_field(box_field(false).b_field, 5, 5, 5).face_max, 2.0f);

    struct Case {
        const char* what;
        cfg::SimSourceGeometry geometry;
        double share_min, share_max;
    };
    const cfg::Vec3f x{1.0f, 0.0f, 0.0f};
    // Bounds are checked as a range, since the beside-box share is an estimate. A beam of radius 9
    // mm fits inside the 10 mm half-width, and one centred at y = 50 mm with radius 5 mm lies
    // wholly outside. A 0.05 rad cone reaches only about 0.07 × tan 0.05 ≈ 3.5 mm at the far face,
    // so none of it passes beside.
    const std::vector<Case> cases = {
        {"parallel beam inside the box", cfg::ParallelGeometry{cfg::Vec3f{-0.05f, 0, 0}, x, 0.009, 0.0f}, 0.0,
         0.0},
        // Radius 20 mm over a 20 × 20 mm cross-section: 1 - 4 (10 mm)^2 / (pi (20 mm)^2) ~ 68 % beside.
        {"parallel beam twice the box", cfg::ParallelGeometry{cfg::Vec3f{-0.05f, 0, 0}, x, 0.02, 0.0f}, 0.6,
         0.75},
        {"parallel beam off to the side", cfg::ParallelGeometry{cfg::Vec3f{-0.05f, 0.05f, 0}, x, 0.005, 0.0f},
         1.0, 1.0},
        {"pencil through the box", cfg::PencilGeometry{{-0.05f, 0, 0}, x}, 0.0, 0.0},
        // A 30° cone from 50 mm before a box 10 mm in half-width: most of it passes beside.
        {"wide cone", cfg::PointGeometry{{-0.05f, 0, 0}, x, 0.5236f}, 0.7, 0.95},
        {"narrow cone", cfg::PointGeometry{{-0.05f, 0, 0}, x, 0.05f}, 0.0, 0.0},
    };
    for (const Case& k : cases) {
        auto c = config_with(k.geometry);
        // The share depends only on the source and the box bounds, not on the field values.
        const double share = tarvosk::setup::share_beside_box(c.source, box_field(true).bounds);
        EXPECT_GE(share, k.share_min) << k.what;
        EXPECT_LE(share, k.share_max) << k.what;
    }

    auto c = config_with(cfg::ParallelGeometry{cfg::Vec3f{-0.05f, 0, 0}, x, 0.02, 0.0f});
    // With a uniform field and a 20 mm beam, both the face warning and the beside-box warning are
    // due, in that order.
    auto warnings = tarvosk::setup::setup_warnings(c, box_field(false));
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0],
              "The magnetic field does not fall to zero at the field box faces: |B| reaches 2.000 T there "
              "(2.000 T at "
              "most inside); it ends abruptly at the box, which makes edge artefacts in the image");
    // The percentage in the middle is an estimate, so only the fixed ends of the message are
    // checked.
    EXPECT_TRUE(warnings[1].starts_with("The beam is wider than the field box: about ")) << warnings[1];
    EXPECT_TRUE(
        warnings[1].ends_with("of the protons pass beside the box (20.00 mm × 20.00 mm × 20.00 mm) and see "
                              "no field, so the image is cut at the box edges"))
        << warnings[1];

    // A thermal spectrum far from energy_MeV says so.
    auto thermal = config_with(cfg::PencilGeometry{{-0.05f, 0, 0}, x});
    // A temperature turns the source spectrum thermal. The summary reports its mean, 2.97 MeV here
    // with a 20 MeV cutoff, against the nominal 14.7 MeV.
    thermal.source.temperature_mev = 3.0;
    thermal.source.cutoff_mev = 20.0;
    warnings = tarvosk::setup::setup_warnings(thermal, box_field(true));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(
        warnings[0].starts_with("temperature_MeV = 3 gives a thermal spectrum (mean 2.97 MeV, cut off at 20 "
                                "MeV): the protons do not have energy_MeV = 14.7"))
        << warnings[0];
    // A monoenergetic pencil through a field that is zero at the faces raises no warning at all.
    EXPECT_TRUE(
        tarvosk::setup::setup_warnings(config_with(cfg::PencilGeometry{{-0.05f, 0, 0}, x}), box_field(true))
            .empty());
}

// setup::load reads the deck once, at the Read stage: the engine choice and the
// output choices come from that read; a deck that does not read fails only the
// Config stage, after a run's first log line.
namespace {

// The deck names a field file that is never written. Loading only to the Read stage must still
// succeed, because that stage does not open the field.
const char* const kDeckWithoutField = R"(name = "shot"
[field]
path = "missing.bfld"
[source]
type = "parallel"
n_particles = 10
energy_MeV = 15
beam_radius_mm = 1
seed = 3
[detector]
center_mm = [100, 0, 0]
width_mm = 10
height_mm = 10
pixels = [512, 512]
[numerics]
backend = "cpu"
[render]
colormap = "hot"
[output]
write_png = false
)";

}  // namespace

TEST(SetupLoad, ReadStageGivesEngineAndOutputChoices) {
    const auto dir = tarvosk::testing::fresh_dir("setup_load");
    tarvosk::testing::write_file_bytes(dir / "deck.toml", kDeckWithoutField);
    tarvosk::testing::write_file_bytes(dir / "bad.toml", "backend = [\n");
    namespace setup = tarvosk::setup;
    using setup::Backend;

    // The two empty arguments stand for no command-line overrides and default load options.
    auto sim = setup::load(dir / "deck.toml", {}, {}, setup::Stage::Read);
    ASSERT_TRUE(sim) << sim.error().report();
    EXPECT_EQ(sim->stage, setup::Stage::Read);
    EXPECT_EQ(sim->outputs.deck_name(), "shot");
    EXPECT_EQ(sim->outputs.render.colormap, std::optional<std::string>("hot"));
    EXPECT_EQ(sim->outputs.output.write_png, std::optional<bool>(false));
    struct Case {
        std::optional<std::string> backend, threads;
        setup::EngineChoice choice;
        std::string error;
    };
    // An option given on the command line takes precedence over the deck's numerics.backend. A
    // missing thread count reads as 0, and invalid text is refused with the messages shown.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {Backend::Cpu, 0}, ""},  // the deck's
        {"vulkan", "3", {Backend::Vulkan, 3}, ""},            // the command line's first
        {"gpu", std::nullopt, {}, "invalid backend \"gpu\": expected auto, vulkan or cpu"},
        {std::nullopt, "0", {}, "invalid thread count \"0\": expected a whole number from 1"},
    };
    for (const Case& c : cases) {
        // Both options are reassigned on every case, because the same loaded simulation is reused
        // across iterations.
        sim->options.backend = c.backend;
        sim->options.threads = c.threads;
        const auto got = setup::engine_choice(*sim);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().report();
            EXPECT_EQ(*got, c.choice);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }

    // An unreadable deck: auto, and the reader's error from the Config stage on.
    tarvosk::testing::LogCapture logs;
    // A deck that fails to parse still loads at the Read stage; the parse error is held back for
    // the Config stage.
    auto bad = setup::load(dir / "bad.toml", {}, {}, setup::Stage::Read);
    ASSERT_TRUE(bad) << bad.error().report();
    // Without a readable deck, engine_choice falls back to Auto with a thread count of 0.
    EXPECT_EQ(setup::engine_choice(*bad).value(), (setup::EngineChoice{Backend::Auto, 0}));
    // Reading at the Read stage logs nothing. The "Loading simulation" line appears only when the
    // later stage runs.
    EXPECT_TRUE(logs.messages().empty());
    // Advancing the same simulation to Config surfaces the stored parse error, quoting the path in
    // debug form.
    auto config = setup::load_until(*bad, setup::Stage::Config);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(),
              "Failed to parse deck: " + tarvosk::debug((dir / "bad.toml").string()));
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"Loading simulation from: " + (dir / "bad.toml").string()});
    // A failed advance leaves the stage where it was.
    EXPECT_EQ(bad->stage, setup::Stage::Read);
}

TEST(SetupLoad, PushParametersTakeTheProtonsChargeToMassRatio) {
    tarvosk::setup::LoadedSimulation sim;
    sim.config.dt_s = 2e-12;
    // Bounds are ordered xmin, xmax, ymin, ymax, zmin, zmax, so field_max.z is taken from the
    // sixth entry, 3.0.
    sim.field.bounds = {-1.0f, 1.0f, -2.0f, 2.0f, -3.0f, 3.0f};
    const auto p = tarvosk::setup::push_params(sim);
    EXPECT_EQ(p.q_over_m, tarvosk::physics::kProtonChargeToMassF32);
    // The double dt is narrowed to float for the push.
    EXPECT_EQ(p.dt, 2e-12f);
    EXPECT_EQ(p.field_max.z, 3.0f);
}

// The estimate adds the field (as read and the engine's copy), the protons, the
// images and each worker's count image; a run that does not fit is refused
// naming both figures, a machine that cannot tell is not second-guessed.
TEST(SetupMemory, EstimateAndRefusal) {
    // The arguments are 1e9 field samples, a factor of 1, 1e6 protons and 2 workers. The field
    // costs 12 bytes as read plus 32 for the engine's copy per sample, and each proton costs 32 +
    // 64 bytes.
    const auto need = tarvosk::setup::run_memory(1000ull * 1000 * 1000, 1, 1000000, 2);
    EXPECT_EQ(need.field, 1000000000ull * (12 + 32));
    EXPECT_EQ(need.protons, 1000000ull * (32 + 64));
    // Five 1024 × 1024 float images are used when no pixel count is given, plus 16 bytes per
    // proton.
    EXPECT_EQ(need.images, 5ull * 1024 * 1024 * 4 + 1000000ull * 16);
    EXPECT_EQ(need.per_worker, 1024ull * 1024 * 4);
    EXPECT_EQ(need.total(), need.field + need.protons + need.images + 2 * need.per_worker);

    // The total is 44000000000 + 96000000 + 36971520 + 2 × 4194304 = 44141360128 bytes, over the 8
    // GiB given as available.
    const auto refused = tarvosk::setup::check_memory(need, 8ull << 30, "This run");
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().report(),
        "This run needs about 44141360128 bytes (41.1 GiB) of memory (field 44000000000 bytes (41.0 GiB), "
        "protons 96000000 bytes (91.6 MiB), images 36971520 bytes (35.3 MiB), 2 workers × 4194304 bytes "
        "(4.0 MiB)), more than the 8589934592 bytes (8.0 GiB) available");
    // A need exactly equal to what is available is accepted; only more than that is refused.
    EXPECT_TRUE(tarvosk::setup::check_memory(need, need.total(), "This run"));
    // When the available memory is unknown, the check passes.
    EXPECT_TRUE(tarvosk::setup::check_memory(need, std::nullopt, "This run"));

    // A loader's own share: the field alone.
    const auto field = tarvosk::setup::field_memory(1000, 2);
    // field_memory counts only the 12 bytes per value as read: 1000 × 2 × 12 = 24000.
    EXPECT_EQ(field.total(), 1000ull * 2 * 12);
    const auto small = tarvosk::setup::check_memory(field, 100, "Field file \"f.bfld\"");
    ASSERT_FALSE(small);
    // Sizes under 1 GiB are shown in MiB to one decimal, so small figures read 0.0 MiB beside the
    // exact byte count.
    EXPECT_EQ(
        small.error().report(),
        "Field file \"f.bfld\" needs about 24000 bytes (0.0 MiB) of memory (field 24000 bytes (0.0 MiB)), "
        "more than the 100 bytes (0.0 MiB) available");

    // The count grid's images, and each worker's copy, follow detector.pixels.
    const auto fine = tarvosk::setup::run_memory(1000, 1, 1000, 8, 16384ull * 16384);
    EXPECT_EQ(fine.per_worker, 16384ull * 16384 * 4);
    EXPECT_EQ(fine.images, 5ull * 16384 * 16384 * 4 + 1000ull * 16);
    const auto grid = tarvosk::setup::check_memory(fine, 4ull << 30, "This run");
    // Eight workers at 1 GiB each already exceed the 4 GiB allowed.
    ASSERT_FALSE(grid);
    EXPECT_NE(grid.error().report().find("8 workers × 1073741824 bytes (1.0 GiB)"), std::string::npos)
        << grid.error().report();

    // A detector stack's layers: a 64-bit image per worker each, and their sums and doubles.
    const auto stacked = tarvosk::setup::run_memory(1000, 1, 1000, 8, 1024ull * 1024, 6);
    EXPECT_EQ(stacked.per_worker, 1024ull * 1024 * (4 + 6 * 8));
    EXPECT_EQ(stacked.images, 5ull * 1024 * 1024 * 4 + 1000ull * 16 + 2 * 6ull * 1024 * 1024 * 8);

    // Grids and counts whose product passes 64 bits saturate instead of wrapping.
    const auto absurd =
        tarvosk::setup::run_memory(std::numeric_limits<std::uint64_t>::max() / 4, 2, 1ull << 62, 64);
    EXPECT_EQ(absurd.total(), std::numeric_limits<std::uint64_t>::max());
}

// ---------------------------------------------------------------------------
// The time step from a stated accuracy: the pilot's estimate against an
// independent reference (tests/support/exact_trajectory.hpp), and the step it
// chooses.

namespace {

using tarvosk::physics::Particle;
using tarvosk::physics::SimParams;
using tarvosk::physics::Vec2;
using tarvosk::physics::Vec3;

// B = (4 T·z/5 mm, 0, 15 T + 5 T·y/5 mm) over a 10 mm cube, 10 to 20 T on the
// faces the protons enter and leave by; linear, so a 3³ grid holds it exactly.
// 14.7 MeV protons from a point 10 mm before the box into a 20° cone (a
// sunflower of 24); the detector plane 40 mm behind the box.
struct FaceFieldProblem {
    // The reference problem handed to the exact integrator.
    exact::Problem problem;
    // The same field sampled onto the grid the push reads.
    FieldData field;
    // The push parameters shared by the pilot estimate and the true error.
    SimParams params;
    std::vector<Particle> protons;
    // The reference hit position for each proton, or NaN where the reference finds no hit.
    std::vector<Vec2> exact_hits;

    FaceFieldProblem() {
        // Bz = 15 + 5 T·y / 5 mm runs from 10 to 20 T across y, and Bx grows with z. Both are
        // linear, so trilinear interpolation on the 3³ grid reproduces them exactly.
        problem.b = [](exact::D3 x) { return exact::D3{4.0 * x[2] / 0.005, 0.0, 15.0 + 5.0 * x[1] / 0.005}; };
        problem.e = [](exact::D3) { return exact::D3{0, 0, 0}; };
        problem.box_min = {-0.005, -0.005, -0.005};
        problem.box_max = {0.005, 0.005, 0.005};
        // The plane sits at x = 0.045, 40 mm beyond the box's far face at x = 0.005.
        problem.plane_point = {0.045, 0.0, 0.0};
        problem.plane_normal = {1.0, 0.0, 0.0};
        // The reference step of 2e-14 s is far below the 4–16 ps steps under test.
        problem.dt = 2e-14;
        field.nx = field.ny = field.nz = 3;
        field.version = 1;
        field.bounds = {-0.005f, 0.005f, -0.005f, 0.005f, -0.005f, 0.005f};
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i) {
                    // The grid samples sit at −5, 0 and +5 mm on each axis, filled with i fastest
                    // to match the flat layout.
                    const exact::D3 b = problem.b({0.005 * (i - 1), 0.005 * (j - 1), 0.005 * (k - 1)});
                    field.b_field.insert(field.b_field.end(), {float(b[0]), float(b[1]), float(b[2])});
                }
        field.e_field.assign(field.b_field.size(), 0.0f);
        params.max_steps = 100000;
        params.detector_pos = {0.045f, 0.0f, 0.0f, 0.0f};
        params.detector_normal = {1.0f, 0.0f, 0.0f, 0.0f};
        // The wide 0.5 m extent keeps every cone proton on the detector.
        params.detector_extent = {0.5f, 0.5f, 0.0f, 0.0f};
        params.detector_up = {0.0f, 1.0f, 0.0f, 0.0f};
        // The velocity is stored as proper speed times direction, so u comes from the 14.7 MeV
        // kinetic energy.
        const float u = static_cast<float>(tarvosk::physics::proper_speed_from_energy(14.7));
        for (int i = 0; i < 24; ++i) {
            // Taking θ from the square root of (i + 0.5) / 24 spreads the 24 directions evenly by
            // area within 0.35 rad. φ advances by the golden angle in radians.
            const double theta = 0.35 * std::sqrt((i + 0.5) / 24.0), phi = 2.399963 * i;
            const Vec3 dir{float(std::cos(theta)), float(std::sin(theta) * std::cos(phi)),
                           float(std::sin(theta) * std::sin(phi))};
            protons.push_back(Particle{{-0.015f, 0.0f, 0.0f}, 0, dir * u, 1});
            const exact::State s{{-0.015, 0.0, 0.0}, {dir.x * u, dir.y * u, dir.z * u}};
            // The reference hit gives its y and z as the detector-plane coordinates compared
            // below.
            const auto h = exact::hit(problem, s);
            exact_hits.push_back(h ? Vec2{float((*h)[1]), float((*h)[2])} : Vec2{NAN, NAN});
        }
    }

    // The median distance at the detector between the push at dt and the reference.
    double true_median_error(double dt) const {
        SimParams p = params;
        p.dt = static_cast<float>(dt);
        // One dispatch covers the whole step budget, so each proton is pushed to its end in a
        // single call.
        p.steps_per_dispatch = p.max_steps;
        const auto& bd = field.bounds;
        p.field_min = {bd[0], bd[2], bd[4], 0.0f};
        p.field_max = {bd[1], bd[3], bd[5], 0.0f};
        const tarvosk::physics::FieldGrid b{field.b_field, 3, 3, 3};
        // E is zero in this problem, so only the B grid is passed.
        const tarvosk::physics::PushFields fields{b, nullptr};
        std::vector<double> d;
        for (std::uint32_t i = 0; i < protons.size(); ++i) {
            tarvosk::physics::DetectorTally tally;
            // Room for exactly one hit per proton.
            tally.capacity = 1;
            Particle q = protons[i];
            tarvosk::physics::ParticleCompensation c;
            tarvosk::physics::push_particle(i, q, c, p, fields, tally);
            // A proton that misses the detector or hits it more than once makes the whole error
            // infinite, failing any comparison.
            if (tally.hits.size() != 1) return INFINITY;
            d.push_back(std::hypot(double(tally.hits[0].position.x) - exact_hits[i].x,
                                   double(tally.hits[0].position.y) - exact_hits[i].y));
        }
        std::sort(d.begin(), d.end());
        // With 24 protons the median is the mean of the sorted 12th and 13th distances.
        return 0.5 * (d[d.size() / 2 - 1] + d[d.size() / 2]);
    }
};

}  // namespace

TEST(AccuracyPilot, EstimateFollowsTheTrueErrorAsDtHalves) {
    const FaceFieldProblem f;
    std::vector<double> estimates;
    // The three steps halve in turn. A second-order push should cut the error by about 4 at each
    // halving.
    for (const double dt : {16e-12, 8e-12, 4e-12}) {
        const auto e = tarvosk::setup::estimate_error(f.field, f.params, f.protons, dt);
        ASSERT_TRUE(e) << dt;
        EXPECT_EQ(e->protons, f.protons.size());
        EXPECT_GE(e->max_m, e->median_m);
        const double truth = f.true_median_error(dt);
        RecordProperty(fmt::format("estimate_and_truth_um_at_{}ps", dt * 1e12),
                       fmt::format("{} {}", e->median_m * 1e6, truth * 1e6));
        // The pilot estimate must lie within a factor of two of the true median error at every
        // step.
        EXPECT_GT(e->median_m, 0.5 * truth) << dt;
        EXPECT_LT(e->median_m, 2.0 * truth) << dt;
        estimates.push_back(e->median_m);
    }
    // Second order (a least-squares order over the three steps; the finest nears
    // the float floor, where the truth itself falls more slowly).
    const double order = exact::fitted_order({16e-12, 8e-12, 4e-12}, estimates);
    EXPECT_GT(order, 1.6);
    EXPECT_LT(order, 2.6);
}

TEST(AccuracyPilot, ChosenStepMeetsTheStatedAccuracy) {
    const FaceFieldProblem f;
    const double recommended = 16e-12;
    struct Case {
        double accuracy_m;
        bool keeps_recommended;
    };
    // A 1e-4 m target is already met at 16 ps. The 1e-6 and 1e-7 m targets need shorter steps.
    for (const Case c : {Case{1e-4, true}, Case{1e-6, false}, Case{1e-7, false}}) {
        const auto choice =
            tarvosk::setup::choose_dt(f.field, f.params, f.protons, recommended, c.accuracy_m, false);
        ASSERT_TRUE(choice.estimate);
        EXPECT_TRUE(choice.reached) << c.accuracy_m;
        EXPECT_LE(choice.estimate->median_m, c.accuracy_m);
        EXPECT_EQ(choice.estimate->dt_s, choice.dt_s);
        if (c.keeps_recommended) {
            EXPECT_EQ(choice.dt_s, recommended);
            continue;
        }
        EXPECT_LT(choice.dt_s, recommended);
        // The largest such step, within the margin: not far below what the dt² law allows.
        EXPECT_GT(choice.estimate->median_m, 0.3 * c.accuracy_m) << c.accuracy_m;
        // The true error may exceed the target by at most 25%, the margin the estimate's error
        // allows.
        EXPECT_LT(f.true_median_error(choice.dt_s), 1.25 * c.accuracy_m) << c.accuracy_m;
    }
    // A supplied dt is kept whatever its error; the estimate says it is not reached.
    const auto kept = tarvosk::setup::choose_dt(f.field, f.params, f.protons, 16e-12, 1e-8, true);
    EXPECT_EQ(kept.dt_s, 16e-12);
    EXPECT_FALSE(kept.reached);
    // No sampled proton through the box (all aimed away from it): no estimate, the recommended step.
    std::vector<Particle> away = f.protons;
    // Reversing each velocity sends every proton along −x, away from the box.
    for (Particle& p : away) p.velocity = p.velocity * -1.0f;
    const auto none = tarvosk::setup::choose_dt(f.field, f.params, away, recommended, 1e-9, false);
    EXPECT_FALSE(none.estimate);
    EXPECT_TRUE(none.reached);
    EXPECT_EQ(none.dt_s, recommended);
}

TEST(SetupLoad, AccuracyFromTheDeckChoosesTheStepAndIsExplained) {
    const auto dir = tarvosk::testing::fresh_dir("setup_accuracy");
    // A uniform 20 T Bz on a 5³ grid over a 10 mm cube is written under the name the deck's field
    // path gives.
    tarvosk::testing::write_uniform_field(
        dir / "b.bfld", {5, 5, 5}, {-0.005f, 0.005f, -0.005f, 0.005f, -0.005f, 0.005f}, {0.0f, 0.0f, 20.0f});
    // The deck ends with an empty [numerics] table, so text appended by load lands in that table.
    const std::string deck = R"([field]
path = "b.bfld"
[source]
type = "point"
n_particles = 10
energy_MeV = 14.7
position_mm = [-10, 0, 0]
direction = [1, 0, 0]
cone_half_angle_deg = 10
seed = 1
[detector]
center_mm = [50, 0, 0]
width_mm = 100
height_mm = 100
[numerics]
)";
    auto load = [&](const std::string& numerics) {
        tarvosk::testing::write_file_bytes(dir / "deck.toml", deck + numerics);
        tarvosk::setup::LoadOptions options;
        // run = false, and loading stops at the Field stage: the step is chosen and summarised,
        // but nothing is pushed.
        options.run = false;
        return tarvosk::setup::load(dir / "deck.toml", {}, options, tarvosk::setup::Stage::Field);
    };
    auto line = [](const auto& sim, std::string_view start) {
        // Returns the first summary line with the prefix, or an empty string when there is none.
        for (const std::string& l : sim->summary)
            if (l.starts_with(start)) return l;
        return std::string();
    };

    // The default accuracy (1 µm) is met at the recommended step here; a tighter
    // one shortens the step, and the summary says so beside the steps per proton.
    auto loose = load("");
    ASSERT_TRUE(loose) << loose.error().report();
    ASSERT_TRUE(loose->dt.accuracy);
    EXPECT_EQ(loose->config.dt_s, loose->dt.recommended_s);
    EXPECT_LE(loose->dt.accuracy->median_m, 1e-6);
    EXPECT_EQ(line(loose, "  Accuracy target"),
              "  Accuracy target       : 1 µm at the detector  (met at the recommended minimum)");
    auto tight = load("accuracy_um = 0.01\n");
    ASSERT_TRUE(tight) << tight.error().report();
    ASSERT_TRUE(tight->dt.accuracy);
    EXPECT_LT(tight->config.dt_s, tight->dt.recommended_s);
    EXPECT_LE(tight->dt.accuracy->median_m, 1e-8);
    EXPECT_TRUE(
        line(tight, "  Accuracy target")
            .starts_with(
                "  Accuracy target       : 0.01 µm at the detector  (dt reduced from the recommended"));
    // When the step is reduced, the accuracy line and the estimated-error line follow directly
    // after the steps-per-proton line.
    const auto steps = std::find_if(tight->summary.begin(), tight->summary.end(),
                                    [](const std::string& l) { return l.starts_with("  Steps per proton"); });
    ASSERT_NE(steps, tight->summary.end());
    EXPECT_TRUE(steps[1].starts_with("  Accuracy target"));
    EXPECT_TRUE(steps[2].starts_with("  Estimated error       : ")) << steps[2];

    // A supplied dt wins; with a stated accuracy it does not meet, a warning.
    auto supplied = load("dt_ps = 20\naccuracy_um = 0.01\n");
    ASSERT_TRUE(supplied) << supplied.error().report();
    EXPECT_EQ(supplied->config.dt_s, 20e-12);
    ASSERT_FALSE(supplied->warnings.empty());
    EXPECT_TRUE(supplied->warnings.back().starts_with("dt = 20.000 ps gives an estimated error of "))
        << supplied->warnings.back();
    EXPECT_TRUE(supplied->warnings.back().ends_with(" at the detector, above numerics.accuracy_um = 0.01"));

    // Zero, negative, above 1e6 µm, NaN and infinite values are each refused, and the error names
    // the deck key.
    for (const char* bad : {"0", "-1", "1e7", "nan", "inf"}) {
        auto refused = load(std::string("accuracy_um = ") + bad + "\n");
        ASSERT_FALSE(refused) << bad;
        EXPECT_NE(refused.error().report().find("`numerics.accuracy_um`"), std::string::npos)
            << refused.error().report();
        EXPECT_NE(refused.error().report().find("must be a finite number greater than 0 and at most 1e6 um"),
                  std::string::npos)
            << refused.error().report();
    }
}
