// The processor the CPU push runs on: its name and the cores this process may use.
#pragma once

#include <string>

namespace tarvosk::engine::cpu {

// The processor's model name ("model name" of /proc/cpuinfo), or "unknown processor".
std::string processor_name();

// Cores this process may run on (its CPU affinity set, which a batch scheduler
// narrows to the allocation); at least 1.
unsigned available_cores();

}  // namespace tarvosk::engine::cpu
