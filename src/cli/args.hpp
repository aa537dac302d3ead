// Argument grammars of every subcommand the front end parses itself. Each is a
// pure function of the arguments after the subcommand name (after the program
// name for the default form). Scanning: left to right; names match exactly; a
// value option takes the next argument whatever it looks like and is ignored
// when it is last; a repeated value option replaces the earlier value; the first
// argument that is neither consumed nor begins with "-" is the positional (an
// empty argument counts), later ones are ignored. -h or --help prints the
// command's help on standard output; any other dash argument the command does
// not know is an error listing the options it does know.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/subcommands.hpp"
#include "common/error.hpp"
#include "overrides/overrides.hpp"

namespace tarvosk::cli {

// The parsed arguments of `run`, `gui`, `demo` and the default form.
struct CliArgs {
    std::optional<std::string> config_path;            // deck or legacy JSON configuration
    std::string output_dir = "output";                 // for `run`, the run directory
    bool batch = false;                                // headless instead of the window
    std::vector<overrides::ConfigOverride> overrides;  // `--set`, in command-line order
    bool overwrite = false;
    bool resume = false;
    bool hits = false;                   // `run --hits`: also write tables/hits.csv
    std::optional<std::string> backend;  // `--backend auto|vulkan|cpu`, checked by the engine factory
    std::optional<std::string> threads;  // `--threads N`, checked by the engine factory
    bool strict = false;                 // `--strict`: every key the deck does not know is an error

    bool operator==(const CliArgs&) const = default;
};

// A grammar's answer when the command ends right away: the texts to write to
// standard output and standard error and the exit status.
struct DirectExit {
    int status = 0;
    std::string out;
    std::string err;

    bool operator==(const DirectExit&) const = default;
};

template <typename T>
using Parsed = std::variant<T, DirectExit>;

// A failed command: "Error: " + the chain on standard error, status 1.
DirectExit error_exit(const Error& error);

// One option of a command: its long name, its short name (or ""), the value it
// takes ("" for a flag) and its line of help.
struct OptionSpec {
    std::string_view name;
    std::string_view short_name;
    std::string_view value;
    std::string_view help;
};

// A command's grammar as its help shows it.
struct CommandSpec {
    std::string_view name;   // "run"; "" for the default form
    std::string_view usage;  // "tarvosk run <deck.toml> [options]"
    std::string_view about;
    std::span<const OptionSpec> options;
    std::string_view help;  // a fixed help text instead of the one made from the above
};

// The grammar of a command the front end parses (run, gui, demo, init, explain,
// validate); the default form's for any other name.
const CommandSpec& command_spec(std::string_view name);
// The command's help: usage, what it does, its options (and the --set keys where
// it takes them). The default form's is the top-level help.
std::string command_help(const CommandSpec& spec);
// "unknown option \"--hitz\" for `tarvosk run`: did you mean `--hits`?", one line
// per argument, then "Valid options: …".
Error unknown_option(const CommandSpec& spec, std::span<const std::string> args);
Error unknown_option(const CommandSpec& spec, std::string_view arg);

using Args = std::span<const std::string>;

// [config] [-b | --batch] [-o | --output DIR] [--backend auto|vulkan|cpu]
// [--threads N] [--strict] [-h | --help] [-V | --version]; a batch run without a
// configuration is a usage error.
Parsed<CliArgs> parse_default_args(Args args);
// deck.toml [-o | --output DIR] [--set KEY=VALUE]... [--resume] [--overwrite] [--hits]
// [--backend NAME] [--threads N] [--strict]; without a deck, a usage error.
Parsed<CliArgs> parse_run_args(Args args);
// [deck.toml] [-o | --output DIR] [--strict]
Parsed<CliArgs> parse_gui_args(Args args);
// [preset] [-b | --batch] [-o | --output DIR] [--backend NAME] [--threads N]. With --batch an unknown or
// missing preset is an error ("Unknown preset: {:?}. Use: ..."); for the window
// an unknown preset is logged as a warning and leaves no configuration.
Parsed<CliArgs> parse_demo_args(Args args);
// [preset] [-o | --output FILE] [-h | --help]
Parsed<InitArgs> parse_init_args(Args args);
// deck.toml [-o | --output RUN_DIR] [--set KEY=VALUE]... [--strict]
Parsed<ExplainArgs> parse_explain_args(Args args);
// deck.toml [--set KEY=VALUE]... [--strict]
Parsed<ValidateArgs> parse_validate_args(Args args);

// The process arguments as text, program name first. An argument that is not
// valid UTF-8 is an error naming its position and showing it with U+FFFD in place
// of each bad byte.
Result<std::vector<std::string>> collect_args(int argc, const char* const* argv);

}  // namespace tarvosk::cli
