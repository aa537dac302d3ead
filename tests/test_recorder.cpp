// The run directory's recorder without the GPU: a deck loaded by a Run on the CPU
// engine into a run directory (deck copy, resolved_config.json, metadata stages,
// log lines), and the source position and detector centre rules of the setup.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/cpu/cpu_engine.hpp"
#include "engine/run.hpp"
#include "run_dir/recorder.hpp"
#include "setup/simulation.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/run_binary.hpp"
#include "support/uniform_field.hpp"

namespace fs = std::filesystem;
using namespace tarvosk;

namespace {

using tarvosk::testing::read_file_bytes;

// A 2 cm cube of uniform 0.5 T along y, 4 points a side, and a parallel-beam deck
// 50 mm before its centre with the detector 60 mm behind it.
class RecorderTest : public ::testing::Test {
protected:
    // Each test gets its own directory named after the test. The field written into it spans ±1 cm
    // on every axis with 4 points a side and a constant (0, 0.5, 0) T value, so it does not fall
    // to zero at the box faces.
    void SetUp() override {
        dir_ = tarvosk::testing::fresh_dir(std::string("app_") +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        tarvosk::testing::write_uniform_field(dir_ / "field.bfld", {4, 4, 4},
                                              {-0.01f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f},
                                              {0.0f, 0.5f, 0.0f});
    }
    // Removes the field, the deck and the run directory that the recorder wrote under it.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write_deck(const std::string& numerics, const std::string& field = "field.bfld") {
        const fs::path deck = dir_ / "deck.toml";
        tarvosk::testing::write_file_bytes(
            deck, "[field]\npath = \"" + field + "\"\n" +
                      "[source]\ntype = \"parallel\"\nbeam_radius_mm = 5.0\nsource_distance_mm = 50.0\n"
                      "energy_MeV = 14.7\nseed = 1\nn_particles = 100\n"
                      "[detector]\ncenter_mm = [60.0, 0.0, 0.0]\nwidth_mm = 40.0\nheight_mm = 40.0\n" +
                      numerics);
        return deck;
    }

    // A Run on the CPU engine with the recorder of a fresh run directory.
    void open_run() {
        // The recorder is opened before the Run and added as an observer before any load, so it
        // sees the load from its first step.
        run_dir::RecorderStart start;
        start.root = dir_ / "run";
        start.run_name = "run";
        start.argv = {"tarvosk", "run"};
        start.batch =
            false;  // no process-wide logger here for the log tee: a panel run's recorder goes on without
        auto recorder = run_dir::RunRecorder::open(start);
        ASSERT_TRUE(recorder.has_value()) << recorder.error().report();
        recorder_ = std::move(*recorder);
        run_ = std::make_unique<engine::Run>(std::make_unique<engine::cpu::CpuEngine>(1));
        run_->add_observer(*recorder_);
    }

    // Only the Read stage runs here; the Run's own load does the rest. A read failure is returned
    // as is, and the Run is never reached.
    Result<void> load(const fs::path& deck) {
        auto read = setup::load(deck, {}, {}, setup::Stage::Read);
        if (!read) return fail(std::move(read.error()));
        return run_->load(std::move(*read));
    }

    // Members are destroyed in reverse order of declaration, so run_ goes before the recorder it
    // reports to.
    std::unique_ptr<run_dir::RunRecorder> recorder_;
    std::unique_ptr<engine::Run> run_;
    fs::path dir_;
};

// With no simulation loaded, after_frame still succeeds, logs nothing and leaves the status at
// "running".
TEST_F(RecorderTest, NothingLoadedDoesNothing) {
    open_run();
    tarvosk::testing::LogCapture logs;
    EXPECT_FALSE(run_->loaded());
    EXPECT_EQ(run_->simulation(), nullptr);
    ASSERT_TRUE(run_->after_frame().has_value());
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_EQ(recorder_->metadata().run.status, "running");
}

TEST_F(RecorderTest, ConfigurationStageFillsTheRunDirectory) {
    const fs::path deck = write_deck("[numerics]\ndt_ps = 2.0\nmax_steps = 3000\n");
    open_run();
    tarvosk::testing::LogCapture logs;
    ASSERT_TRUE(load(deck).has_value());

    // Same as start.root in open_run.
    const fs::path root = dir_ / "run";
    EXPECT_EQ(read_file_bytes(root / "input_deck.toml"), read_file_bytes(deck));
    const auto resolved = nlohmann::json::parse(read_file_bytes(root / "resolved_config.json"));
    // dt_ps = 2.0 is stored in seconds: 2.0 × 1e-12 = 2e-12.
    EXPECT_EQ(resolved["dt_s"].get<double>(), 2e-12);
    // The derived beam centre: the box centre 50 mm back along the beam.
    EXPECT_FLOAT_EQ(resolved["source"]["geometry"]["center_m"][0].get<float>(), -0.05f);

    // Read back from disk, so this checks what the recorder wrote, not its in-memory copy.
    auto metadata = run_dir::RunMetadata::read(root / "metadata.json");
    ASSERT_TRUE(metadata.has_value()) << metadata.error().report();
    EXPECT_EQ(metadata->input_files.field_path, (dir_ / "field.bfld").string());
    ASSERT_TRUE(metadata->input_files.field_sha256.has_value());
    // 64 characters is the hex form of a 32-byte SHA-256 digest.
    EXPECT_EQ(metadata->input_files.field_sha256->size(), 64u);
    EXPECT_EQ(metadata->outputs.input_deck, std::optional<std::string>("input_deck.toml"));
    EXPECT_EQ(metadata->run.status, "running");

    // The setup's own lines, in order (the loaders' lines come in between), and
    // its warnings: the fixture's uniform field does not fall to zero at the faces.
    std::vector<std::string> ours, warned;
    // Lines from other targets (the loaders) are skipped, so the indices below count only setup's
    // own lines.
    for (const auto& line : logs.lines()) {
        if (line.target != "tarvosk") continue;
        (line.level == tarvosk::log::Level::Warn ? warned : ours).push_back(line.message);
    }
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with("The magnetic field does not fall to zero at the field box faces: "))
        << warned[0];
    // Each warning logged during the load also lands in the metadata, in the same order.
    EXPECT_EQ(metadata->warnings, warned);
    ASSERT_GE(ours.size(), 5u);
    ASSERT_GE(ours.size(), 6u);
    EXPECT_EQ(ours[0], "Loading simulation from: " + deck.string());
    EXPECT_EQ(ours[1], "  Seed: 1");
    EXPECT_EQ(ours[2], "  Loading field from: " + (dir_ / "field.bfld").string());
    EXPECT_EQ(ours[3], "  Loaded field: 4x4x4");
    EXPECT_EQ(ours[4], "Saved input deck       → " + (root / "input_deck.toml").string());
    EXPECT_EQ(ours[5], "Saved resolved config  → " + (root / "resolved_config.json").string());
}

// The first block has no [numerics], so dt is computed and no "Chosen dt" warning may appear. The
// second block sets dt by hand, far too large, and expects that warning.
TEST_F(RecorderTest, TimeStepIsComputedOrCheckedAgainstTheRecommendation) {
    {
        open_run();
        tarvosk::testing::LogCapture logs;
        ASSERT_TRUE(load(write_deck("")).has_value());
        const auto resolved = nlohmann::json::parse(read_file_bytes(dir_ / "run" / "resolved_config.json"));
        EXPECT_GT(resolved["dt_s"].get<double>(), 0.0);
        const auto messages = logs.messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.starts_with("  dt auto-computed: "); }));
        auto metadata = run_dir::RunMetadata::read(dir_ / "run" / "metadata.json");
        ASSERT_TRUE(metadata.has_value());
        EXPECT_TRUE(std::none_of(metadata->warnings.begin(), metadata->warnings.end(),
                                 [](const std::string& w) { return w.starts_with("Chosen dt"); }));
    }
    // Clears the first block's run directory, so the second block reads only metadata written by
    // its own recorder.
    fs::remove_all(dir_ / "run");
    {
        // 500 ps is far above anything a 2 cm box with 5 mm cells recommends.
        open_run();
        // open_run replaces both recorder_ and run_, so this load starts from scratch.
        ASSERT_TRUE(load(write_deck("[numerics]\ndt_ps = 500.0\n")).has_value());
        auto metadata = run_dir::RunMetadata::read(dir_ / "run" / "metadata.json");
        ASSERT_TRUE(metadata.has_value());
        ASSERT_EQ(metadata->warnings.size(), 2u);  // the dt, then the field at the faces
        EXPECT_TRUE(metadata->warnings[0].starts_with("Chosen dt is "));
        EXPECT_TRUE(metadata->warnings[0].ends_with("× above recommended minimum — accuracy may suffer"));
    }
}

// A missing field file fails the load with a report that names the file and carries the OS error
// text.
TEST_F(RecorderTest, MissingFieldFileFailsWithItsPath) {
    open_run();
    auto loaded = load(write_deck("", "absent.bfld"));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().report().find("absent.bfld"), std::string::npos) << loaded.error().report();
    EXPECT_NE(loaded.error().report().find("No such file or directory (os error 2)"), std::string::npos);
    // The failure comes before the resolved config is written, so the run directory gets none.
    EXPECT_FALSE(fs::exists(dir_ / "run" / "resolved_config.json"));
}

TEST(SourceAndDetectorTest, PositionsFollowTheGeometry) {
    using namespace loaders::config;
    loaders::field::FieldData field;
    // The box centre is the midpoint of each bound pair: ((-0.01+0.03)/2, 0, (0+0.04)/2).
    field.bounds = {-0.01f, 0.03f, -0.02f, 0.02f, 0.0f, 0.04f};  // centre (0.01, 0, 0.02)

    SimConfig parallel;
    parallel.source.geometry = ParallelGeometry{std::nullopt, {1.0f, 0.0f, 0.0f}, 0.01, 0.0f};
    parallel.source.source_distance_m = 0.05;
    const auto p = setup::resolve_source_position(parallel, field);
    // The beam runs along +x, so the source sits 0.05 m before the centre: 0.01 - 0.05 = -0.04. y
    // and z stay at the centre's values.
    EXPECT_FLOAT_EQ(p[0], -0.04f);
    EXPECT_FLOAT_EQ(p[2], 0.02f);
    // The call stores the derived centre back into the config, which started with no centre.
    EXPECT_TRUE(std::get<ParallelGeometry>(parallel.source.geometry).center_m.has_value());

    SimConfig no_distance;
    no_distance.source.geometry = ParallelGeometry{};
    {
        tarvosk::testing::LogCapture logs;
        // With neither a centre nor a distance, the fixed default is used and one line is logged
        // to say so.
        EXPECT_EQ(setup::resolve_source_position(no_distance, field),
                  (std::array<float, 3>{-0.1f, 0.0f, 0.0f}));
        EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                       "No beam_center or source_distance_mm — defaulting to [-0.1, 0, 0]"});
    }

    SimConfig pencil;
    pencil.source.geometry = PencilGeometry{{0.1f, 0.2f, 0.3f}, {1.0f, 0.0f, 0.0f}};
    // A pencil beam keeps its own position, whatever the field box.
    EXPECT_EQ(setup::resolve_source_position(pencil, field), (std::array<float, 3>{0.1f, 0.2f, 0.3f}));

    // Detector by distance: the face the beam leaves through, plus the distance.
    struct Case {
        std::array<float, 3> direction;
        std::array<double, 3> center;
    };
    // The exit face depends on the sign of the direction. +x leaves through x = 0.03, giving 0.13.
    // -x leaves through x = -0.01, giving -0.11. +z leaves through z = 0.04, giving 0.14. The
    // other coordinates are expected to be 0 here, not the box centre.
    for (const Case& c : {Case{{1.0f, 0.0f, 0.0f}, {0.03 + 0.1, 0.0, 0.0}},
                          Case{{-1.0f, 0.0f, 0.0f}, {-0.01 - 0.1, 0.0, 0.0}},
                          Case{{0.0f, 0.0f, 1.0f}, {0.0, 0.0, 0.04 + 0.1}}}) {
        SimConfig config;
        config.source.geometry = PencilGeometry{{}, c.direction};
        config.detector.distance_m = 0.1;
        auto center = setup::resolve_detector_center(config, field);
        ASSERT_TRUE(center.has_value());
        for (int i = 0; i < 3; ++i) EXPECT_NEAR((*center)[i], c.center[i], 1e-7);
    }

    SimConfig neither;
    // With no centre and no distance, the detector cannot be placed. This is an error, not a
    // default.
    auto center = setup::resolve_detector_center(neither, field);
    ASSERT_FALSE(center.has_value());
    EXPECT_EQ(center.error().message(), "Detector center not resolved — set center_mm in the detector block");
}

}  // namespace
