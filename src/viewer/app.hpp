// The interactive viewer behind `gui`, `demo` and the default form without
// `--batch`: a window with the 3-D scene and the control panel, driven by GLFW's
// event loop on the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "overrides/overrides.hpp"

namespace tarvosk::viewer {

// What the command line gives the viewer.
struct ViewerOptions {
    std::optional<std::string> deck;                   // loaded at the start, run with Space
    std::string output_dir = "output";                 // where the keys' exports go
    std::vector<overrides::ConfigOverride> overrides;  // applied to every deck
    bool hits = false;                                 // `--hits`
    bool strict = false;                               // `--strict`: every unknown deck key is an error
    std::vector<std::string> argv;                     // the command line, program name first
};

// Runs the viewer until Escape or a close request. Returns 1 when the window,
// Vulkan or the renderer could not be created (the cause is logged), else 0
// after "Tarvosk shut down cleanly".
Result<int> run_interactive_viewer(const ViewerOptions& options);

}  // namespace tarvosk::viewer
