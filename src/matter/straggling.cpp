/*
 * Turns a run seed into per-proton standard normals. straggling_key expands the seed once into a
 * ChaCha key, and straggling_normals fills one value per slab from blocks of that key.
 */
#include "matter/straggling.hpp"

#include <cmath>

#include "random/chacha.hpp"

namespace tarvosk::matter {

namespace {

constexpr float kTwoPiF = 6.2831855f;
constexpr float kInv2Pow24 = 0x1.0p-24f;

}  // namespace

std::array<std::uint32_t, 8> straggling_key(std::uint64_t seed) {
    return random::key_words(random::seed_from_u64(seed));
}

void straggling_normals(const std::array<std::uint32_t, 8>& key, std::uint64_t proton, std::span<float> out) {
    std::uint32_t words[16];
    for (std::size_t first = 0; first < out.size(); first += 16) {
        const std::uint64_t group = first / 16;
        // Each run of 16 outputs gets its own block: the group index goes into the stream's high
        // word, so group 1 covers slabs 16 to 31.
        random::chacha_block(key, proton, kStragglingStream | (group << 32),
                             random::ChaChaRng::kDefaultRounds, words);
        for (std::size_t k = 0; k < 16 && first + k < out.size(); k += 2) {
            // The +0.5 keeps u₁ at least 0.5·2⁻²⁴, so log never sees zero and r stays finite.
            const float u1 = (static_cast<float>(words[k] >> 8) + 0.5f) * kInv2Pow24;
            const float u2 = static_cast<float>(words[k + 1] >> 8) * kInv2Pow24;
            const float r = std::sqrt(-2.0f * std::log(u1));
            out[first + k] = r * std::cos(kTwoPiF * u2);
            if (first + k + 1 < out.size()) out[first + k + 1] = r * std::sin(kTwoPiF * u2);
        }
    }
}

}  // namespace tarvosk::matter
