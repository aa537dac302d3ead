/*
 * Handles the arguments of `tarvosk inspect`. A first pass answers `-h`/`--help` wherever it
 * appears. A second pass takes the first non-option argument as the directory and rejects any
 * other option. The summary itself comes from `inspect::inspect`.
 */
#include "inspect/inspect.hpp"

#include <cstdio>
#include <optional>

#include "cli/args.hpp"
#include "cli/subcommands.hpp"

namespace tarvosk::cli {

namespace {

// The only option is help. The spec also shapes the text of `command_help` and of
// `unknown_option`.
constexpr OptionSpec kInspectOptions[] = {{"--help", "-h", "", "print this help and exit"}};
const CommandSpec kInspectSpec{
    "inspect",
    "tarvosk inspect <run_dir|sweep_dir>",
    "Prints the summary of a run directory (metadata.json) or of a sweep (sweep_manifest.json).",
    kInspectOptions,
    {}};

}  // namespace

// inspect <run_dir|sweep_dir>: the first argument not beginning with "-".
Result<int> run_inspect_subcommand(std::span<const std::string> args) {
    std::optional<std::string> dir;
    // Help is scanned for before anything else, so `tarvosk inspect --bogus -h` prints help
    // instead of an error.
    for (const auto& a : args) {
        if (a == "-h" || a == "--help") {
            const std::string help = command_help(kInspectSpec);
            std::fwrite(help.data(), 1, help.size(), stdout);
            std::fflush(stdout);
            return 0;
        }
    }
    for (const auto& a : args) {
        if (!a.starts_with('-')) {
            // Only the first positional argument is kept; any later ones are ignored.
            if (!dir) dir = a;
        } else {
            // Every other argument beginning with '-' fails here, including a lone "-".
            return fail(unknown_option(kInspectSpec, a));
        }
    }
    if (!dir) return fail("Usage: tarvosk inspect <run_dir|sweep_dir>");
    if (auto r = inspect::inspect(*dir); !r) return fail(std::move(r.error()));
    return 0;
}

}  // namespace tarvosk::cli
