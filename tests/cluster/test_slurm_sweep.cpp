// A sweep through a real Slurm: scripts/test-cluster.sh starts a single-node
// cluster, sets SLURM_CONF and TARVOSK_CLUSTER_TEST=1, and runs these tests
// (label "cluster"); anywhere else they are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/run_binary.hpp"
#include "support/uniform_field.hpp"

namespace fs = std::filesystem;
using tarvosk::testing::read_file_bytes;
using tarvosk::testing::run_tarvosk;

TEST(SlurmSweep, ThreePointsThroughAJobArray) {
    // Without the cluster script's variable, the whole test is skipped rather than failed.
    if (!std::getenv("TARVOSK_CLUSTER_TEST")) GTEST_SKIP() << "no test cluster (scripts/test-cluster.sh starts one)";
    const auto dir = tarvosk::testing::fresh_dir("slurm_sweep");
    tarvosk::testing::write_uniform_field(dir / "field.bfld", {8, 8, 8},
                                          {-0.01f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f}, {0.0f, 0.2f, 0.0f});
    tarvosk::testing::write_file_bytes(
        dir / "deck.toml",
        "name = \"cluster\"\n[field]\npath = \"field.bfld\"\n"
        "[source]\ntype = \"parallel\"\nbeam_radius_mm = 8.0\nsource_distance_mm = 15.0\n"
        "energy_MeV = 14.7\nseed = 3\nn_particles = 3000\n"
        "[detector]\ncenter_mm = [30.0, 0.0, 0.0]\nwidth_mm = 40.0\nheight_mm = 40.0\n"
        "[numerics]\ndt_ps = 2.0\nmax_steps = 2000\n");

    // Three comma-separated energies make three sweep points; with --executor slurm they are
    // submitted, not run here, and the command returns once submission is done.
    const auto submitted = run_tarvosk(
        {"sweep", "deck.toml", "--param", "source.energy_MeV=10,12.5,14.7", "--executor", "slurm", "--max-parallel",
         "2", "-o", "sw"},
        dir);
    ASSERT_EQ(submitted.status, 0) << submitted.err;
    auto manifest = nlohmann::json::parse(read_file_bytes(dir / "sw" / "sweep_manifest.json"));
    // All three points are expected in a single Slurm job (an array), not one job each.
    ASSERT_EQ(manifest["slurm_jobs"].size(), 1u);
    // This job id is reused below to check stdout, `sweep status` and the per-task ids and log
    // names.
    const std::string job = manifest["slurm_jobs"][0]["job_id"];
    EXPECT_NE(submitted.out.find("as Slurm job(s) " + job + "\n"), std::string::npos) << submitted.out;

    // `sweep status` until every point has ended (two minutes at most).
    tarvosk::testing::RunOutput status;
    // Up to 240 polls at 500 ms each gives 120 s. The loop stops once "(running)" no longer
    // appears. On timeout it falls through with the last output, and the checks below fail on it.
    for (int i = 0; i < 240; ++i) {
        status = run_tarvosk({"sweep", "status", "sw"}, dir);
        ASSERT_EQ(status.status, 0) << status.err;
        if (status.out.find("Done:            (running)") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_NE(status.out.find("Executor:        slurm  (job " + job + ")\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Runs:            3 complete  0 failed  0 pending\n"), std::string::npos)
        << status.out;

    // Re-read because completing the runs rewrites the manifest written at submission.
    manifest = nlohmann::json::parse(read_file_bytes(dir / "sw" / "sweep_manifest.json"));
    EXPECT_EQ(manifest["status"], "complete");
    EXPECT_TRUE(manifest.contains("completed_at"));
    // Labels are the key's last segment plus each value as written, in --param order, matching
    // runs[0..2].
    const char* labels[] = {"energy_MeV_10", "energy_MeV_12.5", "energy_MeV_14.7"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(manifest["runs"][i]["status"], "complete");
        // Array tasks are named "<job>_<index>", with the index following the point order: 10 →
        // _0, 12.5 → _1, 14.7 → _2.
        EXPECT_EQ(manifest["runs"][i]["slurm_job"], job + "_" + std::to_string(i));
        const fs::path run = dir / "sw" / labels[i];
        const auto md = nlohmann::json::parse(read_file_bytes(run / "metadata.json"));
        EXPECT_EQ(md["run"]["status"], "complete");
        EXPECT_EQ(md["cli_overrides"][0]["key"], "source.energy_MeV");
        // Expected size is 1024 × 1024 × 4 = 4,194,304 bytes, the same for every energy.
        EXPECT_EQ(fs::file_size(run / "counts" / "raw_counts.bin"), 1024u * 1024u * 4u);
        EXPECT_TRUE(fs::exists(dir / "sw" / "slurm" / (job + "_" + std::to_string(i) + ".out")));
    }
    const auto inspected = run_tarvosk({"inspect", "sw"}, dir);
    ASSERT_EQ(inspected.status, 0);
    for (const char* label : labels) {
        EXPECT_NE(inspected.out.find(std::string(label) + "  "), std::string::npos) << inspected.out;
    }
    // 3,000 is the deck's n_particles = 3000, printed with a thousands separator.
    EXPECT_NE(inspected.out.find("complete  3,000  100.0%"), std::string::npos) << inspected.out;

    // Merging the points of a sweep with different energies is refused.
    const auto merged = run_tarvosk({"merge", "sw", "-o", "merged"}, dir);
    // Exit status 1 marks the refusal; no output directory contents are checked.
    EXPECT_EQ(merged.status, 1);
}
