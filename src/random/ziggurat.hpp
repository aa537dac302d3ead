// Standard normal variates by the Ziggurat method (Marsaglia & Tsang 2000, with
// Doornik's 2005 improvements): 256 layers of equal area under exp(-x^2/2), the
// base layer ending at the tail start r = 3.654152885361009.
#pragma once

#include "random/chacha.hpp"

namespace tarvosk::random {

inline constexpr double kZigguratTailStart = 3.654152885361009;
inline constexpr int kZigguratLayers = 256;

// One N(0, 1) variate. Each attempt takes one 64-bit draw: its low 8 bits pick the
// layer and its high 53 bits the signed abscissa; wedge and tail tests take more.
double standard_normal(ChaChaRng& rng);

}  // namespace tarvosk::random
