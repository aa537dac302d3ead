// The demo presets: names on the `demo` command line and the legacy JSON
// configurations they stand for (relative to the working directory).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvosk::cli {

// The preset names, comma-separated, as the help text lists them (without the
// alias "z-pinch").
std::string demo_preset_names();
// The configuration path of a demo preset, compared exactly; none for an unknown name.
std::optional<std::string> demo_preset_path(std::string_view name);

}  // namespace tarvosk::cli
