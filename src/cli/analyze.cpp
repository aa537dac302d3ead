#include "cli/subcommands.hpp"

namespace tarvosk::cli {

Result<int> run_analyze_subcommand(std::span<const std::string>) { return fail(not_available("analyze")); }

}  // namespace tarvosk::cli
