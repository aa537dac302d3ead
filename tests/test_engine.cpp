// The push engines' common part: the benchmark summary (its exact lines, the
// particle-count forms, the dispatches per frame), and engine::Run on the CPU
// engine — the batch loop to its end or to a stop, and the viewer's frames to
// the display's completion and the run's end, as its observers see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "engine/benchmark.hpp"
#include "engine/cpu/cpu_engine.hpp"
#include "engine/run.hpp"
#include "setup/simulation.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/uniform_field.hpp"

using namespace tarvosk::engine;
namespace fs = std::filesystem;

TEST(Timing, ParticleCountsAndDispatchesPerFrame) {
    EXPECT_EQ(format_particle_count(1500000), "1.5M");
    EXPECT_EQ(format_particle_count(2500), "2.5K");
    EXPECT_EQ(format_particle_count(999), "999");
    EXPECT_EQ(format_particle_count(1000000), "1.0M");
    EXPECT_EQ(dispatches_per_frame(100, 100), 1u);
    EXPECT_EQ(dispatches_per_frame(100, 30), 4u);
    EXPECT_EQ(dispatches_per_frame(100, 0), 100u);
}

TEST(Timing, SummaryBeforeAnyFramePrintsZeros) {
    tarvosk::testing::LogCapture logs;
    BenchmarkResults{0, 1500000, 100, 100, 0.0, 0.0}.log_summary();
    std::string heavy, light;
    for (int i = 0; i < 59; ++i) heavy += "═", light += "─";
    const std::vector<std::string> expected{
        heavy,
        "                    BENCHMARK RESULTS                       ",
        heavy,
        "Configuration:",
        "  Particles:              1.5M",
        "  Steps/frame:             100",
        "  Steps/dispatch:          100 (batched)",
        "  Dispatches/frame:          1",
        "  Total frames:              0",
        light,
        "Timing:",
        "  GPU time:            0.00 ms/frame",
        "  Total GPU:            0.0 ms",
        "  Avg FPS:              0.0 fps",
        light,
        "Throughput:",
        "  Particle-steps/sec: 0.00 billion",
        light,
        "Memory:",
        "  Particle buffer:     0.0 GB/s (actual)",
        "  M4 theoretical:      120 GB/s",
        heavy,
    };
    EXPECT_EQ(logs.messages(), expected);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.target, "tarvosk::gpu::timing");
}

TEST(Timing, SummaryFigures) {
    tarvosk::testing::LogCapture logs;
    // 10 frames of 1e6 particles × 100 steps in 500 ms of GPU time and 1 s of wall time.
    BenchmarkResults{10, 1000000, 100, 100, 500.0, 1000.0}.log_summary();
    auto m = logs.messages();
    EXPECT_EQ(m[11], "  GPU time:           50.00 ms/frame");
    EXPECT_EQ(m[13], "  Avg FPS:             10.0 fps");
    EXPECT_EQ(m[16], "  Particle-steps/sec: 2.00 billion");
    EXPECT_EQ(m[19], "  Particle buffer:     1.3 GB/s (actual)");  // 10 × 1e6 × 64 B / 0.5 s
}

namespace {

// What a run told its observer, in order.
struct Recording final : RunObserver {
    std::vector<std::string> events;
    std::vector<RunProgress> progress;
    std::optional<RunResult> result;
    std::optional<RunFailure> failure;
    int display_completions = 0;

    tarvosk::Result<void> on_loaded(const tarvosk::setup::LoadedSimulation&) override {
        events.push_back("loaded");
        return {};
    }
    void on_start(const tarvosk::setup::LoadedSimulation*, std::uint32_t n) override {
        events.push_back("start " + std::to_string(n));
    }
    void on_progress(const RunProgress& p) override { progress.push_back(p); }
    void on_display_complete(const tarvosk::Result<std::vector<std::uint32_t>>& counts) override {
        events.push_back("display complete");
        EXPECT_TRUE(counts.has_value());
        ++display_completions;
    }
    tarvosk::Result<void> on_end(const RunResult& r) override {
        events.push_back("end");
        result = r;
        return {};
    }
    void on_failed(const RunFailure& f) override {
        events.push_back("failed");
        failure = f;
    }
};

// A uniform 0.5 T field in a 2 cm box and a parallel beam of 200 protons through
// it onto a detector 60 mm on; `max_steps` as given.
class RunTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tarvosk::testing::fresh_dir(std::string("run_") +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        tarvosk::testing::write_uniform_field(dir_ / "field.bfld", {4, 4, 4},
                                              {-0.01f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f},
                                              {0.0f, 0.5f, 0.0f});
    }

    std::unique_ptr<tarvosk::engine::Run> loaded_run(std::uint32_t max_steps = 10000) {
        const fs::path deck = dir_ / "deck.toml";
        tarvosk::testing::write_file_bytes(
            deck,
            "[field]\npath = \"field.bfld\"\n[source]\ntype = \"parallel\"\nbeam_radius_mm = 5.0\n"
            "source_distance_mm = 50.0\nenergy_MeV = 14.7\nseed = 1\nn_particles = 200\n"
            "[detector]\ncenter_mm = [60.0, 0.0, 0.0]\nwidth_mm = 40.0\nheight_mm = 40.0\n"
            "[numerics]\ndt_ps = 0.5\nmax_steps = " +
                std::to_string(max_steps) + "\n");
        auto run = std::make_unique<tarvosk::engine::Run>(std::make_unique<cpu::CpuEngine>(2));
        run->add_observer(seen_);
        auto read = tarvosk::setup::load(deck, {}, {}, tarvosk::setup::Stage::Read);
        EXPECT_TRUE(read.has_value());
        auto loaded = run->load(std::move(*read));
        EXPECT_TRUE(loaded.has_value()) << loaded.error().report();
        return run;
    }

    fs::path dir_;
    Recording seen_;
};

}  // namespace

TEST_F(RunTest, BatchRunsToTheEndAndReadsBackHitsInParticleOrder) {
    auto run = loaded_run();
    tarvosk::testing::LogCapture logs;
    auto result = run->run_to_end();
    ASSERT_TRUE(result.has_value()) << result.error().report();
    EXPECT_TRUE(run->finished());
    EXPECT_EQ(seen_.events, (std::vector<std::string>{"loaded", "start 200", "end"}));
    ASSERT_FALSE(seen_.progress.empty());
    EXPECT_TRUE(seen_.progress.back().done);
    EXPECT_EQ(seen_.progress.back().counters.finished(), 200u);
    EXPECT_TRUE(std::none_of(seen_.progress.begin(), seen_.progress.end() - 1,
                             [](const RunProgress& p) { return p.done; }));

    ASSERT_TRUE(seen_.result.has_value());
    const RunResult& r = *seen_.result;
    EXPECT_EQ(r.n_particles, 200u);
    EXPECT_EQ(r.counters.hits, 200u);
    // Every proton's crossing, read back in id order whatever the engine's order.
    std::vector<std::uint32_t> ids;
    ASSERT_TRUE(r.crossings.for_each(
        [&](const tarvosk::physics::PlaneCrossing& c) -> tarvosk::Result<void> {
            ids.push_back(c.particle_id);
            return {};
        },
        7));
    std::vector<std::uint32_t> all(200);
    std::iota(all.begin(), all.end(), 0u);
    EXPECT_EQ(ids, all);
    EXPECT_EQ(std::accumulate(r.counts.begin(), r.counts.end(), std::uint64_t{0}), 200u);
    EXPECT_GT(r.elapsed_s, 0.0);

    const auto messages = logs.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Simulation started"), messages.end());
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("Simulation complete in "); }),
              1);
}

TEST_F(RunTest, AStopEndsTheBatchRunAsInterrupted) {
    // The token is asked before the start, then before every step.
    struct Case {
        int asks_before_stop;
        std::string warning;
    };
    for (const Case& c :
         {Case{0, ""}, Case{3, "Interrupted by SIGTEST after 200 steps (0 of 200 protons had ended)"}}) {
        seen_ = Recording{};
        auto run = loaded_run();
        int asked = 0;
        const StopToken stop([&]() -> std::optional<std::string> {
            if (asked++ < c.asks_before_stop) return std::nullopt;
            return "SIGTEST";
        });
        tarvosk::testing::LogCapture logs;
        auto result = run->run_to_end(stop);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "Interrupted by SIGTEST");
        ASSERT_TRUE(seen_.failure.has_value());
        EXPECT_EQ(seen_.failure->kind, RunFailure::Kind::Interrupted);
        EXPECT_FALSE(run->finished());
        const auto messages = logs.messages();
        if (c.asks_before_stop == 0) {
            // Asked before the start: nothing started.
            EXPECT_EQ(seen_.events, (std::vector<std::string>{"loaded", "failed"}));
            EXPECT_EQ(std::find(messages.begin(), messages.end(), "Simulation started"), messages.end());
            EXPECT_TRUE(seen_.failure->error.message().starts_with("Interrupted by SIGTEST after 0 steps"));
        } else {
            EXPECT_EQ(seen_.events, (std::vector<std::string>{"loaded", "start 200", "failed"}));
            EXPECT_EQ(seen_.failure->error.message(), c.warning);
            EXPECT_EQ(messages.back(), c.warning);
            // The progress bar heard of the stop before the warning was logged.
            ASSERT_FALSE(seen_.progress.empty());
            EXPECT_TRUE(seen_.progress.back().stopped);
        }
    }
}

TEST_F(RunTest, ViewerFramesReachTheDisplaysCompletionAndTheEndOnce) {
    // A budget of 150 steps ends every proton out of steps before the detector:
    // the display completes all the same (protons out of steps have ended).
    for (const std::uint32_t max_steps : {10000u, 150u}) {
        SCOPED_TRACE(max_steps);
        seen_ = Recording{};
        auto run = loaded_run(max_steps);
        tarvosk::testing::LogCapture logs;
        run->start();
        for (int frame = 0; frame < 300 && !run->display_complete(); ++frame) {
            ASSERT_TRUE(run->engine().run_compute_step().has_value());
            ASSERT_TRUE(run->after_frame().has_value());
        }
        ASSERT_TRUE(run->display_complete());
        ASSERT_TRUE(run->finished());
        for (int frame = 0; frame < 40; ++frame) {
            ASSERT_TRUE(run->engine().run_compute_step().has_value());
            ASSERT_TRUE(run->after_frame().has_value());
        }
        EXPECT_EQ(seen_.display_completions, 1);
        EXPECT_EQ(std::count(seen_.events.begin(), seen_.events.end(), "end"), 1);
        const auto messages = logs.messages();
        const std::string complete =
            max_steps == 150u ? "GUI run complete: 0 hits, 200 exits" : "GUI run complete: 200 hits, 0 exits";
        EXPECT_EQ(std::count(messages.begin(), messages.end(), complete), 1);
        EXPECT_NE(
            std::find(messages.begin(), messages.end(),
                      "Simulation complete — window stays open for inspection. P to export, Esc to quit."),
            messages.end());
        // Progress lines only at multiples of 30 steps.
        for (const std::string& m : messages) {
            if (!m.starts_with("Frame ")) continue;
            EXPECT_EQ(std::stoul(m.substr(6)) % 30, 0u) << m;
        }
    }
}

TEST_F(RunTest, AStartAfterAPauseResumesTheSameRun) {
    // Space in the viewer pauses and resumes: the steps done, the progress and the
    // observers' start (camera, settings) must carry on, not begin again.
    auto run = loaded_run();
    run->start();
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_TRUE(run->engine().run_compute_step().has_value());
        ASSERT_TRUE(run->after_frame().has_value());
    }
    run->pause();
    ASSERT_FALSE(run->running());
    run->start();
    ASSERT_TRUE(run->running());
    EXPECT_EQ(run->engine().frame_count(), 3u);
    ASSERT_TRUE(run->engine().run_compute_step().has_value());
    ASSERT_TRUE(run->after_frame().has_value());
    EXPECT_EQ(run->engine().frame_count(), 4u);
    ASSERT_FALSE(seen_.progress.empty());
    EXPECT_EQ(seen_.progress.back().frame, 4u);
    EXPECT_EQ(std::count(seen_.events.begin(), seen_.events.end(), "start 200"), 1);
    // A new load starts afresh.
    seen_ = Recording{};
    run = loaded_run();
    run->start();
    EXPECT_EQ(run->engine().frame_count(), 0u);
    EXPECT_EQ(std::count(seen_.events.begin(), seen_.events.end(), "start 200"), 1);
}

TEST(Tracks, LayoutSpreadsTheSampleAndCoversTheStepBudget) {
    struct Case {
        std::uint32_t count, n, max_steps;
        std::uint32_t tracks, stride, steps_per_record;
    };
    const Case cases[] = {
        {512, 200000, 25000, 512, 390, 100},  // 250 dispatches fit the 256 records after the first
        {512, 200000, 25600, 512, 390, 100},
        {512, 200000, 25601, 512, 390, 200},  // one dispatch more: every second dispatch
        {512, 200000, 1000000, 512, 390, 4000},
        {512, 100, 5000, 100, 1, 100},  // fewer protons than tracks
        {0, 100, 5000, 0, 1, 0},        // none asked: nothing kept
        {4, 0, 5000, 0, 1, 0},          // no protons
    };
    for (const Case& c : cases) {
        const TrackRecords t = track_layout(c.count, c.n, c.max_steps, kStepsPerDispatch);
        EXPECT_EQ(t.tracks, c.tracks) << c.count << " " << c.n << " " << c.max_steps;
        EXPECT_EQ(t.stride, c.stride) << c.count << " " << c.n;
        EXPECT_EQ(t.steps_per_record, c.steps_per_record) << c.max_steps;
        EXPECT_EQ(t.points.size(), std::size_t{t.tracks} * t.capacity);
        if (t.tracks > 0) {
            // The records after the first cover the whole budget; the sample stays inside the beam.
            EXPECT_GE(std::uint64_t{t.steps_per_record} * (t.capacity - 1), c.max_steps);
            EXPECT_LT(std::uint64_t{t.tracks - 1} * t.stride, c.n);
        }
    }
}
