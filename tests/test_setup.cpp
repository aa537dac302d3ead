// Time-step recommendation, experiment summary, setup warnings and the memory
// a run needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "physics/constants.hpp"
#include "setup/checks.hpp"
#include "setup/memory.hpp"
#include "setup/simulation.hpp"
#include "setup/timestep.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace cfg = tarvosk::loaders::config;
using tarvosk::loaders::field::EFieldSource;
using tarvosk::loaders::field::FieldData;
using tarvosk::setup::build_experiment_summary;
using tarvosk::setup::compute_recommended_dt;
using tarvosk::setup::dt_candidates;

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
        "  → minimum recommended : 0.481 ps  (grid crossing / 4; transit not used)",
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

// Magnification belongs to diverging sources, from the distances along the beam;
// a detector behind the source or before the field exit has no exit distance.
TEST(ExperimentSummary, MagnificationAndDetectorPlacement) {
    struct Case {
        const char* what;
        cfg::SimSourceGeometry geometry;
        double detector_x;
        std::vector<std::string> expected;  // the lines between the source lines and the transit
    };
    const cfg::PointGeometry point{{-0.05f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, 0.05f};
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
        auto first = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("  Field exit"); });
        auto last = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.starts_with("  Field transit"); });
        ASSERT_TRUE(first != lines.end() && last != lines.end()) << k.what;
        EXPECT_EQ(std::vector<std::string>(first, last), k.expected) << k.what;
    }
}

// A field box of 5 samples a side, 2 cm wide in y and z: uniform B, or B only in
// the inner samples.
FieldData box_field(bool zero_at_faces) {
    FieldData f;
    f.nx = f.ny = f.nz = 5;
    f.version = 1;
    f.bounds = {0.0f, 0.02f, -0.01f, 0.01f, -0.01f, 0.01f};
    f.b_field.assign(3 * 125, 0.0f);
    for (std::uint32_t k = 0; k < 5; ++k)
        for (std::uint32_t j = 0; j < 5; ++j)
            for (std::uint32_t i = 0; i < 5; ++i) {
                const bool face = i == 0 || j == 0 || k == 0 || i == 4 || j == 4 || k == 4;
                if (!zero_at_faces || !face) f.b_field[3 * (i + 5 * (j + 5 * k)) + 2] = 2.0f;
            }
    return f;
}

TEST(SetupWarnings, FieldAtTheFacesAndBeamBesideTheBox) {
    const auto inner = tarvosk::setup::face_field(box_field(true).b_field, 5, 5, 5);
    EXPECT_EQ(inner.face_max, 0.0f);
    EXPECT_EQ(inner.box_max, 2.0f);
    EXPECT_EQ(tarvosk::setup::face_field(box_field(false).b_field, 5, 5, 5).face_max, 2.0f);

    struct Case {
        const char* what;
        cfg::SimSourceGeometry geometry;
        double share_min, share_max;
    };
    const cfg::Vec3f x{1.0f, 0.0f, 0.0f};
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
        const double share = tarvosk::setup::share_beside_box(c.source, box_field(true).bounds);
        EXPECT_GE(share, k.share_min) << k.what;
        EXPECT_LE(share, k.share_max) << k.what;
    }

    auto c = config_with(cfg::ParallelGeometry{cfg::Vec3f{-0.05f, 0, 0}, x, 0.02, 0.0f});
    auto warnings = tarvosk::setup::setup_warnings(c, box_field(false));
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0],
              "The magnetic field does not fall to zero at the field box faces: |B| reaches 2.000 T there "
              "(2.000 T at "
              "most inside); it ends abruptly at the box, which makes edge artefacts in the image");
    EXPECT_TRUE(warnings[1].starts_with("The beam is wider than the field box: about ")) << warnings[1];
    EXPECT_TRUE(
        warnings[1].ends_with("of the protons pass beside the box (20.00 mm × 20.00 mm × 20.00 mm) and see "
                              "no field, so the image is cut at the box edges"))
        << warnings[1];

    // A thermal spectrum far from energy_MeV says so.
    auto thermal = config_with(cfg::PencilGeometry{{-0.05f, 0, 0}, x});
    thermal.source.temperature_mev = 3.0;
    thermal.source.cutoff_mev = 20.0;
    warnings = tarvosk::setup::setup_warnings(thermal, box_field(true));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(
        warnings[0].starts_with("temperature_MeV = 3 gives a thermal spectrum (mean 2.97 MeV, cut off at 20 "
                                "MeV): the protons do not have energy_MeV = 14.7"))
        << warnings[0];
    EXPECT_TRUE(
        tarvosk::setup::setup_warnings(config_with(cfg::PencilGeometry{{-0.05f, 0, 0}, x}), box_field(true))
            .empty());
}

// setup::load reads the deck once, at the Read stage: the engine choice and the
// output choices come from that read; a deck that does not read fails only the
// Config stage, after a run's first log line.
namespace {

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
    const Case cases[] = {
        {std::nullopt, std::nullopt, {Backend::Cpu, 0}, ""},  // the deck's
        {"vulkan", "3", {Backend::Vulkan, 3}, ""},            // the command line's first
        {"gpu", std::nullopt, {}, "invalid backend \"gpu\": expected auto, vulkan or cpu"},
        {std::nullopt, "0", {}, "invalid thread count \"0\": expected a whole number from 1"},
    };
    for (const Case& c : cases) {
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
    auto bad = setup::load(dir / "bad.toml", {}, {}, setup::Stage::Read);
    ASSERT_TRUE(bad) << bad.error().report();
    EXPECT_EQ(setup::engine_choice(*bad).value(), (setup::EngineChoice{Backend::Auto, 0}));
    EXPECT_TRUE(logs.messages().empty());
    auto config = setup::load_until(*bad, setup::Stage::Config);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(),
              "Failed to parse deck: " + tarvosk::debug((dir / "bad.toml").string()));
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"Loading simulation from: " + (dir / "bad.toml").string()});
    EXPECT_EQ(bad->stage, setup::Stage::Read);
}

TEST(SetupLoad, PushParametersTakeTheProtonsChargeToMassRatio) {
    tarvosk::setup::LoadedSimulation sim;
    sim.config.dt_s = 2e-12;
    sim.field.bounds = {-1.0f, 1.0f, -2.0f, 2.0f, -3.0f, 3.0f};
    const auto p = tarvosk::setup::push_params(sim);
    EXPECT_EQ(p.q_over_m, tarvosk::physics::kProtonChargeToMassF32);
    EXPECT_EQ(p.dt, 2e-12f);
    EXPECT_EQ(p.field_max.z, 3.0f);
}

// The estimate adds the field (as read and the engine's copy), the protons, the
// images and each worker's count image; a run that does not fit is refused
// naming both figures, a machine that cannot tell is not second-guessed.
TEST(SetupMemory, EstimateAndRefusal) {
    const auto need = tarvosk::setup::run_memory(1000ull * 1000 * 1000, 1, 1000000, 2);
    EXPECT_EQ(need.field, 1000000000ull * (12 + 32));
    EXPECT_EQ(need.protons, 1000000ull * (32 + 64));
    EXPECT_EQ(need.images, 5ull * 1024 * 1024 * 4 + 1000000ull * 16);
    EXPECT_EQ(need.per_worker, 1024ull * 1024 * 4);
    EXPECT_EQ(need.total(), need.field + need.protons + need.images + 2 * need.per_worker);

    const auto refused = tarvosk::setup::check_memory(need, 8ull << 30, "This run");
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().report(),
        "This run needs about 44141360128 bytes (41.1 GiB) of memory (field 44000000000 bytes (41.0 GiB), "
        "protons 96000000 bytes (91.6 MiB), images 36971520 bytes (35.3 MiB), 2 workers × 4194304 bytes "
        "(4.0 MiB)), more than the 8589934592 bytes (8.0 GiB) available");
    EXPECT_TRUE(tarvosk::setup::check_memory(need, need.total(), "This run"));
    EXPECT_TRUE(tarvosk::setup::check_memory(need, std::nullopt, "This run"));

    // A loader's own share: the field alone.
    const auto field = tarvosk::setup::field_memory(1000, 2);
    EXPECT_EQ(field.total(), 1000ull * 2 * 12);
    const auto small = tarvosk::setup::check_memory(field, 100, "Field file \"f.bfld\"");
    ASSERT_FALSE(small);
    EXPECT_EQ(
        small.error().report(),
        "Field file \"f.bfld\" needs about 24000 bytes (0.0 MiB) of memory (field 24000 bytes (0.0 MiB)), "
        "more than the 100 bytes (0.0 MiB) available");

    // The count grid's images, and each worker's copy, follow detector.pixels.
    const auto fine = tarvosk::setup::run_memory(1000, 1, 1000, 8, 16384ull * 16384);
    EXPECT_EQ(fine.per_worker, 16384ull * 16384 * 4);
    EXPECT_EQ(fine.images, 5ull * 16384 * 16384 * 4 + 1000ull * 16);
    const auto grid = tarvosk::setup::check_memory(fine, 4ull << 30, "This run");
    ASSERT_FALSE(grid);
    EXPECT_NE(grid.error().report().find("8 workers × 1073741824 bytes (1.0 GiB)"), std::string::npos)
        << grid.error().report();

    // Grids and counts whose product passes 64 bits saturate instead of wrapping.
    const auto absurd = tarvosk::setup::run_memory(std::numeric_limits<std::uint64_t>::max() / 4, 2, 1ull << 62, 64);
    EXPECT_EQ(absurd.total(), std::numeric_limits<std::uint64_t>::max());
}
