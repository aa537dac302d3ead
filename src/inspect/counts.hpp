// The 32-bit little-endian words of a count file (raw_counts.bin holds them as
// unsigned integers, processed_counts.bin as IEEE 754 single-precision floats).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvosk::inspect {

// A count file holds at most 2^28 words (a 16384 x 16384 grid).
inline constexpr std::uint64_t kMaxCountFileBytes = std::uint64_t{1} << 30;

// One word per four bytes; a trailing partial word is ignored.
inline std::vector<std::uint32_t> le_words(std::string_view bytes) {
    std::vector<std::uint32_t> words(bytes.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + i * 4);
        words[i] = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                   std::uint32_t{b[3]} << 24;
    }
    return words;
}

}  // namespace tarvosk::inspect
