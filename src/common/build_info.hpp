// What this executable is: its version and the git commit it was built from
// (recorded when it was built; absent for a build outside a git checkout).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvosk {

struct BuildInfo {
    std::string_view version;                // "0.1.0"
    std::optional<std::string_view> commit;  // full hash of HEAD at build time
    bool modified = false;                   // the checkout had uncommitted changes
};

const BuildInfo& build_info();

// The `--version` text, without a final newline:
//   "tarvosk 0.1.0 (commit 788d9c7e…)"
//   "tarvosk 0.1.0 (commit 788d9c7e…, with uncommitted changes)"
//   "tarvosk 0.1.0 (built outside a git checkout: commit unknown)"
std::string version_line();

}  // namespace tarvosk
