#pragma once

namespace tarvosk::cli {

// The whole program: selects the subcommand, runs it, prints a fatal error's
// chain and returns the exit status.
int run_main(int argc, char** argv);

}  // namespace tarvosk::cli
