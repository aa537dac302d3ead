// The operating system's entropy source (getrandom(2)).
#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace tarvosk::random {

// Fills `out` completely; a source that cannot be read is an error carrying the
// system's text ("Failed to read the system entropy source" over the OS error).
Result<void> fill_from_entropy(std::span<std::uint8_t> out);

}  // namespace tarvosk::random
