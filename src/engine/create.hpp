// The push engine a run asks for: the one place that knows which backends this
// build has and chooses among them.
#pragma once

#include <memory>

#include "common/error.hpp"
#include "engine/push_engine.hpp"
#include "setup/engine_choice.hpp"

namespace tarvosk::engine {

// The chosen engine. `auto` takes the Vulkan device when it is a real GPU
// (discrete, integrated or virtual), else the CPU engine, and logs one line
// saying which and why. `vulkan` fails without a Vulkan device, and in a build
// without the GPU library with "this build has no GPU support (built without
// Vulkan): `--backend vulkan` needs the Vulkan engine".
Result<std::unique_ptr<PushEngine>> create_engine(const setup::EngineChoice& choice);

}  // namespace tarvosk::engine
