// The push engine of a batch run: the one place that knows which backends this
// build has.
#pragma once

#include <memory>

#include "common/error.hpp"
#include "engine/push_engine.hpp"

namespace tarvosk::cli {

// The Vulkan engine on a headless device. A build without the GPU library fails
// with "this build has no GPU support (built without Vulkan): `run` needs a push engine".
Result<std::unique_ptr<engine::PushEngine>> create_engine();

}  // namespace tarvosk::cli
