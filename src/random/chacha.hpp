// The ChaCha stream generator: the ChaCha block function (D. J. Bernstein, 2008)
// with a 64-bit block counter and a 64-bit stream number, read out as a stream of
// 32-bit words four blocks (64 words) at a time.
#pragma once

#include <array>
#include <cstdint>

#include "common/error.hpp"

namespace tarvosk::random {

using Seed = std::array<std::uint8_t, 32>;

// One ChaCha block: the 16 output words for `key` (eight little-endian words),
// block `counter` (state words 12, 13) and `stream` (words 14, 15) after `rounds`
// rounds (12 for our generator, 20 for the cipher).
void chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                  int rounds, std::uint32_t out[16]);

// The 32-byte key a u64 seed expands to: eight words of a PCG32 stream whose
// state starts at the seed, stored little-endian in order.
Seed seed_from_u64(std::uint64_t seed);

// The key's eight little-endian words, as chacha_block takes them: the key of a
// counter-based stream (one block per item, the item's index as the counter).
std::array<std::uint32_t, 8> key_words(const Seed& key);

// Fills a key from the operating system's entropy source.
Result<Seed> seed_from_entropy();

class ChaChaRng {
public:
    static constexpr int kDefaultRounds = 12;
    static constexpr std::size_t kBlocksPerRefill = 4;
    static constexpr std::size_t kBufferWords = 16 * kBlocksPerRefill;

    explicit ChaChaRng(const Seed& key, int rounds = kDefaultRounds);
    static ChaChaRng from_u64(std::uint64_t seed) { return ChaChaRng(seed_from_u64(seed)); }
    static Result<ChaChaRng> from_entropy();

    std::uint32_t next_u32();
    // Two consecutive words, the first as the low half (a draw may straddle a refill).
    std::uint64_t next_u64();
    // Uniform in [0, 1): (next_u64() >> 11) * 2^-53.
    double next_f64();

    // The block counter of the next refill (tests).
    std::uint64_t block_counter() const { return counter_; }

private:
    void refill();

    std::array<std::uint32_t, 8> key_{};
    int rounds_;
    std::uint64_t counter_ = 0;
    std::uint64_t stream_ = 0;
    std::array<std::uint32_t, kBufferWords> buffer_{};
    std::size_t index_ = kBufferWords;
};

}  // namespace tarvosk::random
