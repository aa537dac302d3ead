/*
 * Computes SipHash-1-3. SipState holds the four lanes, and the key is mixed into them with fixed
 * constants. Each full 8-byte little-endian word is compressed with one round, the leftover bytes
 * plus the length form a last word, and three rounds after flipping v2 finalise the hash.
 */
#include "random/siphash.hpp"

#include <bit>

namespace tarvosk::random {

namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();  // c = 1
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const std::size_t n = data.size();
    // full is n rounded down to a multiple of 8; for 13 bytes it is 8, leaving 5 bytes for the
    // last word.
    const std::size_t full = n & ~std::size_t(7);
    for (std::size_t i = 0; i < full; i += 8) {
        std::uint64_t m = 0;
        for (std::size_t b = 0; b < 8; ++b) m |= std::uint64_t(data[i + b]) << (8 * b);
        s.compress(m);
    }
    // Last word: the remaining bytes, little-endian, with the length in the top byte.
    std::uint64_t last = std::uint64_t(n & 0xff) << 56;
    for (std::size_t b = 0; b < n - full; ++b) last |= std::uint64_t(data[full + b]) << (8 * b);
    s.compress(last);
    s.v2 ^= 0xff;
    for (int r = 0; r < 3; ++r) s.round();  // d = 3
    // The four lanes are folded into the one 64-bit result by XOR.
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tarvosk::random
