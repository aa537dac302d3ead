// How much memory the machine can still give: what a reader checks a large
// allocation against before it reads anything.
#pragma once

#include <cstdint>
#include <optional>

namespace tarvosk {

// The memory the system can still give without swapping (MemAvailable of
// /proc/meminfo), or none when it cannot be told.
std::optional<std::uint64_t> available_memory_bytes();

}  // namespace tarvosk
