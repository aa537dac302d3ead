#include "loaders/particles/sampling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "common/format.hpp"
#include "physics/kinematics.hpp"
#include "random/entropy.hpp"
#include "random/siphash.hpp"
#include "random/ziggurat.hpp"

namespace tarvosk::loaders::particles {

float energy_to_u(double energy_mev) { return float(physics::proper_speed_from_energy(energy_mev)); }

Result<EnergyDistribution> choose_energy_distribution(const config::SimSourceConfig& source) {
    if (source.temperature_mev) {
        const double t = *source.temperature_mev;
        return ThermalEnergy{t, source.cutoff_mev.value_or(100.0 * t)};
    }
    if (source.energy_spread_percent > 0.0) {
        const double mean = source.particle_energy_mev;
        const double sigma = mean * source.energy_spread_percent / 100.0;
        if (!std::isfinite(sigma)) {
            return fail(
                "Invalid Gaussian energy distribution: variation parameter is non-finite in (log)normal "
                "distribution");
        }
        // Redrawing until the energy is positive would never end for a mean of 0 (and
        // almost never for a negative one).
        if (!(mean > 0.0)) {
            return fail(
                fmt::format("Invalid Gaussian energy distribution: energy_MeV must be positive when "
                            "energy_spread_percent is "
                            "set (got {})",
                            display(mean)));
        }
        return GaussianEnergy{mean, sigma};
    }
    return MonoEnergy{};
}

float sample_u(random::ChaChaRng& rng, const EnergyDistribution& distribution, float mono_u) {
    if (const auto* g = std::get_if<GaussianEnergy>(&distribution)) {
        double e;
        do {
            e = g->mean_mev + g->sigma_mev * random::standard_normal(rng);
        } while (!(e > 0.0));
        return energy_to_u(e);
    }
    if (const auto* t = std::get_if<ThermalEnergy>(&distribution)) {
        // Exponential spectrum exp(-E/T) truncated at C, by its inverse CDF.
        const double u = rng.next_f64();
        const double c = t->cutoff_mev, temp = t->temperature_mev;
        double e = -temp * std::log(1.0 - u * (1.0 - std::exp(-c / temp)));
        if (e > c || std::isnan(e)) e = c;
        return energy_to_u(e);
    }
    return mono_u;
}

// ---------------------------------------------------------------------------
// The unseeded uniform source.

std::atomic<std::uint64_t> COUNTER{0};

namespace {

struct ThreadKeys {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};
thread_local std::optional<ThreadKeys> t_keys;

}  // namespace

Result<void> prepare_rand_f32() {
    if (t_keys) return {};
    std::array<std::uint8_t, 16> bytes{};
    if (auto ok = random::fill_from_entropy(bytes); !ok) return std::unexpected(std::move(ok.error()));
    ThreadKeys keys;
    for (int b = 0; b < 8; ++b) {
        keys.k0 |= std::uint64_t(bytes[b]) << (8 * b);
        keys.k1 |= std::uint64_t(bytes[8 + b]) << (8 * b);
    }
    t_keys = keys;
    return {};
}

float rand_f32() {
    // Callers prepare the keys first so that an entropy failure is reported; a
    // thread that did not still gets distinct values from the counter.
    if (!t_keys && !prepare_rand_f32()) t_keys = ThreadKeys{};
    const ThreadKeys keys = *t_keys;
    t_keys->k0 += 1;
    const std::uint64_t n = COUNTER.fetch_add(1, std::memory_order_relaxed);
    std::uint8_t bytes[8];
    std::memcpy(bytes, &n, sizeof bytes);  // native order
    const std::uint64_t h = random::siphash13(keys.k0, keys.k1, bytes);
    return float(h) * 0x1.0p-64f;
}

// ---------------------------------------------------------------------------
// Geometry.

namespace {

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3 normalise(const Vec3& v) {
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / len, v[1] / len, v[2] / len};
}

}  // namespace

Frame make_frame(const Vec3& direction) {
    Frame f;
    f.d = normalise(direction);
    const Vec3 a = std::fabs(f.d[2]) < 0.9f ? Vec3{0.0f, 0.0f, 1.0f} : Vec3{1.0f, 0.0f, 0.0f};
    f.e1 = normalise(cross(f.d, a));
    f.e2 = cross(f.d, f.e1);
    return f;
}

Vec3 sample_cone(const Frame& frame, float half_angle) {
    const float phi = kTwoPiF * rand_f32();
    const float cos_t = half_angle > 0.0f ? 1.0f - rand_f32() * (1.0f - std::cos(half_angle)) : 1.0f;
    const float sin_t = std::sqrt(std::max(0.0f, 1.0f - cos_t * cos_t));
    const float c = std::cos(phi), s = std::sin(phi);
    Vec3 out;
    for (int i = 0; i < 3; ++i) out[i] = sin_t * (c * frame.e1[i] + s * frame.e2[i]) + cos_t * frame.d[i];
    return out;
}

Vec3 sample_disk(const Frame& frame, const Vec3& center, float radius) {
    const float psi = kTwoPiF * rand_f32();
    const float rho = std::sqrt(rand_f32()) * radius;
    const float c = std::cos(psi), s = std::sin(psi);
    Vec3 out;
    for (int i = 0; i < 3; ++i) out[i] = center[i] + rho * (c * frame.e1[i] + s * frame.e2[i]);
    return out;
}

// ---------------------------------------------------------------------------
// Morton order.

namespace {

// Bit i of the 10-bit input moves to bit 3i.
std::uint32_t spread_bits(std::uint32_t v) {
    v &= 0x3ff;
    v = (v | (v << 16)) & 0x030000ff;
    v = (v | (v << 8)) & 0x0300f00f;
    v = (v | (v << 4)) & 0x030c30c3;
    v = (v | (v << 2)) & 0x09249249;
    return v;
}

// Truncation with saturation: NaN and negatives give 0.
std::uint32_t saturating_u32(float q) {
    if (!(q > 0.0f)) return 0;
    if (q >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(q);
}

}  // namespace

std::uint32_t morton_code(const Vec3& position, const Vec3& min, const Vec3& extent) {
    std::uint32_t q[3];
    for (int a = 0; a < 3; ++a) q[a] = saturating_u32((position[a] - min[a]) / extent[a] * 1023.0f);
    return spread_bits(q[0]) | (spread_bits(q[1]) << 1) | (spread_bits(q[2]) << 2);
}

void sort_by_morton(std::span<Particle> particles) {
    if (particles.empty()) return;
    // Bounding box; comparisons with NaN are false, so NaN coordinates are skipped.
    Vec3 lo{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
            std::numeric_limits<float>::infinity()};
    Vec3 hi{-lo[0], -lo[1], -lo[2]};
    for (const Particle& p : particles) {
        for (int a = 0; a < 3; ++a) {
            if (p.position[a] < lo[a]) lo[a] = p.position[a];
            if (p.position[a] > hi[a]) hi[a] = p.position[a];
        }
    }
    Vec3 extent;
    for (int a = 0; a < 3; ++a) {
        const float e = hi[a] - lo[a];
        extent[a] = e > 1e-6f ? e : 1e-6f;  // also for NaN
    }

    // The 32-bit code rides in the step_count slot during the sort: no second
    // array, and the records move in sequential passes rather than by a random
    // permutation.
    for (Particle& p : particles) p.step_count = morton_code({p.position.x, p.position.y, p.position.z}, lo, extent);
    std::sort(particles.begin(), particles.end(),
              [](const Particle& a, const Particle& b) { return a.step_count < b.step_count; });
    for (Particle& p : particles) p.step_count = 0;
}

}  // namespace tarvosk::loaders::particles
