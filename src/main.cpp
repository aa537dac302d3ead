// argv in, exit status out.
#include "cli/entry.hpp"

int main(int argc, char** argv) { return tarvosk::cli::run_main(argc, argv); }
