/*
 * Finds the data directory. When the environment variable is set and non-empty, it is the only
 * candidate; otherwise two paths relative to the executable's directory, read from /proc/self/exe,
 * are tried in turn. locate_data_file returns the first candidate that holds a given file, and
 * locate_preset_file strips a leading "data/" before that search.
 */
#include "common/data_dir.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "common/format.hpp"

// Paths from the executable's directory to the data directory, fixed when the
// program is built: the installed layout, and the source tree's data/ seen from
// the build tree.
#ifndef TARVOSK_INSTALLED_DATA_FROM_BIN
#define TARVOSK_INSTALLED_DATA_FROM_BIN "../share/tarvosk/data"
#endif
#ifndef TARVOSK_BUILD_DATA_FROM_BIN
#define TARVOSK_BUILD_DATA_FROM_BIN "../../data"
#endif

namespace tarvosk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDataDirVariable = "TARVOSK_DATA_DIR";
constexpr const char* kSelfExe = "/proc/self/exe";

}  // namespace

std::vector<fs::path> data_dir_candidates() {
    if (const char* dir = std::getenv(kDataDirVariable); dir && *dir) return {fs::path(dir)};
    std::error_code ec;
    const fs::path exe = fs::read_symlink(kSelfExe, ec);
    // Without a readable executable path there are no candidates, and locate_data_file reports
    // that it looked nowhere.
    if (ec || exe.empty()) return {};
    const fs::path bin = exe.parent_path();
    return {(bin / TARVOSK_INSTALLED_DATA_FROM_BIN).lexically_normal(),
            (bin / TARVOSK_BUILD_DATA_FROM_BIN).lexically_normal()};
}

Result<fs::path> locate_data_file(std::string_view relative) {
    const auto candidates = data_dir_candidates();
    std::string looked;
    for (const fs::path& dir : candidates) {
        const fs::path path = dir / relative;
        std::error_code ec;
        // An error from exists counts as absent, and the search moves on to the next candidate.
        if (fs::exists(path, ec)) return path;
        looked += (looked.empty() ? "" : ", ") + debug(dir.string());
    }
    if (looked.empty()) looked = "nowhere (the executable's path is unknown)";
    return fail(
        fmt::format("Cannot find the data file {}; looked in: {} (set {} to the directory that holds it)",
                    debug(relative), looked, kDataDirVariable));
}

Result<fs::path> locate_preset_file(std::string_view preset_path) {
    constexpr std::string_view kPrefix = "data/";
    // "data/a.json" becomes "a.json"; a path without the prefix is used unchanged.
    if (preset_path.starts_with(kPrefix)) preset_path.remove_prefix(kPrefix.size());
    return locate_data_file(preset_path);
}

}  // namespace tarvosk
