// Poisson variates for detector counting noise, all in double precision.
#pragma once

#include "random/chacha.hpp"

namespace tarvosk::random {

// ln Γ(x) by the six-term Lanczos series (Numerical Recipes' gammln), x > 0:
// ser = 1.000000000190015 + Σ c_j / (x + j), j = 1..6;
// ln Γ(x) = (x + 0.5) ln(x + 5.5) − (x + 5.5) + ln(2.5066282746310007 · ser / x).
double ln_gamma(double x);

// One Poisson(λ) variate, λ > 0 (callers clamp to at least 1e-9).
// λ < 12: multiply uniforms until the product falls to e^(−λ) or below; the count of
// factors before that is the sample.
// λ ≥ 12: rejection from a Lorentzian envelope: y = tan(π U), e = √(2λ) y + λ until
// e ≥ 0; e = ⌊e⌋; accept when U' ≤ 0.9 (1 + y²) exp(e ln λ − ln Γ(e + 1) − g) with
// g = λ ln λ − ln Γ(λ + 1). Constant expected cost for large λ.
// λ ≥ 1e15: the normal approximation ⌊λ + √λ·N(0, 1) + ½⌋ (at least 0).
// A non-finite λ is returned as it is, without a draw. Every draw is bounded:
// after kPoissonMaxTries rejected tries (the acceptance rate is above one half
// for every λ ≥ 12, so this is never reached by sound arithmetic) the normal
// approximation answers.
double poisson(ChaChaRng& rng, double lambda);

inline constexpr double kPoissonNormalFrom = 1e15;
inline constexpr int kPoissonMaxTries = 1000;

}  // namespace tarvosk::random
