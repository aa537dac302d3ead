// `tarvosk run` from start to end: every run directory ends in a final status
// with its cause, and --overwrite keeps what the new run needs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/run_binary.hpp"
#include "support/uniform_field.hpp"

namespace fs = std::filesystem;
using tarvosk::testing::fresh_dir;
using tarvosk::testing::read_file_bytes;
using tarvosk::testing::run_tarvosk;
using tarvosk::testing::write_file_bytes;

namespace {

// 200 protons through a 2 cm box of 0.2 T on the CPU engine, the field from `field`.
std::string deck_text(const std::string& field) {
    return "[field]\npath = \"" + field +
           "\"\n[source]\ntype = \"parallel\"\nbeam_radius_mm = 5.0\nsource_distance_mm = 15.0\n"
           "energy_MeV = 14.7\nseed = 1\nn_particles = 200\n"
           "[detector]\ncenter_mm = [30.0, 0.0, 0.0]\nwidth_mm = 40.0\nheight_mm = 40.0\n"
           "[numerics]\nbackend = \"cpu\"\n";
}

void write_field(const fs::path& path) {
    tarvosk::testing::write_uniform_field(path, {4, 4, 4}, {-0.01f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f},
                                          {0.0f, 0.2f, 0.0f});
}

nlohmann::json run_record(const fs::path& dir) {
    return nlohmann::json::parse(read_file_bytes(dir / "metadata.json"))["run"];
}

}  // namespace

// A run that cannot finish says why in metadata.json ("failed" and the cause),
// and inspect reports it so; a retry needs no --overwrite to be told so.
TEST(RunStatus, FailedRunsRecordTheirCause) {
    const fs::path dir = fresh_dir("run_status_failed");
    write_field(dir / "field.bfld");
    write_file_bytes(dir / "deck.toml", deck_text("field.bfld"));
    write_file_bytes(dir / "no_field.toml", deck_text("absent.bfld"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* blocked;  // a directory made in the run directory where a file must go
        const char* cause;    // the start of run.error
    };
    const Case cases[] = {
        {"missing_deck", {"missing.toml"}, nullptr, ""},
        {"missing_field", {"no_field.toml"}, nullptr, ""},
        {"bad_value", {"deck.toml", "--set", "source.energy_MeV=-1"}, nullptr, ""},
        {"deck_copy", {"deck.toml", "--resume"}, "input_deck.toml", "Failed to copy the input deck: "},
        {"resolved_config",
         {"deck.toml", "--resume"},
         "resolved_config.json",
         "Failed to write resolved_config.json: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / c.name;
        if (c.blocked) fs::create_directories(out / c.blocked);
        std::vector<std::string> args = {"run", c.args[0], "-o", out.string()};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        const auto r = run_tarvosk(args, dir);
        EXPECT_EQ(r.status, 1) << r.err;
        const auto record = run_record(out);
        EXPECT_EQ(record["status"], "failed");
        ASSERT_TRUE(record.contains("error"));
        const std::string error = record["error"];
        EXPECT_TRUE(error.starts_with(c.cause)) << error;
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(record.contains("completed_at"));
        const auto inspected = run_tarvosk({"inspect", out.string()}, dir);
        EXPECT_NE(inspected.out.find("Status:          failed\n"), std::string::npos) << inspected.out;
    }
    // The missing deck is named in the cause.
    EXPECT_NE(run_record(dir / "missing_deck")["error"].get<std::string>().find("missing.toml"),
              std::string::npos);
}

// A stop signal at any moment after the directory reads "running", start-up
// included, ends the run "interrupted" with the signal named, exit status 1.
TEST(RunStatus, SignalDuringStartUpIsRecorded) {
    const fs::path dir = fresh_dir("run_status_signal");
    write_field(dir / "field.bfld");
    write_file_bytes(dir / "deck.toml", deck_text("field.bfld"));
    for (int signal : {SIGINT, SIGTERM}) {
        const fs::path out = dir / ("out_" + std::to_string(signal));
        const pid_t pid = tarvosk::testing::spawn_in_background(
            {TARVOSK_BIN, "run", "deck.toml", "-o", out.string(), "--set", "source.n_particles=200000"}, dir);
        ASSERT_GT(pid, 0);
        // As soon as the directory exists: the run is starting up.
        for (int i = 0; i < 20000 && !fs::exists(out / "metadata.json"); ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::kill(pid, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << signal;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const auto record = run_record(out);
        EXPECT_EQ(record["status"], "interrupted");
        EXPECT_TRUE(record["error"].get<std::string>().starts_with("Interrupted by SIG")) << record;
    }
}

// --overwrite never removes the inputs of the run replacing the directory, and
// replaces nothing for a deck that cannot run; the old run stays as it was.
TEST(RunOverwrite, KeepsInputsAndChecksTheDeckFirst) {
    const fs::path dir = fresh_dir("run_overwrite_inputs");
    write_field(dir / "field.bfld");
    write_file_bytes(dir / "deck.toml", deck_text("field.bfld"));
    ASSERT_EQ(run_tarvosk({"run", "deck.toml", "-o", "out"}, dir).status, 0);
    write_field(dir / "out" / "inner.bfld");
    write_file_bytes(dir / "field_inside.toml", deck_text("out/inner.bfld"));
    write_file_bytes(dir / "broken.toml", deck_text("field.bfld") + "[source]\n");
    const std::string metadata = read_file_bytes(dir / "out" / "metadata.json");
    const std::string refusal = "Error: Refusing to overwrite \"out\": ";
    const struct {
        const char* deck;
        std::string err;  // the whole message, or its start when it ends with "Caused by:\n"
    } cases[] = {
        {"out/input_deck.toml",
         refusal + "its input \"out/input_deck.toml\" lies inside it (move it out first)\n"},
        {"field_inside.toml",
         refusal + "its input \"./out/inner.bfld\" lies inside it (move it out first)\n"},
        {"broken.toml", refusal + "its deck cannot run\n\nCaused by:\n"},
        {"absent.toml", refusal + "its deck cannot run\n\nCaused by:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deck);
        const auto r = run_tarvosk({"run", c.deck, "-o", "out", "--overwrite"}, dir);
        EXPECT_EQ(r.status, 1);
        if (c.err.ends_with("Caused by:\n")) {
            EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(read_file_bytes(dir / "out" / "metadata.json"), metadata);
        EXPECT_TRUE(fs::exists(dir / "out" / "input_deck.toml"));
    }
    // A deck outside that can run replaces it.
    const auto replaced = run_tarvosk({"run", "deck.toml", "-o", "out", "--overwrite"}, dir);
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_FALSE(fs::exists(dir / "out" / "inner.bfld"));
    EXPECT_EQ(run_record(dir / "out")["status"], "complete");
}

// metadata.json records the step, the stated accuracy, the setup's estimate of
// the error at the detector, and what the push cost: the total steps (each proton
// crosses the 2 cm box in ⌈2 cm / (v·dt)⌉ steps or one more, after its straight
// segment to the box) and the steps per second; the log says the same per proton.
TEST(RunNumerics, MetadataRecordsTheStepItsErrorAndItsCost) {
    const fs::path dir = fresh_dir("run_numerics");
    write_field(dir / "field.bfld");
    write_file_bytes(dir / "deck.toml", deck_text("field.bfld") + "accuracy_um = 0.5\n");
    const auto r = run_tarvosk({"run", "deck.toml", "-o", (dir / "out").string()}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto numerics = nlohmann::json::parse(read_file_bytes(dir / "out" / "metadata.json"))["numerics"];
    const double dt = numerics["dt_s"].get<double>();
    EXPECT_GT(dt, 0.0);
    EXPECT_EQ(numerics["accuracy_m"].get<double>(), 5e-7);
    EXPECT_LE(numerics["estimated_error_m"].get<double>(), 5e-7);
    EXPECT_GE(numerics["estimated_max_error_m"].get<double>(), numerics["estimated_error_m"].get<double>());
    const double in_field = std::ceil(0.02 / (5.2453e7 * dt));
    const auto total = numerics["total_steps"].get<std::uint64_t>();
    EXPECT_GE(total, std::uint64_t(200 * in_field));
    EXPECT_LE(total, std::uint64_t(200 * (in_field + 2)));
    EXPECT_GT(numerics["steps_per_second"].get<double>(), 0.0);
    EXPECT_NE(r.err.find("Push: " + std::to_string(total) + " steps ("), std::string::npos) << r.err;
}
