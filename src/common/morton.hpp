// 3-D Morton (Z-order) codes: the bits of three 10-bit coordinates interleaved,
// x taking the lowest bit of each triple, so points close in space mostly get
// close codes (G. M. Morton, IBM technical report, 1966).
#pragma once

#include <cstdint>

namespace tarvosk {

// Bit i of the 10-bit input moves to bit 3i.
constexpr std::uint32_t spread_morton_bits(std::uint32_t v) {
    v &= 0x3ff;
    v = (v | (v << 16)) & 0x030000ff;
    v = (v | (v << 8)) & 0x0300f00f;
    v = (v | (v << 4)) & 0x030c30c3;
    v = (v | (v << 2)) & 0x09249249;
    return v;
}

// The 30-bit code of the cell (x, y, z), each in [0, 1023].
constexpr std::uint32_t morton_code_3d(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return spread_morton_bits(x) | (spread_morton_bits(y) << 1) | (spread_morton_bits(z) << 2);
}

}  // namespace tarvosk
