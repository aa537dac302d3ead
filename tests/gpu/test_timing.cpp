// The benchmark summary: its exact lines, the particle-count forms and the
// dispatches per frame.
#include <gtest/gtest.h>

#include "engine/vulkan/timing.hpp"
#include "support/log_capture.hpp"

using namespace tarvosk::engine::vulkan;

TEST(Timing, ParticleCountsAndDispatchesPerFrame) {
    // Counts of 1000 and up get one decimal and a K or M suffix, even when the decimal is zero;
    // 999 is printed as is.
    EXPECT_EQ(format_particle_count(1500000), "1.5M");
    EXPECT_EQ(format_particle_count(2500), "2.5K");
    EXPECT_EQ(format_particle_count(999), "999");
    EXPECT_EQ(format_particle_count(1000000), "1.0M");
    // The count is rounded up: 100 steps at 30 per dispatch needs 4 dispatches. A zero batch size
    // gives one dispatch per step, 100 in all.
    EXPECT_EQ(dispatches_per_frame(100, 100), 1u);
    EXPECT_EQ(dispatches_per_frame(100, 30), 4u);
    EXPECT_EQ(dispatches_per_frame(100, 0), 100u);
}

TEST(Timing, SummaryBeforeAnyFramePrintsZeros) {
    tarvosk::testing::LogCapture logs;
    // There are zero frames and zero times, so every derived figure must print as zero.
    BenchmarkResults{0, 1500000, 100, 100, 0.0, 0.0}.log_summary();
    std::string heavy, light;
    // Each rule line is 59 box-drawing characters, heavy or light.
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
    // Every summary line is logged under this one target.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.target, "tarvosk::gpu::timing");
}

TEST(Timing, SummaryFigures) {
    tarvosk::testing::LogCapture logs;
    // 10 frames of 1e6 particles × 100 steps in 500 ms of GPU time and 1 s of wall time.
    BenchmarkResults{10, 1000000, 100, 100, 500.0, 1000.0}.log_summary();
    auto m = logs.messages();
    // The indices follow the expected list above. 500 ms / 10 frames = 50 ms/frame, and 10 frames
    // / 1 s of wall time = 10 fps.
    EXPECT_EQ(m[11], "  GPU time:           50.00 ms/frame");
    EXPECT_EQ(m[13], "  Avg FPS:             10.0 fps");
    // 10 frames × 1e6 particles × 100 steps = 1e9 steps in 0.5 s of GPU time, which is 2.00
    // billion per second.
    EXPECT_EQ(m[16], "  Particle-steps/sec: 2.00 billion");
    EXPECT_EQ(m[19], "  Particle buffer:     1.3 GB/s (actual)");  // 10 × 1e6 × 64 B / 0.5 s
}
