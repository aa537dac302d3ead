// The data directory beside the program: the demo and viewer presets (legacy JSON
// configurations) and the field files they name. It is found from where the
// executable is, not from the working directory, so `tarvosk demo` works from
// anywhere:
//   1. $TARVOSK_DATA_DIR when it is set (and then only there);
//   2. <bindir>/../share/tarvosk/data, the installed layout (`cmake --install`);
//   3. the source tree's data/ seen from the build tree the executable was built in.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvosk {

// The directories searched, in order, for the running executable.
std::vector<std::filesystem::path> data_dir_candidates();

// The first existing `<candidate>/<relative>`. Else the error
// "Cannot find the data file {relative:?}; looked in: {dir:?}, {dir:?} (set
// TARVOSK_DATA_DIR to the directory that holds it)".
Result<std::filesystem::path> locate_data_file(std::string_view relative);

// A preset's configuration path as the preset tables write it ("data/..."):
// located in the data directory (the leading "data/" names that directory).
Result<std::filesystem::path> locate_preset_file(std::string_view preset_path);

}  // namespace tarvosk
