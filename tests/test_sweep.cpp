#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/run_binary.hpp"
#include "sweep/manifest.hpp"
#include "sweep/sweep.hpp"

namespace fs = std::filesystem;
using namespace tarvosk;
using namespace tarvosk::sweep;
using tarvosk::testing::fresh_dir;
using tarvosk::testing::read_file_bytes;
using tarvosk::testing::run_tarvosk;

namespace {

Result<std::optional<SweepSpec>> parse(std::vector<std::string> args) { return parse_sweep_args(args); }

}  // namespace

TEST(SweepRange, ExpandsValuesWithTolerance) {
    const struct {
        const char* range;
        std::vector<std::string> values;
    } cases[] = {
        {"5:20:5", {"5", "10", "15", "20"}},
        {"0:1:0.25", {"0", "0.25", "0.5", "0.75", "1"}},
        {"0.1:0.3:0.1", {"0.1", "0.2", "0.3"}},
        {"20:5:-5", {"20", "15", "10", "5"}},
        {" 1 : 1 : 3 ", {"1"}},
        {"+1:2.5:0.5", {"1", "1.5", "2", "2.5"}},
        {"1:0:-0.5", {"1", "0.5", "0"}},
    };
    for (const auto& c : cases) {
        auto v = expand_range(c.range);
        ASSERT_TRUE(v) << c.range << ": " << v.error().message();
        EXPECT_EQ(*v, c.values) << c.range;
    }
}

TEST(SweepRange, RefusesBadRanges) {
    const struct {
        const char* range;
        std::vector<std::string> chain;
    } cases[] = {
        {"5:20:-5", {"Range start (5) < stop (20) with negative step"}},
        {"20:5:5", {"Range start (20) > stop (5) with positive step"}},
        {"1.5:0.5:0.25", {"Range start (1.5) > stop (0.5) with positive step"}},
        {"1:5:0", {"Range step must not be zero"}},
        {"1:5", {"Range syntax is start:stop:step (e.g. 5:20:5), got \"1:5\""}},
        {"1:5:1:2", {"Range syntax is start:stop:step (e.g. 5:20:5), got \"1:5:1:2\""}},
        {"a:5:1", {"Range start is not a number: \"a\"", "invalid float literal"}},
        {"1: 5x :1", {"Range stop is not a number: \"5x\"", "invalid float literal"}},
        {"1:5:", {"Range step is not a number: \"\"", "cannot parse float from empty string"}},
        // Unbounded or runaway ranges are refused instead of filling memory.
        {"0:inf:1", {"Range start, stop and step must be finite numbers, got \"0:inf:1\""}},
        {"0:1:nan", {"Range start, stop and step must be finite numbers, got \"0:1:nan\""}},
        {"0:1e12:1", {"Range 0:1000000000000:1 produces more than 1000000 values"}},
    };
    for (const auto& c : cases) {
        auto v = expand_range(c.range);
        ASSERT_FALSE(v) << c.range;
        EXPECT_EQ(v.error().chain(), c.chain) << c.range;
    }
}

TEST(SweepRange, ValueText) {
    EXPECT_EQ(range_value_text(0.30000000000000004), "0.3");
    EXPECT_EQ(range_value_text(-2.5), "-2.5");
    EXPECT_EQ(range_value_text(1e-7), "0");  // six decimals, then trailing zeros and point go
    EXPECT_EQ(range_value_text(1e30), "9223372036854775807");
    EXPECT_EQ(range_value_text(-1e30), "-9223372036854775808");
    EXPECT_EQ(range_value_text(2.0000000001), "2");
    EXPECT_EQ(range_value_text(0.1234567), "0.123457");
}

TEST(SweepArgs, ListsKeysAndDirectory) {
    auto spec = parse({"deck.toml", "--param", " dt_ps = 1, 2,,3 ", "-o", "out/s", "--overwrite"});
    ASSERT_TRUE(spec) << spec.error().report();
    ASSERT_TRUE(*spec);
    const SweepSpec& s = **spec;
    EXPECT_EQ(s.deck, "deck.toml");
    ASSERT_EQ(s.params.size(), 1u);
    EXPECT_EQ(s.params[0].key, "numerics.dt_ps");
    EXPECT_EQ(s.params[0].values, (std::vector<std::string>{"1", "2", "", "3"}));
    EXPECT_EQ(s.sweep_dir, fs::path("out/s"));
    EXPECT_TRUE(s.overwrite);

    // A trailing -o clears the directory given before: the automatic name is used.
    auto cleared = parse({"deck.toml", "-o", "mine", "--param", "source.energy_MeV=5", "-o"});
    ASSERT_TRUE(cleared);
    EXPECT_TRUE((*cleared)->sweep_dir.string().starts_with("runs/sweep_"));

    auto help = parse({"deck.toml", "--bogus-after-help-is-not-reached", "-h"});
    ASSERT_FALSE(help);  // the unknown option comes first
    auto help2 = parse({"deck.toml", "--help", "--bogus"});
    ASSERT_TRUE(help2);
    EXPECT_FALSE(*help2);
}

TEST(SweepArgs, Errors) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"a.toml", "b.toml"}, "Unknown sweep option: \"b.toml\""},
        {{"a.toml", "-x"}, "Unknown sweep option: \"-x\""},
        {{"a.toml", "--param"}, "--param requires a value"},
        {{"a.toml", "--param", "source.energy_MeV"},
         "--param requires key=values format (e.g. source.energy_MeV=5,10,15), got: \"source.energy_MeV\""},
        {{"--param", "source.energy_MeV=5"},
         "Usage: tarvosk sweep <deck.toml> --param key=val1,val2,...\nRun `tarvosk sweep --help` for "
         "details."},
        {{"a.toml"}, "sweep requires at least one --param key=val1,val2,..."},
        {{"a.toml", "--param", "source.energy_MeV=5,10,15", "--param", "numerics.max_steps=100,200"},
         "All --param value lists must have the same length for zip mode.\n"
         "\"source.energy_MeV\" has 3 values but \"numerics.max_steps\" has 2.\n"
         "(Cartesian product via --product is planned for a future release.)"},
        // Values name run directories inside the sweep directory.
        {{"a.toml", "--param", "source.energy_MeV=5,../../x"},
         "--param values must not contain '/' (each names a run directory), got: \"../../x\""},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Key errors come from the override key table.
    auto bad_key = parse({"a.toml", "--param", "Source.energy_MeV=5"});
    ASSERT_FALSE(bad_key);
    EXPECT_TRUE(bad_key.error().message().starts_with("Unknown --set key: \"Source.energy_MeV\"\n"));
}

TEST(SweepArgs, AutomaticDirectorySkipsTakenNumbers) {
    const auto base = fresh_dir("sweep_auto");
    EXPECT_EQ(auto_sweep_dir(base), base / "runs" / "sweep_001");
    fs::create_directories(base / "runs" / "sweep_001");
    std::ofstream(base / "runs" / "sweep_002") << "a file counts too";
    EXPECT_EQ(auto_sweep_dir(base), base / "runs" / "sweep_003");
}

TEST(SweepLabel, JoinsKeyTailsAndValues) {
    const std::vector<overrides::ConfigOverride> ovs = {{"source.energy_MeV", "5"},
                                                        {"numerics.max_steps", "10000"}};
    EXPECT_EQ(make_run_label(ovs), "energy_MeV_5_max_steps_10000");
    const std::vector<overrides::ConfigOverride> plain = {{"nodot", "1.5"}};
    EXPECT_EQ(make_run_label(plain), "nodot_1.5");
}

TEST(SweepManifest, WritesRecordOrderAndReadsBack) {
    SweepManifest m;
    m.deck = "kink.toml";
    m.params = {{"source.energy_MeV", {"5", "10"}}};
    m.runs = {{"energy_MeV_5", "energy_MeV_5", {{"source.energy_MeV", "5"}}, "pending"},
              {"energy_MeV_10", "energy_MeV_10", {}, "pending"}};
    m.started_at = "2025-01-31T08:15:02.123+00:00";
    const std::string expected = R"({
  "sweep_schema_version": 1,
  "deck": "kink.toml",
  "params": [
    {
      "key": "source.energy_MeV",
      "values": [
        "5",
        "10"
      ]
    }
  ],
  "runs": [
    {
      "label": "energy_MeV_5",
      "run_dir": "energy_MeV_5",
      "overrides": [
        {
          "key": "source.energy_MeV",
          "value": "5"
        }
      ],
      "status": "pending"
    },
    {
      "label": "energy_MeV_10",
      "run_dir": "energy_MeV_10",
      "overrides": [],
      "status": "pending"
    }
  ],
  "started_at": "2025-01-31T08:15:02.123+00:00"
})";
    EXPECT_EQ(manifest_to_json(m), expected);

    m.completed_at = "2025-01-31T09:00:00+00:00";
    auto back = parse_manifest(manifest_to_json(m));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->runs.size(), 2u);
    EXPECT_EQ(back->runs[0].overrides[0].value, "5");
    EXPECT_EQ(back->completed_at, m.completed_at);

    const struct {
        std::string text;
        std::string message;
    } bad[] = {
        {R"({"sweep_schema_version": 1, "deck": "d", "params": [], "runs": []})",
         "missing field `started_at`"},
        {R"({"sweep_schema_version": 1, "deck": "d", "params": [], "started_at": "t",
             "runs": [{"label": "a", "run_dir": "a", "overrides": []}]})",
         "missing field `status`"},
        {R"({"deck": "d", "deck": "e"})", "duplicate field `deck`"},
    };
    for (const auto& b : bad) {
        auto r = parse_manifest(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().message(), b.message);
    }
    EXPECT_FALSE(parse_manifest(R"({"sweep_schema_version": 1, "deck": )"));
}

TEST(SweepRun, RefusesAnExistingDirectory) {
    const auto dir = fresh_dir("sweep_exists");  // empty, and still refused
    SweepSpec spec{"deck.toml", {{"source.energy_MeV", {"5"}}}, dir, false, {}};
    auto r = run_sweep(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Sweep directory \"" + dir.string() +
                  "\" already exists.\nUse --overwrite to replace it, or omit -o to auto-number.");
    EXPECT_TRUE(fs::is_empty(dir));
}

// Every point of a deck that cannot load fails; the sweep still visits them all
// and ends with status 1 and the count.
TEST(SweepBinary, FailingPointsAreCountedAndRecorded) {
    const auto dir = fresh_dir("sweep_failing");
    const auto r =
        run_tarvosk({"sweep", "missing.toml", "--param", "source.energy_MeV=5:15:5", "-o", "out/sw"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("Error: 3 sweep run(s) failed — see sweep_manifest.json for details\n"))
        << r.err;
    EXPECT_NE(r.err.find("── sweep 1/3: energy_MeV_5 ──"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  → FAILED (exit Some(1)) — continuing sweep"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Sweep complete: 0/3 succeeded, 3 failed"), std::string::npos) << r.err;

    const auto manifest = nlohmann::json::parse(read_file_bytes(dir / "out/sw/sweep_manifest.json"));
    EXPECT_EQ(manifest["deck"], "missing.toml");
    ASSERT_EQ(manifest["runs"].size(), 3u);
    const char* labels[] = {"energy_MeV_5", "energy_MeV_10", "energy_MeV_15"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(manifest["runs"][i]["label"], labels[i]);
        EXPECT_EQ(manifest["runs"][i]["status"], "failed");
    }
    EXPECT_TRUE(manifest.contains("completed_at"));

    // The same directory again is refused; --overwrite replaces it.
    const auto again =
        run_tarvosk({"sweep", "missing.toml", "--param", "source.energy_MeV=5", "-o", "out/sw"}, dir);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("Error: Sweep directory \"out/sw\" already exists."), std::string::npos)
        << again.err;
    const auto over = run_tarvosk(
        {"sweep", "missing.toml", "--param", "source.energy_MeV=5", "-o", "out/sw", "--overwrite"}, dir);
    EXPECT_TRUE(over.err.ends_with("Error: 1 sweep run(s) failed — see sweep_manifest.json for details\n"));
}

TEST(SweepBinary, HelpAndZipErrors) {
    const auto dir = fresh_dir("sweep_help");
    const auto help = run_tarvosk({"sweep", "--help"}, dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(
        help.out.starts_with("tarvosk sweep — run a parameter sweep without editing deck files\n\nUsage:\n"));
    EXPECT_NE(help.out.find("\n  source.energy_MeV         source.n_particles\n"
                            "  source.beam_radius_mm      source.angular_spread_deg\n"),
              std::string::npos);
    EXPECT_TRUE(help.out.ends_with("All runs continue even if one fails (see manifest for status).\n"));

    const auto zip = run_tarvosk(
        {"sweep", "d.toml", "--param", "source.energy_MeV=5,10,15", "--param", "max_steps=1,2"}, dir);
    EXPECT_EQ(zip.status, 1);
    EXPECT_EQ(zip.err,
              "Error: All --param value lists must have the same length for zip mode.\n"
              "\"source.energy_MeV\" has 3 values but \"numerics.max_steps\" has 2.\n"
              "(Cartesian product via --product is planned for a future release.)\n");
    EXPECT_FALSE(fs::exists(dir / "runs"));
}
