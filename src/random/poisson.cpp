#include "random/poisson.hpp"

#include <cmath>
#include <numbers>
#include <algorithm>

#include "random/ziggurat.hpp"

namespace tarvosk::random {

double ln_gamma(double x) {
    const double ser = 1.000000000190015 + 76.18009172947146 / (x + 1.0) - 86.50532032941678 / (x + 2.0) +
                       24.01409824083091 / (x + 3.0) - 1.231739572450155 / (x + 4.0) +
                       0.001208650973866179 / (x + 5.0) - 5.395239384953e-06 / (x + 6.0);
    return (x + 0.5) * std::log(x + 5.5) - (x + 5.5) + std::log(2.5066282746310007 * ser / x);
}

namespace {

// ⌊λ + √λ·N(0, 1) + ½⌋, at least 0: one normal draw.
double normal_approximation(ChaChaRng& rng, double lambda) {
    return std::max(0.0, std::floor(lambda + std::sqrt(lambda) * standard_normal(rng) + 0.5));
}

}  // namespace

double poisson(ChaChaRng& rng, double lambda) {
    if (!std::isfinite(lambda)) return lambda;  // no count to draw: +inf stays, NaN stays
    if (lambda >= kPoissonNormalFrom) {
        // Relative width 1/√λ ≤ 3e-8, below what the f32 counts can hold, and the
        // rejection below would lose e = ⌊e⌋ to rounding past 2^53.
        return normal_approximation(rng, lambda);
    }
    if (lambda < 12.0) {
        const double g = std::exp(-lambda);
        double k = -1.0;
        double t = 1.0;
        do {
            k += 1.0;
            t *= rng.next_f64();
        } while (t > g);
        return k;
    }
    const double sq = std::sqrt(2.0 * lambda);
    const double a = std::log(lambda);
    const double g = lambda * a - ln_gamma(lambda + 1.0);
    for (int tries = 0; tries < kPoissonMaxTries; ++tries) {
        const double y = std::tan(std::numbers::pi * rng.next_f64());
        double e = sq * y + lambda;
        if (e < 0.0) continue;
        e = std::floor(e);
        const double u = rng.next_f64();
        const double t = 0.9 * (1.0 + y * y) * std::exp(e * a - ln_gamma(e + 1.0) - g);
        if (t >= u) return e;
    }
    return normal_approximation(rng, lambda);
}

}  // namespace tarvosk::random
