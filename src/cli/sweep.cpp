#include "cli/subcommands.hpp"

namespace tarvosk::cli {

Result<int> run_sweep_subcommand(std::span<const std::string>) { return fail(not_available("sweep")); }

}  // namespace tarvosk::cli
