// The push engine of a batch run: the one place that knows which backends this
// build has and chooses among them.
#pragma once

#include <memory>
#include <string_view>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "engine/push_engine.hpp"

namespace tarvosk::cli {

enum class Backend { Auto, Vulkan, Cpu };

struct EngineChoice {
    Backend backend = Backend::Auto;
    unsigned threads = 0;  // CPU workers; 0 = one per available core
};

// "auto", "vulkan" or "cpu".
Result<Backend> parse_backend(std::string_view text);

// `--backend` over the deck's `numerics.backend`, else auto; `--threads N`
// (N ≥ 1), else one worker per available core.
Result<EngineChoice> engine_choice(const CliArgs& args);

// The chosen engine. `auto` takes the Vulkan device when it is a real GPU
// (discrete, integrated or virtual), else the CPU engine, and logs one line
// saying which and why. `vulkan` fails without a Vulkan device, and in a build
// without the GPU library with "this build has no GPU support (built without
// Vulkan): `--backend vulkan` needs the Vulkan engine".
Result<std::unique_ptr<engine::PushEngine>> create_engine(const EngineChoice& choice);

}  // namespace tarvosk::cli
