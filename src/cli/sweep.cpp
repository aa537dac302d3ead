#include "sweep/sweep.hpp"

#include <cstdio>

#include "cli/subcommands.hpp"
#include "inspect/inspect.hpp"
#include "sweep/status.hpp"

namespace tarvosk::cli {

namespace {

// `sweep status DIR`: the refreshed statuses go back into the manifest (when no
// local sweep process owns it), then the sweep table is printed.
Result<void> sweep_status(const sweep::StatusRequest& request) {
    auto refreshed = sweep::refresh_sweep(request.sweep_dir);
    if (!refreshed) return fail(std::move(refreshed.error()));
    if (auto r = sweep::store_refreshed(request.sweep_dir, *refreshed); !r) return r;
    const std::string text = inspect::sweep_summary(request.sweep_dir, *refreshed);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace

Result<int> run_sweep_subcommand(std::span<const std::string> args) {
    auto command = sweep::parse_sweep_command(args);
    if (!command) return fail(std::move(command.error()));
    if (const auto* status = std::get_if<sweep::StatusRequest>(&*command)) {
        if (auto r = sweep_status(*status); !r) return fail(std::move(r.error()));
        return 0;
    }
    if (auto r = sweep::run_sweep_command(*command); !r) return fail(std::move(r.error()));
    return 0;
}

}  // namespace tarvosk::cli
