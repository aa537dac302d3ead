#include "cli/subcommands.hpp"

namespace tarvosk::cli {

Result<int> run_validate(const ValidateArgs&) { return fail(not_available("validate")); }

}  // namespace tarvosk::cli
