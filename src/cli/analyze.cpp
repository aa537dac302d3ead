#include <cstdio>
#include <optional>

#include "cli/subcommands.hpp"
#include "inspect/inspect.hpp"

namespace tarvosk::cli {

// analyze <run_dir> [--raw]; other arguments are ignored.
Result<int> run_analyze_subcommand(std::span<const std::string> args) {
    std::optional<std::string> dir;
    bool raw = false;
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
        } else if (!a.starts_with('-') && !dir) {
            dir = a;
        }
    }
    if (!dir) return fail("Usage: tarvosk analyze <run_dir> [--raw]");
    if (auto r = inspect::analyze(*dir, raw); !r) return fail(std::move(r.error()));
    return 0;
}

}  // namespace tarvosk::cli
