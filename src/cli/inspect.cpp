#include "cli/subcommands.hpp"

namespace tarvosk::cli {

Result<int> run_inspect_subcommand(std::span<const std::string>) { return fail(not_available("inspect")); }

}  // namespace tarvosk::cli
