/*
 * Exercises the sweep command end to end: range expansion and value text, the `parse_sweep_args`
 * and `parse_sweep_command` forms, run labels and point order, the manifest's JSON round trip, and
 * whole runs of the binary through `run_tarvosk`, each in its own `fresh_dir`. Unit tests call the
 * sweep library directly and compare exact values, messages or error chains. Binary tests check
 * the exit status, the stdout and stderr text, and the `sweep_manifest.json` left on disk. The
 * Slurm tests put scripts named `sbatch` and `squeue` first on PATH, so submitted arguments land
 * in a file and the queue state comes from a file the test rewrites between steps. `ScopedEnv`
 * restores each environment variable it changed when its scope ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "run_dir/metadata.hpp"
#include "support/files.hpp"
#include "support/run_binary.hpp"
#include "sweep/execute.hpp"
#include "sweep/manifest.hpp"
#include "sweep/sweep.hpp"

namespace fs = std::filesystem;
using namespace tarvosk;
using namespace tarvosk::sweep;
using tarvosk::testing::fresh_dir;
using tarvosk::testing::read_file_bytes;
using tarvosk::testing::run_tarvosk;

namespace {

// Passes only the argument list, so the Slurm-args environment value takes whatever default
// `parse_sweep_args` declares. A failed outer Result is a parse error; an empty optional means
// help was requested.
Result<std::optional<SweepSpec>> parse(std::vector<std::string> args) { return parse_sweep_args(args); }

}  // namespace

// Ranges include their stop value when the running sum lands on it within a tolerance. For
// example, 0.1+0.1+0.1 gives 0.30000000000000004, yet "0.1:0.3:0.1" still ends at "0.3". Spaces
// around fields are trimmed and a leading '+' is accepted. When start equals stop, there is one
// value whatever the step. A negative step counts down.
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
    // ASSERT_TRUE returns from the whole test on the first failing case, so `error()` is only read
    // for a failed expansion and later cases go unchecked.
    for (const auto& c : cases) {
        auto v = expand_range(c.range);
        ASSERT_TRUE(v) << c.range << ": " << v.error().message();
        EXPECT_EQ(*v, c.values) << c.range;
    }
}

// Each `chain` lists the outer message first, then its causes. A field that is not a number
// carries the float parser's own message as the second entry. The step's sign must point from
// start towards stop. A count above 1000000 is refused, with the stop echoed in plain digits.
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
    // Comparing the whole chain pins both the wording and the depth of each error.
    for (const auto& c : cases) {
        auto v = expand_range(c.range);
        ASSERT_FALSE(v) << c.range;
        EXPECT_EQ(v.error().chain(), c.chain) << c.range;
    }
}

// Values keep their precision: the shortest text that reads back, with only the
// rounding noise of the running sum removed.
TEST(SweepRange, ValueTextKeepsPrecision) {
    // `range_value_text` always writes plain decimal, never an exponent. For example, 1e30 prints
    // every digit of the stored double, -0.0 prints "0", and 3.0000000000000004e-7 loses only its
    // last noise digit.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.30000000000000004, "0.3"},  {-2.5, "-2.5"},
        {1e-7, "0.0000001"},           {3.0000000000000004e-7, "0.0000003"},
        {1e-12, "0.000000000001"},     {2.0000000001, "2.0000000001"},
        {0.1234567, "0.1234567"},      {1e30, "1000000000000000019884624838656"},
        {-0.0, "0"},                   {123456789012345.0, "123456789012345"},
    };
    for (const auto& c : cases) EXPECT_EQ(range_value_text(c.value), c.text) << c.text;

    // Issue case: four distinct scale_B values, four distinct labels.
    auto v = expand_range("1e-7:4e-7:1e-7");
    // Each step keeps its own digits, so the four values give four texts. These texts become parts
    // of run labels, and two points with the same label are refused (see `GridAndReplicaErrors`).
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (std::vector<std::string>{"0.0000001", "0.0000002", "0.0000003", "0.0000004"}));
    auto tiny = expand_range("1e-10:3e-10:1e-10");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(*tiny, (std::vector<std::string>{"0.0000000001", "0.0000000002", "0.0000000003"}));
}

// The short key "dt_ps" resolves to "numerics.dt_ps". Values split on commas with surrounding
// spaces trimmed, and an empty item between two commas is kept as "". `-o` sets the sweep
// directory and `--overwrite` sets its flag.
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
    // An `-o` with no following value resets the directory to the automatic runs/sweep_NNN name
    // instead of failing.
    ASSERT_TRUE(cleared);
    EXPECT_TRUE((*cleared)->sweep_dir.string().starts_with("runs/sweep_"));

    // Options are read left to right: here the unknown option fails before `-h` is reached. In
    // `help2`, `--help` comes first and stops parsing with an empty optional, so `--bogus` is
    // never examined.
    auto help = parse({"deck.toml", "--bogus-after-help-is-not-reached", "-h"});
    ASSERT_FALSE(help);  // the unknown option comes first
    auto help2 = parse({"deck.toml", "--help", "--bogus"});
    ASSERT_TRUE(help2);
    EXPECT_FALSE(*help2);
}

// Only one positional deck is accepted, so a second file reads as an unknown option. A missing
// deck gives the usage text. Zip mode needs every value list to be the same length, and a value
// may not contain '/' because each value names a run directory.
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
        {{"a.toml"}, "sweep requires at least one --param key=val1,val2,... (or --replicas K)"},
        {{"a.toml", "--param", "source.energy_MeV=5,10,15", "--param", "numerics.max_steps=100,200"},
         "All --param value lists must have the same length for zip mode.\n"
         "\"source.energy_MeV\" has 3 values but \"numerics.max_steps\" has 2.\n"
         "(Use --grid for the cartesian product of all values.)"},
        // Values name run directories inside the sweep directory.
        {{"a.toml", "--param", "source.energy_MeV=5,../../x"},
         "--param values must not contain '/' (each names a run directory), got: \"../../x\""},
    };
    // Only `message()`, the outermost entry of the chain, is compared here.
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Key errors come from the override key table.
    auto bad_key = parse({"a.toml", "--param", "Source.energy_MeV=5"});
    // "Source" with a capital S is not in the override key table, and the message goes on past the
    // first line, which is why only the prefix is checked.
    ASSERT_FALSE(bad_key);
    EXPECT_TRUE(bad_key.error().message().starts_with("Unknown --set key: \"Source.energy_MeV\"\n"));
}

// `auto_sweep_dir` picks the first free three-digit number under base/runs. Any existing entry, a
// plain file as well as a directory, marks a number as taken. With 001 a directory and 002 a file,
// the result is 003.
TEST(SweepArgs, AutomaticDirectorySkipsTakenNumbers) {
    const auto base = fresh_dir("sweep_auto");
    EXPECT_EQ(auto_sweep_dir(base), base / "runs" / "sweep_001");
    fs::create_directories(base / "runs" / "sweep_001");
    std::ofstream(base / "runs" / "sweep_002") << "a file counts too";
    EXPECT_EQ(auto_sweep_dir(base), base / "runs" / "sweep_003");
}

// Each override contributes the part of its key after the last dot (the whole key when there is no
// dot) followed by its value, all joined with underscores. For example, `source.energy_MeV=5`
// becomes "energy_MeV_5".
TEST(SweepLabel, JoinsKeyTailsAndValues) {
    const std::vector<overrides::ConfigOverride> ovs = {{"source.energy_MeV", "5"},
                                                        {"numerics.max_steps", "10000"}};
    EXPECT_EQ(make_run_label(ovs), "energy_MeV_5_max_steps_10000");
    const std::vector<overrides::ConfigOverride> plain = {{"nodot", "1.5"}};
    EXPECT_EQ(make_run_label(plain), "nodot_1.5");
}

// The manifest is written with a fixed field order, two-space indentation and "[]" for empty
// arrays, and `parse_manifest` reads that text back.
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
    // This is an exact string comparison, so the field order and layout are part of what the test
    // pins. `completed_at` is unset here and does not appear in the expected text.
    EXPECT_EQ(manifest_to_json(m), expected);

    m.completed_at = "2025-01-31T09:00:00+00:00";
    // Setting `completed_at` before the round trip checks that the optional field is written and
    // read back when present.
    auto back = parse_manifest(manifest_to_json(m));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->runs.size(), 2u);
    EXPECT_EQ(back->runs[0].overrides[0].value, "5");
    EXPECT_EQ(back->completed_at, m.completed_at);

    // `started_at` is required at the top level and `status` in each run, and a repeated key is an
    // error rather than last-one-wins. The messages name the field in backquotes.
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
    // Truncated JSON must fail too.
    EXPECT_FALSE(parse_manifest(R"({"sweep_schema_version": 1, "deck": )"));
}

// The `SweepSpec` fields are set in order: deck, params, sweep directory, overwrite flag. Without
// overwrite, any existing directory is refused, even an empty one, and nothing is written into it.
TEST(SweepRun, RefusesAnExistingDirectory) {
    const auto dir = fresh_dir("sweep_exists");  // empty, and still refused
    SweepSpec spec{"deck.toml", {{"source.energy_MeV", {"5"}}}, dir, false};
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
    // The fresh directory is the working directory and holds no `missing.toml`, so every one of
    // the three points (5, 10 and 15) fails to load. The sweep still visits all three.
    const auto r =
        run_tarvosk({"sweep", "missing.toml", "--param", "source.energy_MeV=5:15:5", "-o", "out/sw"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("Error: 3 sweep run(s) failed — see sweep_manifest.json for details\n"))
        << r.err;
    EXPECT_NE(r.err.find("── sweep 1/3: energy_MeV_5 ──"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  → FAILED (exit Some(1)) — continuing sweep"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Sweep complete: 0/3 succeeded, 3 failed"), std::string::npos) << r.err;

    // The manifest is still written after failures: every run is marked "failed" in point order,
    // and `completed_at` is set.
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
    // The relative `-o` path is echoed as given in the refusal, and the exit status is 1 as for
    // any error.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("Error: Sweep directory \"out/sw\" already exists."), std::string::npos)
        << again.err;
    // With `--overwrite`, the old directory is replaced and the one-point sweep runs, so its
    // single failure is counted alone.
    const auto over = run_tarvosk(
        {"sweep", "missing.toml", "--param", "source.energy_MeV=5", "-o", "out/sw", "--overwrite"}, dir);
    EXPECT_TRUE(over.err.ends_with("Error: 1 sweep run(s) failed — see sweep_manifest.json for details\n"));
}

// Help goes to stdout with status 0 and lists the override keys in two columns. The zip-length
// error is reported before any directory is made, so no runs/ directory exists afterwards. It also
// shows that the short key `max_steps` has already resolved to "numerics.max_steps".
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
              "(Use --grid for the cartesian product of all values.)\n");
    EXPECT_FALSE(fs::exists(dir / "runs"));
}

// ---------------------------------------------------------------------------
// Grid, replicas and the executors' options.

TEST(SweepArgs, GridReplicasAndExecutorOptions) {
    // `--slurm-args` is split into words with shell-style quoting, so 'two words' stays a single
    // word with its quotes removed. `--seed` sets the base seed for the replicas.
    auto spec = parse({"d.toml", "--grid", "--param", "source.energy_MeV=5,10", "--param", "field.scale_B=0.5,1,2",
                       "--replicas", "3", "--seed", "40", "--executor", "slurm", "--max-parallel", "4",
                       "--slurm-args", "--partition=gpu --comment='two words' -t 5"});
    ASSERT_TRUE(spec) << spec.error().report();
    const SweepSpec& s = **spec;
    EXPECT_EQ(s.combine, Combine::Grid);
    EXPECT_EQ(s.replicas, 3u);
    EXPECT_EQ(s.seed, 40u);
    EXPECT_EQ(s.execution.executor, Executor::Slurm);
    EXPECT_EQ(s.execution.max_parallel, 4u);
    EXPECT_EQ(s.execution.slurm_args,
              (std::vector<std::string>{"--partition=gpu", "--comment=two words", "-t", "5"}));

    // The push engine and --strict go to every point's run, through the manifest.
    auto engine = parse({"d.toml", "--replicas", "2", "--backend", "cpu", "--strict", "--threads", "3"});
    // Engine options are collected into `run_args` in the order given. `--replicas` alone is
    // enough to make a sweep without any `--param`.
    ASSERT_TRUE(engine) << engine.error().report();
    EXPECT_EQ((*engine)->execution.run_args,
              (std::vector<std::string>{"--backend", "cpu", "--strict", "--threads", "3"}));
    SweepManifest m;
    m.deck = "d.toml";
    m.runs = {{"seed_1", "seed_1", {{"source.seed", "1"}}, "pending", std::nullopt}};
    m.run_args = (*engine)->execution.run_args;
    // `run_args` must survive the manifest round trip, because `point_run_argv` builds each
    // point's command from the parsed manifest. The test expects those options as the last five
    // words.
    auto back = parse_manifest(manifest_to_json(m));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->run_args, m.run_args);
    const auto argv = point_run_argv({"/s", "/bin/tarvosk"}, *back, back->runs[0]);
    EXPECT_EQ(std::vector<std::string>(argv.end() - 5, argv.end()),
              (std::vector<std::string>{"--backend", "cpu", "--strict", "--threads", "3"}));

    // TARVOSK_SLURM_ARGS applies unless --slurm-args is given.
    const std::vector<std::string> base = {"d.toml", "--replicas", "2"};
    // The second argument plays the part of TARVOSK_SLURM_ARGS and is used when `--slurm-args` is
    // absent.
    auto from_env = parse_sweep_args(base, "--qos=low");
    ASSERT_TRUE(from_env);
    EXPECT_EQ((*from_env)->execution.slurm_args, (std::vector<std::string>{"--qos=low"}));
    std::vector<std::string> given = base;
    given.insert(given.end(), {"--slurm-args", ""});
    // An explicit empty `--slurm-args` still counts as given, so it replaces the environment value
    // with no words at all.
    auto overridden = parse_sweep_args(given, "--qos=low");
    ASSERT_TRUE(overridden);
    EXPECT_TRUE((*overridden)->execution.slurm_args.empty());
}

// Equal zip values give equal labels, reported with 1-based point numbers. The second grid key
// differs only in case and is caught as the same key given twice. `--replicas` owns `source.seed`,
// and `--seed` needs `--replicas`. The grid of 2000 × 2000 = 4000000 points exceeds the 1000000
// limit. A 300-character value makes a label longer than the 255-byte limit of a directory name.
TEST(SweepArgs, GridAndReplicaErrors) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"a.toml", "--param", "source.energy_MeV=5,5"},
         "Sweep points 1 and 2 have the same label \"energy_MeV_5\" (each point needs its own run directory)"},
        {{"a.toml", "--grid", "--param", "source.energy_MeV=1,2", "--param", "source.energy_mev=3"},
         "--param \"source.energy_MeV\" is given twice"},
        {{"a.toml", "--replicas", "2", "--param", "source.seed=1,2"},
         "--replicas sets source.seed itself; it cannot be combined with --param source.seed"},
        {{"a.toml", "--param", "source.energy_MeV=5", "--seed", "3"},
         "--seed is the base seed of --replicas K; give --replicas too"},
        {{"a.toml", "--replicas", "0"}, "--replicas expects a positive integer, got Some(\"0\")"},
        {{"a.toml", "--replicas"}, "--replicas expects a positive integer, got None"},
        {{"a.toml", "--replicas", "2", "--max-parallel", "-1"},
         "--max-parallel expects a positive integer, got Some(\"-1\")"},
        {{"a.toml", "--replicas", "2", "--executor", "pbs"}, "--executor expects local or slurm, got Some(\"pbs\")"},
        {{"a.toml", "--replicas", "2", "--backend", "gpu"}, "invalid backend \"gpu\": expected auto, vulkan or cpu"},
        {{"a.toml", "--replicas", "2", "--threads", "0"}, "--threads expects a positive integer, got Some(\"0\")"},
        {{"a.toml", "--replicas", "2", "--slurm-args", "--comment='open"}, "Cannot read --slurm-args"},
        {{"a.toml", "--grid", "--param", "max_steps=1:2000:1", "--param", "dt_ps=1:2000:1"},
         "A sweep of more than 1000000 points is refused"},
        {{"a.toml", "--param", "source.energy_MeV=" + std::string(300, '1')},
         "Sweep point label \"energy_MeV_" + std::string(300, '1') +
             "\" is longer than 255 bytes (the limit of a directory name)"},
    };
    // As in the other tables, only the outermost message is compared.
    for (const auto& c : cases) {
        auto r = parse(c.args);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// Grid points vary the last parameter fastest, so the first parameter changes slowest. Two
// energies × three scales give six labels.
TEST(SweepPoints, GridRunsEveryCombinationFirstParameterSlowest) {
    const std::vector<SweepParam> params = {{"source.energy_MeV", {"5", "10"}}, {"field.scale_B", {"0", "1", "2"}}};
    std::vector<std::string> labels;
    for (const auto& p : sweep_points(params, Combine::Grid)) labels.push_back(make_run_label(p));
    EXPECT_EQ(labels, (std::vector<std::string>{"energy_MeV_5_scale_B_0", "energy_MeV_5_scale_B_1",
                                                "energy_MeV_5_scale_B_2", "energy_MeV_10_scale_B_0",
                                                "energy_MeV_10_scale_B_1", "energy_MeV_10_scale_B_2"}));
    // `sweep_points` itself stops at the shorter list, 2 here. `parse_sweep_args` refuses unequal
    // lists before this would matter.
    EXPECT_EQ(sweep_points(params, Combine::Zip).size(), 0u + 2);  // zip of unequal lists never reaches here
    // With no parameters, a grid has one empty point, which replicas then copy.
    EXPECT_EQ(sweep_points({}, Combine::Grid).size(), 1u);          // replicas alone: one point to copy
}

// `split_words` splits on spaces and tabs, groups text inside single or double quotes, and treats
// a backslash as escaping the next character. `$`, `$(...)` and backquotes stay literal, with no
// expansion. '' yields one empty word, and an unterminated quote fails.
TEST(SweepArgs, ShellWordsWithoutExpansion) {
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"  -p  gpu\t-N 1 ", {"-p", "gpu", "-N", "1"}},
        {"--comment=\"a b\" 'c d' e\\ f", {"--comment=a b", "c d", "e f"}},
        {"'$HOME' \"$(id)\" `x`", {"$HOME", "$(id)", "`x`"}},
        {"''", {""}},
        {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
    };
    for (const auto& c : cases) {
        auto w = split_words(c.text);
        ASSERT_TRUE(w) << c.text;
        EXPECT_EQ(*w, c.words) << c.text;
    }
    EXPECT_FALSE(split_words("a 'b"));
    EXPECT_FALSE(split_words("\"a"));
}

// `parse_sweep_command` returns a variant holding one of `StatusRequest`, `ResumeRequest`,
// `TaskRequest` or `HelpRequest`. `--resume` accepts executor options but refuses sweep-defining
// ones such as `--param`.
TEST(SweepArgs, StatusResumeAndTaskForms) {
    const auto cmd = [](std::vector<std::string> args) { return parse_sweep_command(args); };
    auto status = cmd({"status", "runs/s"});
    ASSERT_TRUE(status);
    EXPECT_EQ(std::get<StatusRequest>(*status).sweep_dir, fs::path("runs/s"));
    auto resume = cmd({"--resume", "runs/s", "--executor", "slurm", "--max-parallel", "2"});
    ASSERT_TRUE(resume) << resume.error().report();
    const auto& r = std::get<ResumeRequest>(*resume);
    EXPECT_EQ(r.sweep_dir, fs::path("runs/s"));
    EXPECT_EQ(r.executor, Executor::Slurm);
    EXPECT_EQ(r.execution.max_parallel, 2u);
    auto task = cmd({"task", "runs/s", "slurm/points_1.txt"});
    ASSERT_TRUE(task);
    EXPECT_EQ(std::get<TaskRequest>(*task).point_list, "slurm/points_1.txt");

    EXPECT_EQ(cmd({"status"}).error().message(), "Usage: tarvosk sweep status <sweep_dir>");
    EXPECT_EQ(cmd({"--resume"}).error().message(), "--resume requires the sweep directory");
    EXPECT_EQ(cmd({"--resume", "d", "--param", "x=1"}).error().message(),
              "Unknown option with --resume: \"--param\"");
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(*cmd({"--help"})));
}

TEST(SweepManifest, ExecutorFieldsRoundTrip) {
    SweepManifest m;
    m.deck = "d.toml";
    // The fifth field of a run is its Slurm task as jobid_index.
    m.runs = {{"seed_1", "seed_1", {{"source.seed", "1"}}, "pending", "17_0"}};
    m.started_at = "t";
    m.status = "submitted";
    m.combine = "grid";
    m.replicas = 4;
    m.executor = "slurm";
    m.slurm_jobs = {{"17", "slurm/points_1.txt", 1, "t2"}};
    const std::string text = manifest_to_json(m);
    // In the text, `slurm_job` comes right after `status` inside each run.
    EXPECT_NE(text.find("      \"status\": \"pending\",\n      \"slurm_job\": \"17_0\"\n"), std::string::npos) << text;
    auto back = parse_manifest(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->runs[0].slurm_job, "17_0");
    EXPECT_EQ(back->status, "submitted");
    EXPECT_EQ(back->combine, "grid");
    EXPECT_EQ(back->replicas, 4u);
    ASSERT_EQ(back->slurm_jobs.size(), 1u);
    EXPECT_EQ(back->slurm_jobs[0].job_id, "17");
    EXPECT_EQ(back->slurm_jobs[0].n_points, 1u);
    // Writing the parsed manifest again gives identical text, so the executor fields survive
    // repeated reads and writes unchanged.
    EXPECT_EQ(manifest_to_json(*back), text);
}

// ---------------------------------------------------------------------------
// The Slurm executor against stand-in sbatch and squeue scripts: what is
// submitted, how statuses are refreshed, what a resume resubmits.

namespace {

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    // Saves any previous value before overwriting it, so the destructor can put it back.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Restores the saved value, or removes the variable if it did not exist before.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object. Every use here passes a
    // string literal.
    const char* name_;
    // Stays empty when the variable was unset at construction.
    std::optional<std::string> old_;
};

// Adds a shebang line and makes the file executable by its owner, so the binary can find and run
// it through PATH.
void write_script(const fs::path& path, const std::string& body) {
    tarvosk::testing::write_file_bytes(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Writes a `metadata.json` in a point's run directory with the given status. The later status
// checks show the sweep taking each point's state from that file.
void write_run_metadata(const fs::path& dir, const std::string& status) {
    auto m = run_dir::RunMetadata::new_running(dir.filename().string(), "d.toml", {"tarvosk"});
    m.run.status = status;
    tarvosk::testing::write_file_bytes(dir / "metadata.json", json::to_pretty(m.to_json()));
}

// Splits on '\n'. A trailing newline adds no empty last element, because the loop stops once
// `start` reaches the end; empty text gives an empty vector. For example, "a\nb\n" gives {"a",
// "b"}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// Collects each run's status, in manifest order.
std::vector<std::string> statuses(const fs::path& sweep_dir) {
    const auto m = nlohmann::json::parse(read_file_bytes(sweep_dir / "sweep_manifest.json"));
    std::vector<std::string> out;
    for (const auto& r : m["runs"]) out.push_back(r["status"]);
    return out;
}

}  // namespace

// The sbatch script writes each argument on its own line to sbatch.args and prints 42 as the job
// id. The squeue script prints whatever squeue.out holds. TARVOSK_SLURM_ARGS is set, but the first
// submission passes `--slurm-args`, so the environment value only shows up at the resume.
TEST(SweepSlurm, SubmitsRefreshesAndResumes) {
    const auto dir = fresh_dir("sweep_slurm");
    const fs::path bin = dir / "bin";
    write_script(bin / "sbatch", "for a in \"$@\"; do echo \"$a\"; done > \"" + (dir / "sbatch.args").string() +
                                     "\"\necho 42\n");
    write_script(bin / "squeue", "cat \"" + (dir / "squeue.out").string() + "\"\n");
    const ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    const ScopedEnv no_env_args("TARVOSK_SLURM_ARGS", "--qos=from-env");

    // The range 5:20:5 gives four points, and `--max-parallel 2` becomes the array throttle, hence
    // `--array=0-3%2`.
    const auto submitted = run_tarvosk({"sweep", "d.toml", "--param", "source.energy_MeV=5:20:5", "--executor",
                                        "slurm", "--max-parallel", "2", "--slurm-args", "--qos=x -J 'a b'", "-o",
                                        "sw"},
                                       dir);
    ASSERT_EQ(submitted.status, 0) << submitted.err;
    EXPECT_EQ(submitted.out, "Submitted sweep sw as Slurm job(s) 42\nFollow it with: tarvosk sweep status sw\n");
    const fs::path sw = dir / "sw";
    // The log path uses the canonical sweep directory, while the script and point list arguments
    // stay relative.
    EXPECT_EQ(lines_of(read_file_bytes(dir / "sbatch.args")),
              (std::vector<std::string>{"--parsable", "--array=0-3%2", "--job-name=tarvosk-sweep",
                                        "--output=" + (fs::canonical(sw) / "slurm" / "%A_%a.out").string(), "--qos=x",
                                        "-J", "a b", "sw/slurm/task.sh", "slurm/points_1.txt"}));
    EXPECT_EQ(read_file_bytes(sw / "slurm" / "points_1.txt"), "0\n1\n2\n3\n");
    const std::string script = read_file_bytes(sw / "slurm" / "task.sh");
    // The task script changes to the canonical working directory before running `sweep task`,
    // passing the point list as `$1`.
    EXPECT_NE(script.find("cd '" + fs::canonical(dir).string() + "' || exit 1\n"), std::string::npos) << script;
    EXPECT_NE(script.find(" sweep task 'sw' \"$1\"\n"), std::string::npos) << script;
    auto manifest = nlohmann::json::parse(read_file_bytes(sw / "sweep_manifest.json"));
    EXPECT_EQ(manifest["executor"], "slurm");
    EXPECT_EQ(manifest["status"], "submitted");
    // Each run's `slurm_job` is jobid_index: the fourth point is task 3 of job 42.
    EXPECT_EQ(manifest["runs"][3]["slurm_job"], "42_3");
    EXPECT_EQ(statuses(sw), (std::vector<std::string>{"pending", "pending", "pending", "pending"}));

    // While the array runs: one point done, one running, two queued (a range line).
    write_run_metadata(sw / "energy_MeV_5", "complete");
    write_run_metadata(sw / "energy_MeV_10", "running");
    // The queued tasks appear as one range line, "42_[2-3%2]", which covers indices 2 and 3.
    tarvosk::testing::write_file_bytes(dir / "squeue.out", "42_1|RUNNING\n42_[2-3%2]|PENDING\n");
    const auto running = run_tarvosk({"sweep", "status", "sw"}, dir);
    ASSERT_EQ(running.status, 0) << running.err;
    EXPECT_NE(running.out.find("Executor:        slurm  (job 42)\nDone:            (running)\n"
                               "Runs:            1 complete  0 failed  3 pending\n"),
              std::string::npos)
        << running.out;
    // The statuses follow the run metadata ("complete", "running"), or the queue when no run
    // exists yet ("pending").
    EXPECT_EQ(statuses(sw), (std::vector<std::string>{"complete", "running", "pending", "pending"}));

    // The queue empties: the running point died unfinished, a started task left
    // no run, a queued one never started (cancelled).
    tarvosk::testing::write_file_bytes(dir / "squeue.out", "");
    // Once the queue is empty, each point is judged from what it left. The point whose run never
    // finished becomes "failed". Index 2 left a log in slurm/ but no run, so it is "failed" too.
    // Index 3 left neither and becomes "cancelled".
    tarvosk::testing::write_file_bytes(sw / "slurm" / "42_2.out", "srun: error\n");
    const auto ended = run_tarvosk({"sweep", "status", "sw"}, dir);
    ASSERT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(statuses(sw), (std::vector<std::string>{"complete", "failed", "failed", "cancelled"}));
    manifest = nlohmann::json::parse(read_file_bytes(sw / "sweep_manifest.json"));
    // With nothing left in the queue, the sweep as a whole is marked "failed" and gets
    // `completed_at`.
    EXPECT_EQ(manifest["status"], "failed");
    EXPECT_TRUE(manifest.contains("completed_at"));
    const auto inspected = run_tarvosk({"inspect", "sw"}, dir);
    // `inspect` counts cancelled runs separately from failed ones.
    EXPECT_NE(inspected.out.find("Runs:            1 complete  2 failed  0 pending  1 cancelled\n"),
              std::string::npos)
        << inspected.out;

    // --resume submits the three unfinished points only, as a new array.
    const auto resumed = run_tarvosk({"sweep", "--resume", "sw"}, dir);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    // The second point list holds the original point indices 1, 2 and 3. The new array numbers its
    // tasks 0–2, with no throttle because this resume gave no `--max-parallel`.
    EXPECT_EQ(read_file_bytes(sw / "slurm" / "points_2.txt"), "1\n2\n3\n");
    const auto args = lines_of(read_file_bytes(dir / "sbatch.args"));
    EXPECT_EQ(args[1], "--array=0-2");
    // Index 4 follows `--parsable`, `--array`, `--job-name` and `--output`. The resume took no
    // `--slurm-args`, so the environment value is used.
    EXPECT_EQ(args[4], "--qos=from-env");
    manifest = nlohmann::json::parse(read_file_bytes(sw / "sweep_manifest.json"));
    // Resubmitting clears `completed_at`, and the unfinished points go back to "pending".
    EXPECT_FALSE(manifest.contains("completed_at"));
    EXPECT_EQ(manifest["runs"][0]["slurm_job"], "42_0");  // the complete point keeps its first task
    // The third point is now task 1 of the new array, whose job id is again 42 because the sbatch
    // script always prints 42.
    EXPECT_EQ(manifest["runs"][2]["slurm_job"], "42_1");
    EXPECT_EQ(manifest["slurm_jobs"].size(), 2u);
    EXPECT_EQ(statuses(sw), (std::vector<std::string>{"complete", "pending", "pending", "pending"}));

    // A task picks its point by the array index and becomes that point's run
    // (which records the overrides it was given).
    {
        // Task id 1 selects the second line of points_2.txt, which is point 2, the 15 MeV point.
        // Its exit status is not checked: only the metadata it writes in that point's directory
        // is.
        const ScopedEnv task_id("SLURM_ARRAY_TASK_ID", "1");
        (void)run_tarvosk({"sweep", "task", "sw", "slurm/points_2.txt"}, dir);
    }
    const auto task_run = nlohmann::json::parse(read_file_bytes(sw / "energy_MeV_15" / "metadata.json"));
    EXPECT_EQ(task_run["cli_overrides"][0]["value"], "15");
}

// PATH points at a directory that does not exist, so sbatch cannot be found. The error comes
// before anything is created, which leaves no sw directory behind.
TEST(SweepSlurm, MissingSbatchFailsAtOnce) {
    const auto dir = fresh_dir("sweep_no_sbatch");
    const ScopedEnv path("PATH", (dir / "empty").string());
    const auto r = run_tarvosk({"sweep", "d.toml", "--replicas", "2", "--seed", "1", "--executor", "slurm", "-o", "sw"},
                               dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: --executor slurm needs Slurm's sbatch, which is not on PATH\n"
              "(install the Slurm client commands, or use --executor local)\n");
    EXPECT_FALSE(fs::exists(dir / "sw"));
}
