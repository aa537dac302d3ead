// A real sweep on each push engine (`--backend cpu` and `--backend vulkan`):
// two points of a shipped deck run to completion on the engine asked for, then
// inspect, analyze and render read what they wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/files.hpp"
#include "support/run_binary.hpp"

namespace fs = std::filesystem;
using tarvosk::testing::fresh_dir;
using tarvosk::testing::read_file_bytes;
using tarvosk::testing::run_tarvosk;

// The parameter is the `--backend` name.
class SweepGpu : public ::testing::TestWithParam<std::string> {};

// Test names end in the engine name, as in …/TwoPointsCompleteAndReportBack/vulkan.
INSTANTIATE_TEST_SUITE_P(Engines, SweepGpu, ::testing::Values("cpu", "vulkan"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(SweepGpu, TwoPointsCompleteAndReportBack) {
    const std::string backend = GetParam();
    // Each engine gets its own fresh directory, so the two instances never share output.
    const auto dir = fresh_dir("gpu_sweep_" + backend);
    const std::string deck = std::string(TARVOSK_SOURCE_DIR) + "/examples/kink_point.toml";
    // The two `--param` lists pair up by position, giving two points (10 MeV with 2000 particles,
    // 14.7 MeV with 2000 particles), not four.
    const auto sweep = run_tarvosk({"sweep", deck, "--param", "source.energy_MeV=10,14.7", "--param",
                                    "source.n_particles=2000,2000", "--backend", backend, "-o", "sw"},
                                   dir);
    ASSERT_EQ(sweep.status, 0) << sweep.err;
    EXPECT_NE(sweep.err.find("Sweep complete: 2/2 succeeded, 0 failed"), std::string::npos) << sweep.err;

    const auto manifest = nlohmann::json::parse(read_file_bytes(dir / "sw/sweep_manifest.json"));
    EXPECT_TRUE(manifest.contains("completed_at"));
    // Each label is built from the keys without their section prefix, joined with their values.
    const char* labels[] = {"energy_MeV_10_n_particles_2000", "energy_MeV_14.7_n_particles_2000"};
    ASSERT_EQ(manifest["runs"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(manifest["runs"][i]["label"], labels[i]);
        EXPECT_EQ(manifest["runs"][i]["status"], "complete");
        const fs::path run = dir / "sw" / labels[i];
        const auto metadata = nlohmann::json::parse(read_file_bytes(run / "metadata.json"));
        EXPECT_EQ(metadata["run"]["status"], "complete");
        // metadata.json records the engine as "CPU" or "Vulkan".
        EXPECT_EQ(metadata["hardware"]["backend"], backend == "cpu" ? "CPU" : "Vulkan");
        EXPECT_EQ(metadata["cli_overrides"][0]["key"], "source.energy_MeV");
        // A 200 × 200 grid of 4-byte values is 160,000 bytes.
        EXPECT_EQ(fs::file_size(run / "counts/raw_counts.bin"), 200u * 200u * 4u);
        EXPECT_EQ(fs::file_size(run / "counts/processed_counts.bin"), 200u * 200u * 4u);
        EXPECT_TRUE(fs::exists(run / "images/radiograph.png"));
    }

    const auto inspect = run_tarvosk({"inspect", "sw"}, dir);
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    EXPECT_NE(inspect.out.find("Runs:            2 complete  0 failed  0 pending\n"), std::string::npos)
        << inspect.out;
    EXPECT_NE(inspect.out.find("  1    energy_MeV_10_n_particles_2000    complete"), std::string::npos)
        << inspect.out;

    // The path is relative because each command runs inside `dir`.
    const std::string first = (fs::path("sw") / labels[0]).string();
    const auto analyze = run_tarvosk({"analyze", first, "--raw"}, dir);
    ASSERT_EQ(analyze.status, 0) << analyze.err;
    EXPECT_TRUE(
        analyze.out.starts_with("Analysis: energy_MeV_10_n_particles_2000  (raw counts)\n\n"
                                "Grid:            200×200  (40,000 pixels)\n"))
        << analyze.out;

    // metadata.json is snapshotted here; rendering must leave it byte-for-byte unchanged.
    const std::string before = read_file_bytes(dir / first / "metadata.json");
    const auto render = run_tarvosk({"render", first, "--colormap", "hot", "-o", "hot.png"}, dir);
    ASSERT_EQ(render.status, 0) << render.err;
    EXPECT_TRUE(fs::exists(dir / "hot.png"));
    EXPECT_EQ(read_file_bytes(dir / first / "metadata.json"), before);
}
