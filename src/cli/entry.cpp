#include "cli/entry.hpp"

#include <cstdio>

namespace tarvosk::cli {

int run_main(int, char**) {
    std::fputs("tarvosk: front end not built yet\n", stderr);
    return 1;
}

}  // namespace tarvosk::cli
