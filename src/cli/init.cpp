#include "cli/subcommands.hpp"

namespace tarvosk::cli {

Result<int> run_init(const InitArgs&) { return fail(not_available("init")); }

}  // namespace tarvosk::cli
