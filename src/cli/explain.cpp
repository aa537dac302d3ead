#include "cli/subcommands.hpp"

namespace tarvosk::cli {

Result<int> run_explain(const ExplainArgs&) { return fail(not_available("explain")); }

}  // namespace tarvosk::cli
