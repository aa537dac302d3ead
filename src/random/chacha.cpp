/*
 * Generates random numbers from the ChaCha block function. chacha_block lays out the constants,
 * the key, a 64-bit block counter and a 64-bit stream number, runs the rounds and adds the input
 * back. ChaChaRng keeps the key as words and fills a 64-word buffer with four consecutive blocks
 * at a time, advancing the counter once per block, then hands the words out one by one. Keys come
 * either from a u64 expanded by PCG32 or from the system entropy source.
 */
#include "random/chacha.hpp"

#include <bit>
#include <cstring>

#include "random/entropy.hpp"

namespace tarvosk::random {

namespace {

// "expand 32-byte k"
constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b;
    d = std::rotl(d ^ a, 16);
    c += d;
    b = std::rotl(b ^ c, 12);
    a += b;
    d = std::rotl(d ^ a, 8);
    c += d;
    b = std::rotl(b ^ c, 7);
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

}  // namespace

void chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t stream,
                  int rounds, std::uint32_t out[16]) {
    // Words 0–3 are the constants, 4–11 the key, 12–13 the counter and 14–15 the stream, each
    // 64-bit value low half first.
    std::uint32_t input[16] = {kSigma[0],
                               kSigma[1],
                               kSigma[2],
                               kSigma[3],
                               key[0],
                               key[1],
                               key[2],
                               key[3],
                               key[4],
                               key[5],
                               key[6],
                               key[7],
                               std::uint32_t(counter),
                               std::uint32_t(counter >> 32),
                               std::uint32_t(stream),
                               std::uint32_t(stream >> 32)};
    std::uint32_t x[16];
    std::memcpy(x, input, sizeof x);
    // Each double round is a column round then a diagonal round.
    for (int r = 0; r < rounds; r += 2) {
        // The loop body runs the columns first (0,4,8,12 and so on) and then the diagonals. With
        // rounds = 12 it runs six times, and an odd count is rounded up to the next even one.
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    // Adding the input words back keeps the output from being run backwards through the rounds to
    // recover the key.
    for (int i = 0; i < 16; ++i) out[i] = x[i] + input[i];
}

Seed seed_from_u64(std::uint64_t seed) {
    // PCG32 (XSH RR): LCG step, then xorshift-high and a random rotation.
    constexpr std::uint64_t kMul = 6364136223846793005ULL;
    constexpr std::uint64_t kInc = 11634580027462260723ULL;
    Seed key{};
    std::uint64_t state = seed;
    // Each pass yields one 32-bit word stored low byte first at bytes 4w..4w+3, so eight passes
    // fill the 32-byte key.
    for (std::size_t w = 0; w < 8; ++w) {
        state = state * kMul + kInc;
        const auto xorshifted = std::uint32_t(((state >> 18) ^ state) >> 27);
        // The top five bits of the state give a rotation from 0 to 31.
        const auto rot = int(state >> 59);
        const std::uint32_t word = std::rotr(xorshifted, rot);
        for (std::size_t b = 0; b < 4; ++b) key[4 * w + b] = std::uint8_t(word >> (8 * b));
    }
    return key;
}

Result<Seed> seed_from_entropy() {
    Seed key{};
    if (auto ok = fill_from_entropy(key); !ok) return std::unexpected(std::move(ok.error()));
    return key;
}

std::array<std::uint32_t, 8> key_words(const Seed& key) {
    std::array<std::uint32_t, 8> words{};
    for (std::size_t i = 0; i < 8; ++i) words[i] = load_le32(key.data() + 4 * i);
    return words;
}

ChaChaRng::ChaChaRng(const Seed& key, int rounds) : key_(key_words(key)), rounds_(rounds) {}

Result<ChaChaRng> ChaChaRng::from_entropy() {
    auto key = seed_from_entropy();
    if (!key) return std::unexpected(std::move(key.error()));
    return ChaChaRng(*key);
}

// Block b of this refill lands at words 16b..16b+15. After one refill counter_ has advanced by
// four and index_ restarts at 0.
void ChaChaRng::refill() {
    for (std::size_t b = 0; b < kBlocksPerRefill; ++b) {
        chacha_block(key_, counter_, stream_, rounds_, buffer_.data() + 16 * b);
        ++counter_;
    }
    index_ = 0;
}

std::uint32_t ChaChaRng::next_u32() {
    // index_ starts at kBufferWords, so the first draw refills the buffer before anything is read.
    if (index_ >= kBufferWords) refill();
    return buffer_[index_++];
}

std::uint64_t ChaChaRng::next_u64() {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return (hi << 32) | lo;
}

// Keeping the top 53 bits and scaling by 2^-53 gives a multiple of 2^-53 from 0 up to 1 − 2^-53.
double ChaChaRng::next_f64() { return double(next_u64() >> 11) * 0x1.0p-53; }

}  // namespace tarvosk::random
