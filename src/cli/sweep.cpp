#include "sweep/sweep.hpp"

#include "cli/subcommands.hpp"

namespace tarvosk::cli {

Result<int> run_sweep_subcommand(std::span<const std::string> args) {
    auto spec = sweep::parse_sweep_args(args);
    if (!spec) return fail(std::move(spec.error()));
    if (!*spec) {
        sweep::print_sweep_help();
        return 0;
    }
    if (auto r = sweep::run_sweep(**spec); !r) return fail(std::move(r.error()));
    return 0;
}

}  // namespace tarvosk::cli
