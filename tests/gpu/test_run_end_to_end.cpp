// The built tarvosk end to end, every row on both push engines (`--backend cpu`
// and `--backend vulkan`, the Vulkan one on llvmpipe in CI): `run` of a small
// deck leaves a complete run directory, a failing run ends "failed" with its
// cause, a non-empty run directory is refused untouched, seeds repeat runs byte
// for byte, signals end runs "interrupted", and the batch runs without a run
// directory export into the output directory. Rows that stop before any push
// run once; the hit-table rows compare the two engines proton by proton.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/run_binary.hpp"
#include "support/uniform_field.hpp"

namespace fs = std::filesystem;

namespace {

using tarvosk::testing::read_file_bytes;

template <typename T>
std::vector<T> read_array(const fs::path& path) {
    const std::string bytes = read_file_bytes(path);
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The run's warning for protons that missed the detector.
std::string fmt_missed(std::uint64_t on, std::uint64_t off, std::uint64_t left, std::uint64_t spent) {
    const std::uint64_t n = on + off + left + spent, missing = n - on;
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.1f", 100.0 * double(missing) / double(n));
    return std::string(percent) + "% of protons missed the detector (" + std::to_string(missing) + " of " +
           std::to_string(n) + ": " + std::to_string(off) + " crossed its plane outside it, " +
           std::to_string(left) + " left the domain, " + std::to_string(spent) + " ran out of steps)";
}

// Console log lines with the time stamp replaced by "T".
std::string without_stamps(const std::string& text) {
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
    return std::regex_replace(text, stamp, "[T ");
}

// 4000 protons of 14.7 MeV in a parallel beam through a 2 cm box of 0.2 T along
// y, onto a 40 mm detector 30 mm behind the box centre. The detector response is
// off, so the processed counts equal the raw ones.
class EndToEndDeck {
protected:
    static void SetUpTestSuite() {
        dir_ = tarvosk::testing::fresh_dir("e2e");
        tarvosk::testing::write_uniform_field(dir_ / "field.bfld", {8, 8, 8},
                                              {-0.01f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f},
                                              {0.0f, 0.2f, 0.0f});
        write_deck("deck.toml", "field.bfld");
        write_deck("broken.toml", "missing.bfld");
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static void write_deck(const std::string& name, const std::string& field) {
        tarvosk::testing::write_file_bytes(
            dir_ / name, "name = \"e2e\"\n[field]\npath = \"" + field + "\"\n" +
                             "[source]\ntype = \"parallel\"\nbeam_radius_mm = 8.0\n"
                             "source_distance_mm = 15.0\nenergy_MeV = 14.7\nseed = 7\nn_particles = 4000\n"
                             "[detector]\ncenter_mm = [30.0, 0.0, 0.0]\nwidth_mm = 40.0\nheight_mm = 40.0\n"
                             "[numerics]\ndt_ps = 2.0\nmax_steps = 2000\n");
    }

    // Runs the built binary in the test directory, with TARVOSK_LOG set to
    // `log_filter` when one is given; time stamps of log lines become "T".
    static tarvosk::testing::RunOutput run(const std::vector<std::string>& args,
                                           const char* log_filter = nullptr) {
        if (log_filter) ::setenv("TARVOSK_LOG", log_filter, 1);
        auto r = tarvosk::testing::run_tarvosk(args, dir_);
        if (log_filter) ::unsetenv("TARVOSK_LOG");
        r.err = without_stamps(r.err);
        return r;
    }

    static fs::path dir_;
};

fs::path EndToEndDeck::dir_;

// Rows that run on each engine in turn: the parameter is the `--backend` name,
// and every run directory of a row lies under runs/<backend>/.
class RunEndToEnd : public EndToEndDeck, public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { EndToEndDeck::SetUpTestSuite(); }
    static void TearDownTestSuite() { EndToEndDeck::TearDownTestSuite(); }

    static const std::string& backend() { return GetParam(); }
    // "runs/<backend>/<name>", relative to the test directory.
    static std::string out(const std::string& name) { return "runs/" + backend() + "/" + name; }
    // `tarvosk <args> --backend <backend>`.
    static tarvosk::testing::RunOutput run_on(std::vector<std::string> args,
                                              const char* log_filter = nullptr) {
        args.insert(args.end(), {"--backend", backend()});
        return run(args, log_filter);
    }
    // What metadata.json records as the engine that pushed.
    static std::string engine_name() { return backend() == "cpu" ? "CPU" : "Vulkan"; }
};

// Rows that stop before any push, or that compare the two engines themselves.
class RunOnce : public EndToEndDeck, public ::testing::Test {
protected:
    static void SetUpTestSuite() { EndToEndDeck::SetUpTestSuite(); }
    static void TearDownTestSuite() { EndToEndDeck::TearDownTestSuite(); }
};

INSTANTIATE_TEST_SUITE_P(Engines, RunEndToEnd, ::testing::Values("cpu", "vulkan"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(RunEndToEnd, RunWritesTheWholeRunDirectory) {
    const auto result = run_on({"run", "deck.toml", "-o", out("ok")});
    ASSERT_EQ(result.status, 0) << result.err;
    const fs::path root = dir_ / out("ok");

    EXPECT_EQ(entries(root),
              (std::set<std::string>{"counts", "images", "tables", "input_deck.toml", "log.txt",
                                     "metadata.json", "resolved_config.json", "radiograph.h5"}));
    EXPECT_EQ(entries(root / "counts"), (std::set<std::string>{"raw_counts.bin", "processed_counts.bin"}));
    EXPECT_EQ(entries(root / "images"), (std::set<std::string>{"radiograph.png", "radiograph_figure.png"}));
    EXPECT_TRUE(entries(root / "tables").empty());
    EXPECT_EQ(read_file_bytes(root / "input_deck.toml"), read_file_bytes(dir_ / "deck.toml"));

    // PNG signature and a 1024 x 1024 header.
    const std::string png = read_file_bytes(root / "images" / "radiograph.png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x04\0\0\0\x04\0", 8));

    const auto metadata = nlohmann::json::parse(read_file_bytes(root / "metadata.json"));
    EXPECT_EQ(metadata["run"]["status"], "complete");
    EXPECT_EQ(metadata["run"]["run_name"], "ok");
    EXPECT_TRUE(metadata["run"].contains("completed_at"));
    // The engine asked for is the engine that pushed, and the hardware record is its own.
    const auto& hardware = metadata["hardware"];
    EXPECT_EQ(hardware["backend"], engine_name());
    if (backend() == "vulkan") {
        EXPECT_FALSE(hardware["gpu"].get<std::string>().empty());
        EXPECT_TRUE(hardware.contains("vulkan_api_version"));
        EXPECT_FALSE(hardware.contains("threads")) << hardware;
    } else {
        EXPECT_FALSE(hardware["cpu"].get<std::string>().empty());
        EXPECT_FALSE(hardware["instruction_set"].get<std::string>().empty());
        EXPECT_GE(hardware["threads"].get<int>(), 1);
        EXPECT_FALSE(hardware.contains("gpu")) << hardware;
    }
    EXPECT_EQ(metadata["input_files"]["deck_path"], "deck.toml");
    EXPECT_EQ(metadata["input_files"]["field_path"], "./field.bfld");
    EXPECT_EQ(metadata["input_files"]["field_sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(metadata["outputs"], nlohmann::json::parse(R"({
        "resolved_config": "resolved_config.json", "log": "log.txt", "input_deck": "input_deck.toml",
        "raw_counts": "counts/raw_counts.bin", "processed_counts": "counts/processed_counts.bin",
        "radiograph_png": "images/radiograph.png", "radiograph_h5": "radiograph.h5",
        "radiograph_figure_png": "images/radiograph_figure.png"})"));
    EXPECT_EQ(metadata["render"], nlohmann::json::parse(R"({"source": "gpu_detector_texture", "scale": "log",
        "colormap": "rcf_film", "gamma": 0.5, "exposure": 1.0})"));
    EXPECT_EQ(metadata["counts_format"]["raw"]["dtype"], "uint32");
    EXPECT_EQ(metadata["counts_format"]["processed"]["units"], "detector-response-adjusted counts");
    EXPECT_EQ(metadata["diagnostics"]["n_particles"], 4000);
    EXPECT_GT(metadata["performance"]["total_runtime_s"].get<double>(), 0.0);
    // The uniform test field is cut off at the box faces, and the run says so.
    ASSERT_EQ(metadata["warnings"].size(), 1u) << metadata["warnings"];
    EXPECT_TRUE(metadata["warnings"][0].get<std::string>().starts_with(
        "The magnetic field does not fall to zero at the field box faces: "));
    EXPECT_EQ(metadata["seed_used"], 7);
    EXPECT_EQ(metadata["code"]["name"], "tarvosk");
    EXPECT_TRUE(metadata["code"].contains("git_commit"));

    const auto raw = read_array<std::uint32_t>(root / "counts" / "raw_counts.bin");
    const auto processed = read_array<float>(root / "counts" / "processed_counts.bin");
    ASSERT_EQ(raw.size(), 1024u * 1024u);
    ASSERT_EQ(processed.size(), raw.size());
    const std::uint64_t total = std::accumulate(raw.begin(), raw.end(), std::uint64_t{0});
    EXPECT_GT(total, 3000u);  // the whole beam fits on the detector
    EXPECT_LE(total, metadata["diagnostics"]["n_hits"].get<std::uint64_t>());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (processed[i] != static_cast<float>(raw[i])) FAIL() << "pixel " << i << " differs";
    }

    const std::string log = read_file_bytes(root / "log.txt");
    EXPECT_NE(log.find("[INFO] tarvosk — Total detector hits: " + std::to_string(total) + "\n"),
              std::string::npos);
    EXPECT_NE(log.find("[INFO] tarvosk — Run directory: \"" + out("ok") + "\"\n"), std::string::npos);
    EXPECT_NE(log.find("[INFO] tarvosk — Headless batch run complete\n"), std::string::npos);
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;

    // The same directory again is refused, and nothing in it changes.
    const std::string before = read_file_bytes(root / "metadata.json");
    const auto again = run_on({"run", "deck.toml", "-o", out("ok")});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.err.ends_with("Error: Output directory \"" + out("ok") +
                                    "\" already exists and is not empty.\n"
                                    "Use --overwrite to replace it, or choose a new directory.\n"))
        << again.err;
    EXPECT_EQ(read_file_bytes(root / "metadata.json"), before);
    EXPECT_EQ(read_file_bytes(root / "log.txt"), log);
}

TEST_P(RunEndToEnd, FailedRunRecordsItsCause) {
    const auto result = run_on({"run", "broken.toml", "-o", out("broken"), "--set", "source.energy_MeV= 3 "});
    EXPECT_EQ(result.status, 1);
    // The run start-up comes before the mode line, and the engine is chosen before the deck is read.
    EXPECT_TRUE(result.err.starts_with("[T INFO  tarvosk] Run directory: \"" + out("broken") +
                                       "\"\n"
                                       "[T INFO  tarvosk] Tarvosk — batch run\n"))
        << result.err;
    const auto engine_line = result.err.find("[T INFO  tarvosk] Push engine: " + engine_name());
    EXPECT_LT(engine_line, result.err.find("[T INFO  tarvosk] Loading simulation from: broken.toml\n"))
        << result.err;
    EXPECT_TRUE(
        result.err.ends_with("\nError: Failed to open field file: \"./missing.bfld\"\n\nCaused by:\n"
                             "    No such file or directory (os error 2)\n"))
        << result.err;
    if (backend() == "vulkan") {
        EXPECT_TRUE(result.out.starts_with("Selected Vulkan device: ")) << result.out;
    } else {
        EXPECT_EQ(result.out, "");
    }

    const fs::path root = dir_ / out("broken");
    const auto metadata = nlohmann::json::parse(read_file_bytes(root / "metadata.json"));
    EXPECT_EQ(metadata["run"]["status"], "failed");
    EXPECT_TRUE(metadata["run"].contains("completed_at"));
    EXPECT_TRUE(metadata["run"]["error"].get<std::string>().starts_with(
        "Failed to open field file: \"./missing.bfld\""))
        << metadata["run"];
    EXPECT_EQ(metadata["cli_overrides"],
              nlohmann::json::parse(R"([{"key": "source.energy_MeV", "value": "3"}])"));
    const std::string log = read_file_bytes(root / "log.txt");
    EXPECT_NE(log.find("[ERROR] tarvosk — Failed to load simulation: "), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] tarvosk — Batch run failed: "), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(root / "counts" / "raw_counts.bin"));
}

// demo --batch with an unknown preset: nothing to run, so an error and nothing written.
TEST_F(RunOnce, BatchOfAnUnknownPresetWritesNothing) {
    const auto demo = run({"demo", "nope", "--batch", "-o", "demo_out"});
    EXPECT_EQ(demo.status, 1);
    EXPECT_EQ(demo.err,
              "Error: Unknown preset: \"nope\". Use: zpinch, sausage-weak, sausage-strong, kink-weak, "
              "kink-strong, mixed\n");
    EXPECT_FALSE(fs::exists(dir_ / "demo_out"));
}

TEST_P(RunEndToEnd, BatchWithoutRunDirectoryExportsIntoTheOutputDirectory) {
    // The default form with a deck: every export takes the deck's stem. The log
    // filter applies: with "warn" no info line is written.
    const fs::path exports = dir_ / out("deck_out");
    const auto deck = run_on({"deck.toml", "--batch", "-o", out("deck_out")}, "warn");
    ASSERT_EQ(deck.status, 0) << deck.err;
    EXPECT_EQ(deck.err.find("INFO"), std::string::npos) << deck.err;
    std::set<std::string> kinds;
    int csv = 0;
    for (const std::string& name : entries(exports)) {
        if (std::regex_match(name, std::regex(R"(deck_\d+\.csv)"))) {
            ++csv;
            const std::string text = read_file_bytes(exports / name);
            EXPECT_TRUE(text.starts_with("y_mm,z_mm,ke_MeV,particle_id,on_detector\n"));
            EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 3000);
            const std::string stem = name.substr(0, name.size() - 4);
            EXPECT_TRUE(fs::exists(exports / (stem + "_meta.json")));
            continue;
        }
        std::smatch m;
        if (std::regex_match(name, m, std::regex(R"(radiograph_\d{8}_\d{6}(.*))"))) kinds.insert(m[1]);
    }
    EXPECT_EQ(csv, 1);
    EXPECT_EQ(kinds, (std::set<std::string>{".png", "_meta.json", "_raw_counts.bin", "_raw_counts_meta.json",
                                            "_processed_counts.bin", "_processed_counts_meta.json"}));
}

}  // namespace

// A seed fixes the whole run: the same seed gives the same counts and hit table
// byte for byte, and a run without one records the seed it drew, which repeats it.
TEST_P(RunEndToEnd, SeedRepeatsTheRunByteForByte) {
    auto run_ok = [&](std::vector<std::string> args) {
        const auto result = run_on(args);
        EXPECT_EQ(result.status, 0) << result.err;
    };
    run_ok({"run", "deck.toml", "-o", out("seed_a"), "--hits", "--set", "source.n_particles=20000"});
    run_ok({"run", "deck.toml", "-o", out("seed_b"), "--hits", "--set", "source.n_particles=20000"});
    const fs::path a = dir_ / out("seed_a"), b = dir_ / out("seed_b");
    EXPECT_EQ(read_file_bytes(a / "counts" / "raw_counts.bin"),
              read_file_bytes(b / "counts" / "raw_counts.bin"));
    ASSERT_TRUE(fs::exists(a / "tables" / "hits.csv"));
    EXPECT_EQ(read_file_bytes(a / "tables" / "hits.csv"), read_file_bytes(b / "tables" / "hits.csv"));

    // No seed in the deck: one is drawn, recorded in both files, and given back
    // as the seed it repeats the run.
    auto text = read_file_bytes(dir_ / "deck.toml");
    text.replace(text.find("seed = 7\n"), 9, "");
    tarvosk::testing::write_file_bytes(dir_ / "unseeded.toml", text);
    run_ok({"run", "unseeded.toml", "-o", out("drawn"), "--hits", "--set", "source.n_particles=20000"});
    run_ok({"run", "unseeded.toml", "-o", out("drawn_again"), "--set", "source.n_particles=20000"});
    const fs::path drawn = dir_ / out("drawn");
    const auto metadata = nlohmann::json::parse(read_file_bytes(drawn / "metadata.json"));
    const auto resolved = nlohmann::json::parse(read_file_bytes(drawn / "resolved_config.json"));
    ASSERT_TRUE(metadata["seed_used"].is_number_unsigned()) << metadata.dump();
    EXPECT_EQ(resolved["source"]["seed_used"], metadata["seed_used"]);
    EXPECT_TRUE(resolved["source"]["seed"].is_null());
    const auto again = nlohmann::json::parse(read_file_bytes(dir_ / out("drawn_again") / "metadata.json"));
    EXPECT_NE(again["seed_used"], metadata["seed_used"]);
    const std::string told =
        "  Seed: " + std::to_string(metadata["seed_used"].get<std::uint64_t>()) +
        " (drawn; --set source.seed=" + std::to_string(metadata["seed_used"].get<std::uint64_t>()) +
        " repeats this run)";
    EXPECT_NE(read_file_bytes(drawn / "log.txt").find(told), std::string::npos) << told;

    const std::string seed = std::to_string(metadata["seed_used"].get<std::uint64_t>());
    run_ok({"run", "unseeded.toml", "-o", out("repeated"), "--hits", "--set", "source.n_particles=20000",
            "--set", "source.seed=" + seed});
    const fs::path repeated = dir_ / out("repeated");
    EXPECT_EQ(read_file_bytes(drawn / "counts" / "raw_counts.bin"),
              read_file_bytes(repeated / "counts" / "raw_counts.bin"));
    EXPECT_EQ(read_file_bytes(drawn / "tables" / "hits.csv"),
              read_file_bytes(repeated / "tables" / "hits.csv"));
}

// Every proton is accounted for in inspect and analyze, with one meaning of hits:
// the protons binned on the detector.
TEST_P(RunEndToEnd, InspectAndAnalyzeAccountForEveryProton) {
    // A 4 mm detector catches the middle of the 8 mm beam; the rest crosses its plane outside it.
    const auto result = run_on({"run", "deck.toml", "-o", out("small_detector"), "--set",
                                "detector.width_mm=4", "--set", "detector.height_mm=4"});
    ASSERT_EQ(result.status, 0) << result.err;
    const fs::path root = dir_ / out("small_detector");
    const auto metadata = nlohmann::json::parse(read_file_bytes(root / "metadata.json"));
    const auto& o = metadata["outcomes"];
    const std::uint64_t on = o["on_detector"], off = o["off_detector"];
    EXPECT_GT(on, 0u);
    EXPECT_GT(off, 0u);
    EXPECT_EQ(on + off + o["left_domain"].get<std::uint64_t>() + o["out_of_steps"].get<std::uint64_t>(),
              4000u);
    EXPECT_EQ(metadata["diagnostics"]["n_hits"], on);
    const auto raw = read_array<std::uint32_t>(root / "counts" / "raw_counts.bin");
    EXPECT_EQ(std::accumulate(raw.begin(), raw.end(), std::uint64_t{0}), on);

    auto grouped = [](std::uint64_t v) {
        std::string d = std::to_string(v), r;
        for (std::size_t i = 0; i < d.size(); ++i) {
            if (i > 0 && (d.size() - i) % 3 == 0) r += ',';
            r += d[i];
        }
        return r;
    };
    const auto inspected = run({"inspect", out("small_detector")});
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_NE(inspected.out.find("Hits:            " + grouped(on) + "  ("), std::string::npos)
        << inspected.out;
    for (const char* line : {"Outcomes:\n  on the detector ", "\n  off the detector ", "\n  left the domain ",
                             "\n  out of steps "}) {
        EXPECT_NE(inspected.out.find(line), std::string::npos) << line << "\n" << inspected.out;
    }
    EXPECT_NE(inspected.out.find("missed the detector"), std::string::npos) << inspected.out;  // a warning
    const auto analyzed = run({"analyze", out("small_detector"), "--raw"});
    ASSERT_EQ(analyzed.status, 0) << analyzed.err;
    EXPECT_NE(analyzed.out.find("Total counts:    " + grouped(on) + "\n"), std::string::npos) << analyzed.out;
    EXPECT_NE(analyzed.out.find("Outcomes:\n  on the detector "), std::string::npos) << analyzed.out;
}

// SIGINT or SIGTERM ends a run with status 1 and "interrupted" in metadata.json.
TEST_P(RunEndToEnd, SignalMarksTheRunInterrupted) {
    for (int signal : {SIGTERM, SIGINT}) {
        const std::string name = signal == SIGTERM ? "term" : "int";
        const std::vector<std::string> args = {TARVOSK_BIN,
                                               "run",
                                               "deck.toml",
                                               "-o",
                                               out("stopped_" + name),
                                               "--backend",
                                               backend(),
                                               "--set",
                                               "source.n_particles=50000",
                                               "--set",
                                               "numerics.dt_ps=0.01",
                                               "--set",
                                               "numerics.max_steps=1000000"};
        const pid_t pid = tarvosk::testing::spawn_in_background(args, dir_);
        ASSERT_GT(pid, 0);

        const fs::path root = dir_ / out("stopped_" + name);
        for (int i = 0; i < 1200; ++i) {
            if (fs::exists(root / "log.txt") &&
                read_file_bytes(root / "log.txt").find("Simulation started") != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << name;
        EXPECT_EQ(WEXITSTATUS(status), 1) << name;
        const auto metadata = nlohmann::json::parse(read_file_bytes(root / "metadata.json"));
        EXPECT_EQ(metadata["run"]["status"], "interrupted") << name;
        const std::string expected =
            signal == SIGTERM ? "Interrupted by SIGTERM after " : "Interrupted by SIGINT after ";
        ASSERT_FALSE(metadata["warnings"].empty());
        EXPECT_TRUE(metadata["warnings"].back().get<std::string>().starts_with(expected))
            << metadata["warnings"];
        EXPECT_FALSE(fs::exists(root / "counts" / "raw_counts.bin"));
        EXPECT_EQ(metadata["hardware"]["backend"], engine_name()) << name;
    }
}

// The shipped stagnation example puts only a third of its protons in the image:
// its thermal spectrum (T = 3 MeV, not the 14.7 MeV of energy_MeV) is swept off the
// detector by 40 T and 50 MV/m. The run says so, and where every proton went.
TEST_P(RunEndToEnd, StagnationExampleSaysWhereItsProtonsWent) {
    const std::string deck = std::string(TARVOSK_SOURCE_DIR) + "/examples/stagnation_em.toml";
    const auto result = run_on({"run", deck, "-o", out("stagnation"), "--set", "source.n_particles=4000"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto metadata = nlohmann::json::parse(read_file_bytes(dir_ / out("stagnation") / "metadata.json"));
    EXPECT_EQ(metadata["hardware"]["backend"], engine_name());
    const auto& o = metadata["outcomes"];
    const std::uint64_t on = o["on_detector"], off = o["off_detector"], left = o["left_domain"],
                        spent = o["out_of_steps"];
    EXPECT_EQ(on + off + left + spent, 4000u);
    EXPECT_LT(on, 1600u);
    std::vector<std::string> warnings;
    for (const auto& w : metadata["warnings"]) warnings.push_back(w.get<std::string>());
    auto has = [&](const std::string& start) {
        return std::any_of(warnings.begin(), warnings.end(),
                           [&](const std::string& w) { return w.starts_with(start); });
    };
    EXPECT_TRUE(has("temperature_MeV = 3 gives a thermal spectrum (mean 2.97 MeV, cut off at 20 MeV)"))
        << metadata;
    // Its field ends smoothly inside the box: no box-face cut.
    EXPECT_FALSE(has("The magnetic field does not fall to zero at the field box faces")) << metadata;
    const std::string missed = fmt_missed(on, off, left, spent);
    EXPECT_TRUE(std::find(warnings.begin(), warnings.end(), missed) != warnings.end()) << missed << "\n"
                                                                                       << metadata;
    // Also on standard error, at warn level.
    EXPECT_NE(result.err.find("WARN  tarvosk] " + missed), std::string::npos) << result.err;
}

// Keys of the user's own are accepted and recorded among the run's warnings; a
// near miss of a known key (`sead` for `seed`) fails the run instead of running
// it without its seed.
TEST_F(RunOnce, UnknownKeysAreRunWarnings) {
    auto text = read_file_bytes(dir_ / "deck.toml");
    text.replace(text.find("seed = 7\n"), 9, "shot_id = 7\n");
    tarvosk::testing::write_file_bytes(dir_ / "own_key.toml", text);
    const auto out = run({"run", "own_key.toml", "-o", "runs/own_key", "--set", "source.n_particles=500"});
    ASSERT_EQ(out.status, 0) << out.err;
    const auto metadata = nlohmann::json::parse(read_file_bytes(dir_ / "runs" / "own_key" / "metadata.json"));
    ASSERT_FALSE(metadata["warnings"].empty());
    EXPECT_EQ(metadata["warnings"][0], "unknown key `source.shot_id`") << metadata["warnings"];
    EXPECT_TRUE(metadata["seed_used"].is_number_unsigned());

    text.replace(text.find("shot_id = 7\n"), 12, "sead = 7\n");
    tarvosk::testing::write_file_bytes(dir_ / "misspelt.toml", text);
    const auto misspelt =
        run({"run", "misspelt.toml", "-o", "runs/misspelt", "--set", "source.n_particles=500"});
    EXPECT_EQ(misspelt.status, 1);
    EXPECT_NE(misspelt.err.find("unknown key `source.sead`: did you mean `seed`?"), std::string::npos)
        << misspelt.err;
}

namespace {

// tables/hits.csv of a run directory: ids, on_detector flags and (y, z) in mm.
struct HitTable {
    std::vector<std::uint32_t> ids;
    std::vector<int> on;
    std::vector<std::pair<double, double>> yz;
    std::vector<std::string> lines;
};

HitTable read_hit_table(const fs::path& csv) {
    HitTable t;
    std::istringstream in(read_file_bytes(csv));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "y_mm,z_mm,ke_MeV,particle_id,on_detector");
    while (std::getline(in, line)) {
        double y = 0, z = 0, ke = 0;
        unsigned id = 0;
        int on = -1;
        EXPECT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%u,%d", &y, &z, &ke, &id, &on), 5) << line;
        t.ids.push_back(id);
        t.on.push_back(on);
        t.yz.emplace_back(y, z);
        t.lines.push_back(line);
    }
    return t;
}

}  // namespace

// A hit table's particle id is the proton's generation index: proton i is the
// same proton in a run of 2000 and of 4000 protons and on either engine. A
// table capped by output.max_hits keeps the same protons on both engines, says
// so, and changes none of the counts or diagnostics, which come from every proton.
TEST_F(RunOnce, HitTableIdsAreGenerationIndicesOnBothEngines) {
    // A 10 mm detector in the 16 mm beam: crossings on and beside it.
    const std::vector<std::string> small = {"--set", "detector.width_mm=10", "--set",
                                            "detector.height_mm=10"};
    tarvosk::testing::write_file_bytes(dir_ / "capped.toml",
                                       read_file_bytes(dir_ / "deck.toml") + "[output]\nmax_hits = 300\n");
    auto table = [&](const std::string& deck, const std::string& name, const std::string& backend, int n) {
        std::vector<std::string> args = {"run",          deck,     "-o",
                                         "runs/" + name, "--hits", "--backend",
                                         backend,        "--set",  "source.n_particles=" + std::to_string(n)};
        args.insert(args.end(), small.begin(), small.end());
        const auto out = run(args);
        EXPECT_EQ(out.status, 0) << out.err;
        return read_hit_table(dir_ / "runs" / name / "tables" / "hits.csv");
    };
    std::map<std::string, HitTable> t;
    for (const std::string backend : {"cpu", "vulkan"}) {
        t[backend + "2000"] = table("deck.toml", "ids_" + backend + "_2000", backend, 2000);
        t[backend + "4000"] = table("deck.toml", "ids_" + backend + "_4000", backend, 4000);
        t[backend + "capped"] = table("capped.toml", "ids_" + backend + "_capped", backend, 4000);
    }
    // Every proton of this beam crosses the plane: one row per id, in id order.
    std::vector<std::uint32_t> all(4000);
    std::iota(all.begin(), all.end(), 0u);
    for (const std::string backend : {"cpu", "vulkan"}) {
        const HitTable& half = t[backend + "2000"];
        const HitTable& whole = t[backend + "4000"];
        ASSERT_EQ(whole.ids, all) << backend;
        ASSERT_EQ(half.ids, std::vector<std::uint32_t>(all.begin(), all.begin() + 2000)) << backend;
        for (std::size_t i = 0; i < 2000; ++i) {
            EXPECT_EQ(half.on[i], whole.on[i]) << backend << " " << i;
            EXPECT_NEAR(half.yz[i].first, whole.yz[i].first, 1e-4) << backend << " " << i;
            EXPECT_NEAR(half.yz[i].second, whole.yz[i].second, 1e-4) << backend << " " << i;
        }
        // The CPU engine is exact whatever its processing order: the same lines.
        if (backend == "cpu") {
            EXPECT_TRUE(std::equal(half.lines.begin(), half.lines.end(), whole.lines.begin()));
        }
        EXPECT_GT(std::count(whole.on.begin(), whole.on.end(), 0), 100);
        EXPECT_GT(std::count(whole.on.begin(), whole.on.end(), 1), 100);
    }
    // The two engines: the same protons, on the detector alike, where float rounding allows.
    EXPECT_EQ(t["cpu4000"].on, t["vulkan4000"].on);
    for (std::size_t i = 0; i < 4000; ++i) {
        EXPECT_NEAR(t["cpu4000"].yz[i].first, t["vulkan4000"].yz[i].first, 1e-3) << i;
        EXPECT_NEAR(t["cpu4000"].yz[i].second, t["vulkan4000"].yz[i].second, 1e-3) << i;
    }
    // ... and so the same outcomes, and count images that differ at most by a proton
    // moved into a neighbouring pixel (1 µm of rounding against 9.8 µm pixels).
    const auto json_of = [&](const std::string& name) {
        return nlohmann::json::parse(read_file_bytes(dir_ / "runs" / name / "metadata.json"));
    };
    const auto cpu = json_of("ids_cpu_4000"), vulkan = json_of("ids_vulkan_4000");
    EXPECT_EQ(cpu["hardware"]["backend"], "CPU");
    EXPECT_EQ(vulkan["hardware"]["backend"], "Vulkan");
    EXPECT_EQ(cpu["outcomes"], vulkan["outcomes"]);
    EXPECT_EQ(cpu["hit_table"], vulkan["hit_table"]);
    const auto cpu_raw =
        read_array<std::uint32_t>(dir_ / "runs" / "ids_cpu_4000" / "counts" / "raw_counts.bin");
    const auto vulkan_raw =
        read_array<std::uint32_t>(dir_ / "runs" / "ids_vulkan_4000" / "counts" / "raw_counts.bin");
    ASSERT_EQ(cpu_raw.size(), vulkan_raw.size());
    std::uint64_t moved = 0;
    for (std::size_t i = 0; i < cpu_raw.size(); ++i)
        moved += cpu_raw[i] > vulkan_raw[i] ? cpu_raw[i] - vulkan_raw[i] : 0;
    EXPECT_EQ(std::accumulate(cpu_raw.begin(), cpu_raw.end(), std::uint64_t{0}),
              std::accumulate(vulkan_raw.begin(), vulkan_raw.end(), std::uint64_t{0}));
    EXPECT_LE(moved, 40u);  // 1 % of the protons

    // Capped: 300 rows, the same ids on both engines, spread over the whole beam.
    const HitTable& capped = t["cpucapped"];
    ASSERT_EQ(capped.ids.size(), 300u);
    EXPECT_EQ(capped.ids, t["vulkancapped"].ids);
    EXPECT_TRUE(std::is_sorted(capped.ids.begin(), capped.ids.end()));
    EXPECT_LT(capped.ids.front(), 400u);
    EXPECT_GT(capped.ids.back(), 3600u);
    for (std::size_t k = 0; k < capped.ids.size(); ++k) {
        EXPECT_EQ(capped.lines[k], t["cpu4000"].lines[capped.ids[k]]);
    }
    const fs::path root = dir_ / "runs" / "ids_cpu_capped";
    const auto metadata = nlohmann::json::parse(read_file_bytes(root / "metadata.json"));
    const auto whole =
        nlohmann::json::parse(read_file_bytes(dir_ / "runs" / "ids_cpu_4000" / "metadata.json"));
    EXPECT_EQ(metadata["hit_table"],
              nlohmann::json::parse(
                  R"({"rows": 300, "crossings": 4000, "sampling_fraction": 0.075, "max_hits": 300})"));
    EXPECT_EQ(whole["hit_table"],
              nlohmann::json::parse(R"({"rows": 4000, "crossings": 4000, "sampling_fraction": 1.0})"));
    EXPECT_EQ(metadata["diagnostics"], whole["diagnostics"]);
    EXPECT_EQ(metadata["outcomes"], whole["outcomes"]);
    const std::string warning =
        "The hit tables hold a sample of 300 of the 4000 crossings of the detector plane (sampling fraction "
        "0.075, "
        "output.max_hits = 300); counts and diagnostics are over every proton";
    EXPECT_NE(std::find(metadata["warnings"].begin(), metadata["warnings"].end(), warning),
              metadata["warnings"].end())
        << metadata["warnings"].dump();
    // One meaning of n_hits: the protons on the detector, in the sidecar, metadata.json and the image.
    const auto sidecar = nlohmann::json::parse(read_file_bytes(root / "tables" / "hits_meta.json"));
    EXPECT_EQ(sidecar["n_hits"], metadata["outcomes"]["on_detector"]);
    EXPECT_EQ(sidecar["n_hits"], metadata["diagnostics"]["n_hits"]);
    EXPECT_EQ(sidecar["n_crossings"], 4000);
    EXPECT_EQ(sidecar["n_rows"], 300);
    const auto raw = read_array<std::uint32_t>(root / "counts" / "raw_counts.bin");
    EXPECT_EQ(std::accumulate(raw.begin(), raw.end(), std::uint64_t{0}),
              sidecar["n_hits"].get<std::uint64_t>());

    // render --hits says that the table is a sample.
    const auto rendered =
        run({"render", "--hits", "runs/ids_cpu_capped/tables/hits.csv", "--detector-width-mm", "10",
             "--detector-height-mm", "10", "--out", "capped.png"});
    EXPECT_EQ(rendered.status, 0) << rendered.err;
    EXPECT_NE(rendered.err.find("holds a sample of 300 of the 4000 crossings of the detector plane (sampling "
                                "fraction 0.075): the image shows that share of the protons"),
              std::string::npos)
        << rendered.err;
}
