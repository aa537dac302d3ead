// Writes small BFLD field files for tests: version 1 (B only), a uniform B on
// an nx x ny x nz grid inside the given box.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvosk::testing {

inline void write_uniform_field(const std::filesystem::path& path, std::array<std::uint32_t, 3> n,
                                std::array<float, 6> bounds, std::array<float, 3> b) {
    std::string out = "BFLD";
    auto put = [&out](auto v) {
        char bytes[sizeof(v)];
        std::memcpy(bytes, &v, sizeof(v));
        out.append(bytes, sizeof(v));
    };
    put(std::uint32_t{1});
    for (std::uint32_t v : n) put(v);
    for (float v : bounds) put(v);
    out.append(20, '\0');
    const std::size_t points = std::size_t{n[0]} * n[1] * n[2];
    for (std::size_t i = 0; i < points; ++i) {
        for (float v : b) put(v);
    }
    std::ofstream(path, std::ios::binary) << out;
}

}  // namespace tarvosk::testing
