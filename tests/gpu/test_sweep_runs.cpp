// Sweeps and merges of real runs on each push engine (`--backend cpu` and
// `--backend vulkan`, llvmpipe in CI): a replica sweep merged against one run of
// the same total, and a sweep stopped by a signal and resumed on the engine it
// was started with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/run_binary.hpp"
#include "support/uniform_field.hpp"

namespace fs = std::filesystem;
using tarvosk::testing::read_file_bytes;
using tarvosk::testing::run_tarvosk;

extern char** environ;

namespace {

// A 14.7 MeV parallel beam through a 2 cm box of 0.2 T, onto a 40 mm detector.
// The parameter is the `--backend` name; each row's directories end in it.
class SweepRuns : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        dir_ = tarvosk::testing::fresh_dir("sweep_runs");
        tarvosk::testing::write_uniform_field(dir_ / "field.bfld", {8, 8, 8},
                                              {-0.01f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f},
                                              {0.0f, 0.2f, 0.0f});
        tarvosk::testing::write_file_bytes(
            dir_ / "deck.toml",
            "name = \"sweep\"\n[field]\npath = \"field.bfld\"\n"
            "[source]\ntype = \"parallel\"\nbeam_radius_mm = 8.0\nsource_distance_mm = 15.0\n"
            "energy_MeV = 14.7\nenergy_spread_percent = 2.0\nseed = 100\nn_particles = 5000\n"
            "[detector]\ncenter_mm = [30.0, 0.0, 0.0]\nwidth_mm = 40.0\nheight_mm = 40.0\n"
            "[numerics]\ndt_ps = 2.0\nmax_steps = 2000\n");
    }
    static fs::path dir_;

    static const std::string& backend() { return GetParam(); }
    static std::string named(const std::string& name) { return name + "_" + backend(); }
    // What metadata.json records as the engine that pushed.
    static std::string engine_name() { return backend() == "cpu" ? "CPU" : "Vulkan"; }
    static std::string engine_of(const fs::path& run) {
        return nlohmann::json::parse(read_file_bytes(run / "metadata.json"))["hardware"]["backend"];
    }
};
fs::path SweepRuns::dir_;

INSTANTIATE_TEST_SUITE_P(Engines, SweepRuns, ::testing::Values("cpu", "vulkan"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

std::vector<std::uint32_t> raw_counts(const fs::path& run) {
    const std::string bytes = read_file_bytes(run / "counts" / "raw_counts.bin");
    std::vector<std::uint32_t> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// Counts in blocks of `block` x `block` pixels.
std::vector<double> coarse(const std::vector<std::uint32_t>& raw, std::size_t block) {
    const std::size_t n = 1024 / block;
    std::vector<double> out(n * n, 0.0);
    for (std::size_t r = 0; r < 1024; ++r) {
        for (std::size_t c = 0; c < 1024; ++c) out[(r / block) * n + c / block] += raw[r * 1024 + c];
    }
    return out;
}

}  // namespace

// Four replicas of 5,000 protons merged have the statistics of one run of
// 20,000: the same total within Poisson noise and a coarse image whose
// two-sample chi-square fits its degrees of freedom.
TEST_P(SweepRuns, MergedReplicasMatchOneRunOfTheSameTotal) {
    const fs::path rep = dir_ / named("rep"), merged_dir = dir_ / named("merged"),
                   one_dir = dir_ / named("one");
    const auto sweep = run_tarvosk({"sweep", "deck.toml", "--replicas", "4", "--max-parallel", "2",
                                    "--backend", backend(), "-o", named("rep")},
                                   dir_);
    ASSERT_EQ(sweep.status, 0) << sweep.err;
    const auto merged = run_tarvosk({"merge", named("rep"), "-o", named("merged")}, dir_);
    ASSERT_EQ(merged.status, 0) << merged.err;
    const auto one = run_tarvosk({"run", "deck.toml", "-o", named("one"), "--backend", backend(), "--set",
                                  "source.n_particles=20000", "--set", "source.seed=999"},
                                 dir_);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(engine_of(one_dir), engine_name());

    // The merged counts are exactly the sum of the parts, each pushed by the engine asked for.
    auto sum = raw_counts(rep / "seed_100");
    EXPECT_EQ(engine_of(rep / "seed_100"), engine_name());
    for (const char* part : {"seed_101", "seed_102", "seed_103"}) {
        const auto r = raw_counts(rep / part);
        EXPECT_EQ(engine_of(rep / part), engine_name()) << part;
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += r[i];
    }
    const auto m = raw_counts(merged_dir);
    ASSERT_EQ(m, sum);

    const auto b = raw_counts(one_dir);
    double total_m = 0, total_b = 0;
    for (auto v : m) total_m += v;
    for (auto v : b) total_b += v;
    EXPECT_GT(total_m, 0.0);
    EXPECT_LE(std::abs(total_m - total_b), 5.0 * std::sqrt(total_m + total_b))
        << total_m << " vs " << total_b;

    const auto cm = coarse(m, 64), cb = coarse(b, 64);
    double chi2 = 0;
    int dof = 0;
    for (std::size_t i = 0; i < cm.size(); ++i) {
        if (cm[i] + cb[i] < 10) continue;
        chi2 += (cm[i] - cb[i]) * (cm[i] - cb[i]) / (cm[i] + cb[i]);
        ++dof;
    }
    ASSERT_GT(dof, 10);
    EXPECT_LT(chi2, dof + 5.0 * std::sqrt(2.0 * dof)) << "chi2 " << chi2 << " for " << dof << " bins";

    const auto md = nlohmann::json::parse(read_file_bytes(merged_dir / "metadata.json"));
    EXPECT_EQ(md["diagnostics"]["n_particles"], 20000);
    ASSERT_EQ(md["merged_from"].size(), 4u);
    EXPECT_EQ(md["merged_from"][3]["seed"], 103);
    const auto inspected = run_tarvosk({"inspect", named("merged")}, dir_);
    EXPECT_NE(inspected.out.find("Particles:       20,000\n"), std::string::npos) << inspected.out;
}

// SIGTERM stops the running child and leaves point and sweep "interrupted";
// --resume runs what is left.
TEST_P(SweepRuns, SignalStopsTheSweepAndResumeFinishesIt) {
    const fs::path stopped = dir_ / named("stopped");
    const std::vector<std::string> args = {
        TARVOSK_BIN, "sweep",   "deck.toml", "--param",       "source.n_particles=3000000,100,200",
        "--backend", backend(), "-o",        named("stopped")};
    const pid_t pid = tarvosk::testing::spawn_in_background(args, dir_, true);
    ASSERT_GT(pid, 0);

    // Once the first point's run has started, stop the sweep.
    const fs::path first = stopped / "n_particles_3000000" / "metadata.json";
    for (int i = 0; i < 600 && !fs::exists(first); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(first));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    auto manifest = nlohmann::json::parse(read_file_bytes(stopped / "sweep_manifest.json"));
    EXPECT_EQ(manifest["status"], "interrupted");
    EXPECT_EQ(manifest["runs"][0]["status"], "interrupted");
    EXPECT_EQ(manifest["runs"][1]["status"], "pending");
    EXPECT_FALSE(manifest.contains("completed_at"));
    // The child was stopped too: its run never completes and says so.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(nlohmann::json::parse(read_file_bytes(first))["run"]["status"], "interrupted");
    const auto inspected = run_tarvosk({"inspect", named("stopped")}, dir_);
    EXPECT_NE(inspected.out.find("Done:            (interrupted)\n"), std::string::npos) << inspected.out;

    // Resume runs the two points never started and, again, the interrupted one;
    // make that one small so the test stays quick.
    auto text = read_file_bytes(stopped / "sweep_manifest.json");
    const std::string big = "\"value\": \"3000000\"";
    text.replace(text.find(big), big.size(), "\"value\": \"300\"");
    tarvosk::testing::write_file_bytes(stopped / "sweep_manifest.json", text);
    const auto resumed = run_tarvosk({"sweep", "--resume", named("stopped")}, dir_);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    manifest = nlohmann::json::parse(read_file_bytes(stopped / "sweep_manifest.json"));
    EXPECT_EQ(manifest["status"], "complete");
    for (const auto& r : manifest["runs"]) {
        EXPECT_EQ(r["status"], "complete");
        // Resumed points run on the engine the sweep was started with.
        EXPECT_EQ(engine_of(stopped / r["label"].get<std::string>()), engine_name()) << r;
    }
    EXPECT_EQ(nlohmann::json::parse(read_file_bytes(first))["run"]["status"], "complete");
}
