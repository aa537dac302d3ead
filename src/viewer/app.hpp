// The interactive viewer behind `gui`, `demo` and the default form without
// `--batch`: a window with the 3-D scene and the control panel, driven by GLFW's
// event loop on the main thread.
#pragma once

#include <string>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"

namespace tarvosk::viewer {

// Runs the viewer until Escape or a close request. Returns 1 when the window,
// Vulkan or the renderer could not be created (the cause is logged), else 0
// after "Tarvosk shut down cleanly".
Result<int> run_interactive_viewer(const cli::CliArgs& args, const std::vector<std::string>& argv);

}  // namespace tarvosk::viewer
