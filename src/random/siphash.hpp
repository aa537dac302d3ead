// SipHash-1-3 (Aumasson & Bernstein): SipHash with one compression round per
// message word and three finalisation rounds, keyed by two 64-bit words.
#pragma once

#include <cstdint>
#include <span>

namespace tarvosk::random {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

}  // namespace tarvosk::random
