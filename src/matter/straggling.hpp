// The standard normals of energy straggling: counter-based, one ChaCha12 block per
// proton and group of 16 slabs, keyed by the run's seed, so a proton's draws depend
// only on the seed, its index and the slab, never on thread or batch order.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarvosk::matter {

// ChaCha stream number of the straggling draws (the source placement uses 1); the
// group of 16 slabs goes into the stream's high word.
inline constexpr std::uint64_t kStragglingStream = 2;

// The key the run's seed expands to (the same expansion as the source sampling's).
std::array<std::uint32_t, 8> straggling_key(std::uint64_t seed);

// One N(0, 1) value per slab for proton `proton`: Box–Muller on pairs of 24-bit
// uniforms, u₁ ∈ (0, 1), u₂ ∈ [0, 1): n = √(−2 ln u₁) (cos 2πu₂, sin 2πu₂).
void straggling_normals(const std::array<std::uint32_t, 8>& key, std::uint64_t proton, std::span<float> out);

}  // namespace tarvosk::matter
