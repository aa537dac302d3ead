#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/subcommands.hpp"
#include "inspect/inspect.hpp"

namespace tarvosk::cli {

namespace {

constexpr OptionSpec kAnalyzeOptions[] = {{"--raw", "", "", "statistics of raw_counts.bin"},
                                          {"--help", "-h", "", "print this help and exit"}};
const CommandSpec kAnalyzeSpec{"analyze", "tarvosk analyze <run_dir> [--raw]", "", kAnalyzeOptions, {}};

}  // namespace

// analyze <run_dir> [--raw]; later positionals are ignored, an unknown option is an error.
Result<int> run_analyze_subcommand(std::span<const std::string> args) {
    std::optional<std::string> dir;
    bool raw = false;
    std::vector<std::string> unknown;
    for (const auto& a : args) {
        if (a == "-h" || a == "--help") {
            std::fputs(
                "tarvosk analyze <run_dir> [--raw]\n"
                "  Compute count statistics from processed_counts.bin (default) or raw_counts.bin.\n",
                stdout);
            return 0;
        }
        if (a == "--raw") {
            raw = true;
        } else if (!a.starts_with('-')) {
            if (!dir) dir = a;
        } else {
            unknown.push_back(a);
        }
    }
    if (!unknown.empty()) return fail(unknown_option(kAnalyzeSpec, unknown));
    if (!dir) return fail("Usage: tarvosk analyze <run_dir> [--raw]");
    if (auto r = inspect::analyze(*dir, raw); !r) return fail(std::move(r.error()));
    return 0;
}

}  // namespace tarvosk::cli
