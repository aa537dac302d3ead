#include "inspect/inspect.hpp"

#include "cli/subcommands.hpp"

namespace tarvosk::cli {

// inspect <run_dir|sweep_dir>: the first argument not beginning with "-".
Result<int> run_inspect_subcommand(std::span<const std::string> args) {
    for (const auto& a : args) {
        if (a.starts_with('-')) continue;
        if (auto r = inspect::inspect(a); !r) return fail(std::move(r.error()));
        return 0;
    }
    return fail("Usage: tarvosk inspect <run_dir|sweep_dir>");
}

}  // namespace tarvosk::cli
