/*
 * Walks the bytes once. Each multi-byte sequence is decoded from its lead byte, and the string is
 * rejected on a bad lead byte, a truncated sequence, a non-continuation byte, an overlong form, a
 * surrogate or a value above U+10FFFF.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace tarvosk {

bool is_utf8(std::string_view s) {
    // The smallest code point each length may encode, indexed by the number of continuation bytes;
    // C0 80 decodes to 0, below 0x80, so it is rejected.
    static constexpr std::uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
    std::size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            cp = lead & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so it must lie inside the string.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cont = static_cast<unsigned char>(s[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cont & 0x3F);
        }
        if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace tarvosk
