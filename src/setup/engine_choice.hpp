// Which push engine a run asks for: `--backend` over the deck's
// `numerics.backend`, else auto; `--threads N` for the CPU engine's workers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvosk::setup {

enum class Backend { Auto, Vulkan, Cpu };

struct EngineChoice {
    Backend backend = Backend::Auto;
    unsigned threads = 0;  // CPU workers; 0 = one per available core

    bool operator==(const EngineChoice&) const = default;
};

// "auto", "vulkan" or "cpu"; else "invalid backend {:?}: expected auto, vulkan or cpu".
Result<Backend> parse_backend(std::string_view text);

// The command line's backend over the deck's, else auto; the thread count a
// whole number from 1 ("invalid thread count {:?}: expected a whole number from 1").
Result<EngineChoice> engine_choice(const std::optional<std::string>& cli_backend,
                                   const std::optional<std::string>& deck_backend,
                                   const std::optional<std::string>& cli_threads);

}  // namespace tarvosk::setup
