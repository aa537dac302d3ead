// Argument grammars of the front end, the demo preset table and argument decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/batch.hpp"
#include "cli/help.hpp"
#include "cli/presets.hpp"
#include "common/build_info.hpp"
#include "support/log_capture.hpp"

using namespace tarvosk;
using namespace tarvosk::cli;
using overrides::ConfigOverride;
using Argv = std::vector<std::string>;

namespace {

// Builds an expected CliArgs with only the configuration path, run directory and batch flag set.
// Every other field keeps its default, so a case that needs more (overrides, resume, hits, strict)
// sets those fields on the returned value.
CliArgs args_of(std::optional<std::string> config, std::string output = "output", bool batch = false) {
    CliArgs a;
    a.config_path = std::move(config);
    a.output_dir = std::move(output);
    a.batch = batch;
    return a;
}

// Overloads used by expect_cases through same(). CliArgs uses its own equality. The other argument
// kinds are compared on the fields listed here.
bool same(const CliArgs& a, const CliArgs& b) { return a == b; }
bool same(const InitArgs& a, const InitArgs& b) {
    return a.preset == b.preset && a.output == b.output && a.force == b.force;
}
bool same(const ExplainArgs& a, const ExplainArgs& b) {
    return a.deck == b.deck && a.output == b.output && a.overrides == b.overrides && a.strict == b.strict;
}
bool same(const ValidateArgs& a, const ValidateArgs& b) {
    return a.deck == b.deck && a.overrides == b.overrides && a.strict == b.strict;
}

// The exit the default grammar gives for -h or --help: status 0, the full help text on standard
// output, and nothing on standard error.
DirectExit help_exit() { return DirectExit{0, std::string(help_text()), ""}; }

// The tail every unknown --set key error carries after the quoted key: a newline, a header, then
// the supported key list.
const std::string kUnknownKeyList = "\nSupported keys:\n" + std::string(overrides::supported_keys_text());

// Runs each argument vector through parse and checks the result against the expected Parsed<T>. An
// exit must match in status, stdout and stderr. A parsed value must match through same(). An
// ASSERT failure returns from this function, so the cases after the first mismatch are not run.
template <typename T>
void expect_cases(const std::vector<std::pair<Argv, Parsed<T>>>& cases, Parsed<T> (*parse)(Args)) {
    for (const auto& [args, expected] : cases) {
        std::string shown;
        // Each argument is bracketed so an empty argument shows as [] in the failure trace.
        for (const auto& a : args) shown += "[" + a + "] ";
        SCOPED_TRACE(shown);
        const Parsed<T> got = parse(args);
        if (const auto* exit = std::get_if<DirectExit>(&got)) {
            // An unexpected exit shows its standard error, which usually names the rejected
            // argument.
            ASSERT_TRUE(std::holds_alternative<DirectExit>(expected)) << "unexpected exit: " << exit->err;
            const auto& want = std::get<DirectExit>(expected);
            EXPECT_EQ(exit->status, want.status);
            EXPECT_EQ(exit->out, want.out);
            EXPECT_EQ(exit->err, want.err);
        } else {
            // The parser gave a value where the case expects an exit: a usage error was missed.
            ASSERT_TRUE(std::holds_alternative<T>(expected));
            EXPECT_TRUE(same(std::get<T>(got), std::get<T>(expected)));
        }
    }
}

}  // namespace

// Grammar of the bare command. Only the first positional counts, and a trailing value option with
// no value is ignored. -h and -V answer wherever they appear, even after an unknown option.
TEST(CliArgs, DefaultGrammar) {
    // Expected for the case where both -o out and --output o2 appear. The later one wins, and the
    // positional after the flags is still the configuration.
    auto batch_out = args_of("x.json", "o2", true);
    expect_cases<CliArgs>(
        {
            {{}, args_of(std::nullopt)},
            {{"-h"}, help_exit()},
            {{"--help"}, help_exit()},
            // Help after a path, and arguments before it, make no difference.
            {{"deck.toml", "-b", "-h"}, help_exit()},
            // A value option takes the next argument whatever it is.
            {{"-o", "--help"}, args_of(std::nullopt, "--help")},
            // A positional is the configuration (the front end takes `help` as a command first).
            {{"help"}, args_of("help")},
            {{"a.toml", "b.toml"}, args_of("a.toml")},
            {{"-b", "-o", "out", "x.json", "--output", "o2"}, batch_out},
            {{"x.toml", "-o"}, args_of("x.toml")},
            {{""}, args_of("")},
            // Dash arguments that are not ours, joined forms and combined flags are
            // errors naming each of them and the valid options.
            {{"-", "--batch=1", "-bo", "--outptu", "deck"},
             DirectExit{
                 1, "",
                 "Error: unknown option \"-\" for `tarvosk`\n"
                 "unknown option \"--batch=1\" for `tarvosk`: did you mean `--batch`?\n"
                 "unknown option \"-bo\" for `tarvosk`\n"
                 "unknown option \"--outptu\" for `tarvosk`: did you mean `--output`?\n"
                 "Valid options: -b, --batch, -o, --output, --backend, --threads, --strict, -V, --version, "
                 "-h, --help\n"}},
            // Help answers even after an unknown option.
            {{"--bogus", "-h"}, help_exit()},
            {{"--version"}, DirectExit{0, version_line() + "\n", ""}},
            {{"deck.toml", "-V", "-h"}, DirectExit{0, version_line() + "\n", ""}},
            // A batch run of nothing is refused before anything is written.
            {{"--batch", "-o", "d"},
             DirectExit{
                 1, "",
                 "Error: Usage: tarvosk <config> --batch [-o dir]: a batch run needs a configuration\n"}},
        },
        parse_default_args);
}

// Grammar of run. Batch is always on and the run directory defaults to "output". A trailing --set
// is the only dangling value option that is an error.
TEST(CliArgs, RunGrammar) {
    // Expected for the long case. The later --output runs/a/ replaces -o x. The short key dt_ps
    // resolves to numerics.dt_ps. The spaces around = in "source.energy_MeV = 20" are dropped from
    // the value.
    CliArgs full = args_of("deck.toml", "runs/a/", true);
    full.overrides = {ConfigOverride{"numerics.dt_ps", "0.5"}, ConfigOverride{"source.energy_MeV", "20"}};
    full.resume = true;
    full.overwrite = true;
    // Both the lone trailing --set and one that follows a complete --set give this same error.
    const DirectExit missing_value{1, "", "Error: --set requires a key=value argument\n"};
    // Returned when no deck is given, even when -o and --overwrite are present.
    const DirectExit kRunUsage{
        1, "",
        "Error: Usage: tarvosk run <deck.toml> [-o dir] [--set key=value ...] [--resume] [--overwrite]\n"};
    CliArgs with_hits = args_of("deck.toml", "output", true);
    with_hits.hits = true;
    expect_cases<CliArgs>(
        {
            {{"deck.toml"}, args_of("deck.toml", "output", true)},
            {{"--hits", "deck.toml"}, with_hits},
            // Trailing -o: ignored, the run directory stays "output".
            {{"deck.toml", "-o"}, args_of("deck.toml", "output", true)},
            // Trailing --set: an error, unlike every other value option.
            {{"deck.toml", "--set"}, missing_value},
            {{"deck.toml", "--set", "dt_ps=1", "--set"}, missing_value},
            {{"a.toml", "b.toml"}, args_of("a.toml", "output", true)},
            // run answers -h with its own help.
            {{"-h", "deck.toml"}, DirectExit{0, command_help(command_spec("run")), ""}},
            {{"deck.toml", "--hitz", "--overwite"},
             DirectExit{
                 1, "",
                 "Error: unknown option \"--hitz\" for `tarvosk run`: did you mean `--hits`?\n"
                 "unknown option \"--overwite\" for `tarvosk run`: did you mean `--overwrite`?\n"
                 "Valid options: -o, --output, --set, --resume, --overwrite, --hits, --backend, --threads, "
                 "--strict, -h, --help\n"}},
            {{"deck.toml", "--set", "dt_ps=0.5", "-o", "x", "--set", "source.energy_MeV = 20", "--resume",
              "--overwrite", "--output", "runs/a/"},
             full},
            {{"deck.toml", "--set", "bogus=1"},
             DirectExit{1, "", "Error: Unknown --set key: \"bogus\"" + kUnknownKeyList + "\n"}},
            // The value after --set is taken even when it looks like an option.
            {{"deck.toml", "--set", "--resume"},
             DirectExit{1, "",
                        "Error: --set requires key=value format (e.g. source.energy_MeV=14.7), got: "
                        "\"--resume\"\n"}},
            // Without a deck: a usage error before the run directory is touched.
            {{}, kRunUsage},
            {{"-o", "out", "--overwrite"}, kRunUsage},
        },
        parse_run_args);
}

// The window grammar rejects the batch options, and the demo grammar maps preset names to bundled
// configurations. In both, -o takes the next argument even when it begins with a dash: "-x"
// becomes the run directory.
TEST(CliArgs, GuiAndDemoGrammars) {
    CliArgs strict = args_of("deck");
    strict.strict = true;
    expect_cases<CliArgs>(
        {
            {{"-o", "-x", "deck"}, args_of("deck", "-x")},
            {{"deck", "--strict"}, strict},
            {{}, args_of(std::nullopt)},
            // The batch and --set options are run's, not the window's.
            {{"-b", "deck"},
             DirectExit{1, "",
                        "Error: unknown option \"-b\" for `tarvosk gui`\n"
                        "Valid options: -o, --output, --strict, -h, --help\n"}},
            {{"deck", "--help"}, DirectExit{0, command_help(command_spec("gui")), ""}},
        },
        parse_gui_args);

    // Collects log lines from here on. It shows that headless demo errors go only into the
    // DirectExit, while the window path logs a warning instead.
    tarvosk::testing::LogCapture capture;
    // The order used in error messages. The z-pinch alias is accepted but not listed.
    const std::string presets = "zpinch, sausage-weak, sausage-strong, kink-weak, kink-strong, mixed";
    // With --batch anywhere, the first positional names the preset. In the second case z-pinch is
    // the alias for zpinch.json and "mixed" is ignored.
    expect_cases<CliArgs>(
        {
            {{"zpinch"}, args_of("data/instabilities/zpinch.json")},
            {{"-o", "d", "z-pinch", "--batch", "mixed"},
             args_of("data/instabilities/zpinch.json", "d", true)},
            // Headless, an unknown or missing preset ends the command: nothing to run.
            {{"nonexistent", "--batch", "-o", "d"},
             DirectExit{1, "", "Error: Unknown preset: \"nonexistent\". Use: " + presets + "\n"}},
            {{"-b"},
             DirectExit{1, "",
                        "Error: Usage: tarvosk demo <preset> --batch [-o dir]\nPresets: " + presets + "\n"}},
        },
        parse_demo_args);
    // No headless case logged anything.
    EXPECT_TRUE(capture.lines().empty());

    // For the window an unknown preset is a warning; the window opens empty.
    expect_cases<CliArgs>({{{"ZPINCH"}, args_of(std::nullopt)}}, parse_demo_args);
    // The capture was empty before the ZPINCH case, so this single line is its warning. Preset
    // names are case-sensitive, so ZPINCH is unknown and no configuration is set.
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].target, "tarvosk");
    EXPECT_EQ(lines[0].message, "Unknown demo preset: ZPINCH. Use: zpinch, kink-strong, etc.");
}

// Every accepted name maps to a file under data/instabilities, and z-pinch is an alias for the
// same file as zpinch.
TEST(CliArgs, DemoPresetTable) {
    const std::pair<const char*, const char*> table[] = {
        {"zpinch", "data/instabilities/zpinch.json"},
        {"z-pinch", "data/instabilities/zpinch.json"},
        {"sausage-weak", "data/instabilities/sausage_weak.json"},
        {"sausage-strong", "data/instabilities/sausage_strong.json"},
        {"kink-weak", "data/instabilities/kink_weak.json"},
        {"kink-strong", "data/instabilities/kink_strong.json"},
        {"mixed", "data/instabilities/mixed.json"},
    };
    for (const auto& [name, path] : table)
        EXPECT_EQ(demo_preset_path(name), std::optional<std::string>(path));
    // Rejected forms: empty, a bare prefix, the underscore spelling of a file name, a capitalised
    // name, and blank, which is a preset of init but not of demo.
    for (const char* name : {"", "kink", "kink_strong", "Mixed", "blank"})
        EXPECT_EQ(demo_preset_path(name), std::nullopt);
}

// init, explain and validate parse into their own argument types. They differ in which options
// exist and in how a trailing --set is treated.
TEST(CliArgs, UtilityGrammars) {
    // init prints this help even after a preset and other options, and it ignores them.
    const DirectExit init_help{0,
                               "tarvosk init [preset] [-o output.toml] [--force]\n"
                               "  Presets: blank (default), zpinch, kink-strong\n"
                               "  -o writes the deck and the field file it names beside it;\n"
                               "  --force replaces files that are already there\n",
                               ""};
    // An empty argument is kept as the preset rather than replaced by blank, and a trailing -o
    // leaves no output path.
    expect_cases<InitArgs>(
        {
            {{}, InitArgs{"blank", std::nullopt}},
            {{"zpinch", "-o", "f.toml"}, InitArgs{"zpinch", "f.toml"}},
            {{"--force", "zpinch", "-o", "f.toml"}, InitArgs{"zpinch", "f.toml", true}},
            {{"-o"}, InitArgs{"blank", std::nullopt}},
            {{""}, InitArgs{"", std::nullopt}},
            {{"kink-strong", "--help"}, init_help},
            {{"-h"}, init_help},
            {{"-x"},
             DirectExit{
                 1, "",
                 "Error: unknown option \"-x\" for `tarvosk init`\nValid options: -o, --output, --force, -h, "
                 "--help\n"}},
        },
        parse_init_args);

    // explain needs a deck even when -o is given.
    const DirectExit explain_usage{
        1, "", "Error: Usage: tarvosk explain <deck.toml> [-o run_dir] [--set key=value ...]\n"};
    // Unlike run, explain drops a trailing --set without error. The short key max_steps expands to
    // numerics.max_steps.
    expect_cases<ExplainArgs>(
        {
            // Trailing --set in explain: ignored.
            {{"deck.toml", "--set"}, ExplainArgs{"deck.toml", std::nullopt, {}}},
            {{"deck.toml", "-o", "rd", "--set", "max_steps=5"},
             ExplainArgs{"deck.toml", "rd", {ConfigOverride{"numerics.max_steps", "5"}}}},
            {{}, explain_usage},
            {{"-o", "rd"}, explain_usage},
            {{"deck.toml", "--set", "oops"},
             DirectExit{
                 1, "",
                 "Error: --set requires key=value format (e.g. source.energy_MeV=14.7), got: \"oops\"\n"}},
        },
        parse_explain_args);

    // validate prefixes its usage error with "Error: ", but its --set key errors with "ERR ".
    const DirectExit validate_usage{1, "",
                                    "Error: Usage: tarvosk validate <deck.toml> [--set key=value ...]\n"};
    // The key field.scale_b is stored in its canonical spelling field.scale_B, while
    // Source.energy_MeV is refused, so a capital letter in the first part is not accepted.
    expect_cases<ValidateArgs>(
        {
            {{"deck.toml", "--set", "field.scale_b=2"},
             ValidateArgs{"deck.toml", {ConfigOverride{"field.scale_B", "2"}}}},
            {{"deck.toml", "--set"}, ValidateArgs{"deck.toml", {}}},
            {{"deck.toml", "--strict"}, ValidateArgs{"deck.toml", {}, true}},
            // validate has no -o.
            {{"-o", "x.toml"},
             DirectExit{1, "",
                        "Error: unknown option \"-o\" for `tarvosk validate`\n"
                        "Valid options: --set, --strict, -h, --help\n"}},
            {{"--help"}, DirectExit{0, command_help(command_spec("validate")), ""}},
            {{}, validate_usage},
            {{"deck.toml", "--set", "Source.energy_MeV=1"},
             DirectExit{1, "", "ERR Unknown --set key: \"Source.energy_MeV\"" + kUnknownKeyList + "\n"}},
        },
        parse_validate_args);
}

// collect_args turns argv into strings and refuses any argument that is not valid UTF-8. The
// report names the argument by its argv index and quotes it with each invalid part replaced.
TEST(CliArgs, CollectArgsRejectsInvalidUtf8) {
    struct Case {
        const char* arg;
        // nullptr means the argument is accepted.
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"deck.toml", nullptr},
        {"d\xC3\xA9j\xC3\xA0.toml", nullptr},
        {"\xF0\x9F\x98\x80", nullptr},
        {"caf\xE9.toml", "Argument 1 is not valid UTF-8: \"caf\xEF\xBF\xBD.toml\""},
        {"\xC0\xAF", "Argument 1 is not valid UTF-8: \"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong "/"
        {"\xED\xA0\x80",
         "Argument 1 is not valid UTF-8: \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
        {"\xF4\x90\x80\x80",
         "Argument 1 is not valid UTF-8: \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"a\xE2\x82", "Argument 1 is not valid UTF-8: \"a\xEF\xBF\xBD\xEF\xBF\xBD\""},  // cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        // argv[0] is the program name, so the argument under test is number 1 in the report.
        const char* argv[] = {"tarvosk", c.arg};
        const auto r = collect_args(2, argv);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, (Argv{"tarvosk", c.arg}));
        } else {
            // A refusal carries an error whose report() gives the message text, with no "Error: "
            // prefix.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().report(), c.error);
        }
    }
    // The program's own name is kept, made readable.
    const char* argv[] = {"/opt/t\xFF/tarvosk", "run"};
    // Invalid bytes in the program's own name do not fail the call. They are replaced in the same
    // way, and the other arguments pass through.
    EXPECT_EQ(collect_args(2, argv).value(), (Argv{"/opt/t\xEF\xBF\xBD/tarvosk", "run"}));
}

// run_name takes the last real component of a run directory, ignoring a trailing slash or "." and
// falling back to "run". export_label is the configuration file's stem, or "output" when there is
// none or it is empty.
TEST(BatchNamesTest, RunNameAndExportLabel) {
    const std::pair<const char*, const char*> names[] = {
        {"runs/a", "a"}, {"runs/a/", "a"}, {"runs/a/.", "a"}, {".", "run"},
        {"..", "run"},   {"a/..", "run"},  {"/", "run"},      {"", "run"},
    };
    for (const auto& [dir, name] : names) EXPECT_EQ(cli::run_name(dir), name) << dir;

    EXPECT_EQ(cli::export_label(std::nullopt), "output");
    EXPECT_EQ(cli::export_label(std::string("")), "output");
    EXPECT_EQ(cli::export_label(std::string("data/instabilities/zpinch.json")), "zpinch");
    EXPECT_EQ(cli::export_label(std::string("deck.toml")), "deck");
}
