/*
 * Finds the processor's model name in /proc/cpuinfo and counts the cores this process may use,
 * from its affinity set or else the hardware thread count.
 */
#include "engine/cpu/processor.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace tarvosk::engine::cpu {

std::string processor_name() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("model name")) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto first = line.find_first_not_of(" \t", colon + 1);
        if (first == std::string::npos) continue;
        // Trims trailing spaces, tabs and a carriage return, so "model name\t: X \r" gives "X".
        const auto last = line.find_last_not_of(" \t\r");
        return line.substr(first, last - first + 1);
    }
    return "unknown processor";
}

unsigned available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    // hardware_concurrency may return 0, so max keeps the result at least 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tarvosk::engine::cpu
