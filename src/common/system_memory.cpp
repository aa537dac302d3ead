/*
 * Scans /proc/meminfo for the MemAvailable line and converts its kibibytes to bytes. The result is
 * absent when the file cannot be opened or has no such line.
 */
#include "common/system_memory.hpp"

#include <cstdio>

namespace tarvosk {

std::optional<std::uint64_t> available_memory_bytes() {
    std::FILE* f = std::fopen("/proc/meminfo", "re");
    if (f == nullptr) return std::nullopt;
    char line[256];
    std::optional<std::uint64_t> out;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            out = std::uint64_t{kib} * 1024;
            break;
        }
    }
    std::fclose(f);
    return out;
}

}  // namespace tarvosk
