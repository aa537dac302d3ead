#include "cli/subcommands.hpp"

namespace tarvosk::cli {

Result<int> run_render_subcommand(std::span<const std::string>) { return fail(not_available("render")); }

}  // namespace tarvosk::cli
