#include "random/ziggurat.hpp"

#include <array>
#include <cmath>
#include <numbers>

namespace tarvosk::random {

namespace {

// Layer edges x[i] (x[0] is the virtual width v / f(r) of the base layer, x[1] = r,
// x[256] = 0) and the density f(x) = exp(-x^2/2) at each edge.
struct ZigguratTables {
    std::array<double, kZigguratLayers + 1> x{};
    std::array<double, kZigguratLayers + 1> f{};

    ZigguratTables() {
        const double r = kZigguratTailStart;
        const double fr = std::exp(-0.5 * r * r);
        // Area of each layer: the base rectangle r * f(r) plus the tail beyond r.
        const double v = r * fr + std::sqrt(std::numbers::pi / 2.0) * std::erfc(r / std::numbers::sqrt2);
        x[0] = v / fr;
        x[1] = r;
        for (int i = 1; i < kZigguratLayers - 1; ++i) {
            x[i + 1] = std::sqrt(-2.0 * std::log(v / x[i] + std::exp(-0.5 * x[i] * x[i])));
        }
        x[kZigguratLayers] = 0.0;
        for (int i = 0; i <= kZigguratLayers; ++i) f[i] = std::exp(-0.5 * x[i] * x[i]);
    }
};

const ZigguratTables& tables() {
    static const ZigguratTables t;
    return t;
}

// A uniform in (0, 1], safe for a logarithm.
double open_uniform(ChaChaRng& rng) { return 1.0 - rng.next_f64(); }

// Marsaglia's tail method: x = -ln(U1)/r, y = -ln(U2), accept when 2y >= x^2.
double tail(ChaChaRng& rng, bool negative) {
    const double r = kZigguratTailStart;
    double x, y;
    do {
        x = -std::log(open_uniform(rng)) / r;
        y = -std::log(open_uniform(rng));
    } while (2.0 * y < x * x);
    return negative ? -(r + x) : r + x;
}

}  // namespace

double standard_normal(ChaChaRng& rng) {
    const ZigguratTables& t = tables();
    while (true) {
        const std::uint64_t bits = rng.next_u64();
        const auto i = std::size_t(bits & 0xff);
        const double u = 2.0 * (double(bits >> 11) * 0x1.0p-53) - 1.0;  // [-1, 1)
        const double x = u * t.x[i];
        if (std::fabs(x) < t.x[i + 1]) return x;  // inside the layer's core rectangle
        if (i == 0) return tail(rng, u < 0.0);
        // Wedge between the rectangle and the curve.
        if (t.f[i + 1] + rng.next_f64() * (t.f[i] - t.f[i + 1]) < std::exp(-0.5 * x * x)) return x;
    }
}

}  // namespace tarvosk::random
