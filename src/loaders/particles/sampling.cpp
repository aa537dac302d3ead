/*
 * Maps a source's energy settings to one of three distributions and draws each proton's proper
 * speed from a ChaCha stream. Positions and directions come from PlacementDraws instead, one
 * ChaCha block per proton index. A run's seed is the configured one, or one assembled from eight
 * entropy bytes. make_frame builds the basis that sample_cone and sample_disk work in, and each of
 * those takes placement draws in a fixed order, so that order decides where each proton of a given
 * seed starts.
 */
#include "loaders/particles/sampling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "common/format.hpp"
#include "common/morton.hpp"
#include "physics/kinematics.hpp"
#include "random/entropy.hpp"
#include "random/ziggurat.hpp"

namespace tarvosk::loaders::particles {

float energy_to_u(double energy_mev) { return float(physics::proper_speed_from_energy(energy_mev)); }

Result<EnergyDistribution> choose_energy_distribution(const config::SimSourceConfig& source) {
    if (source.temperature_mev) {
        const double t = *source.temperature_mev;
        // A temperature wins over any energy spread, and without a cut-off the spectrum ends at
        // 100 T: T = 2 MeV stops at 200 MeV.
        return ThermalEnergy{t, source.cutoff_mev.value_or(100.0 * t)};
    }
    if (source.energy_spread_percent > 0.0) {
        const double mean = source.particle_energy_mev;
        // Example: 10 MeV with a 5 % spread gives sigma = 0.5 MeV.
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
            // Each rejected draw uses more of stream 0, so every later proton's energy comes from
            // different words; placements, drawn from their own stream, do not move.
            e = g->mean_mev + g->sigma_mev * random::standard_normal(rng);
        } while (!(e > 0.0));
        return energy_to_u(e);
    }
    if (const auto* t = std::get_if<ThermalEnergy>(&distribution)) {
        // Exponential spectrum exp(-E/T) truncated at C, by its inverse CDF.
        const double u = rng.next_f64();
        const double c = t->cutoff_mev, temp = t->temperature_mev;
        // Inverts F(E) = (1 − exp(−E/T)) / (1 − exp(−C/T)): a draw of 0 gives E = 0 and draws near
        // 1 approach C. With T = 1 MeV and C = 100 MeV, a draw of 0.5 gives E ≈ 0.69 MeV.
        double e = -temp * std::log(1.0 - u * (1.0 - std::exp(-c / temp)));
        // Any result above the cut-off, or NaN, becomes exactly C.
        if (e > c || std::isnan(e)) e = c;
        return energy_to_u(e);
    }
    return mono_u;
}

// ---------------------------------------------------------------------------
// The seeded placement draws.

PlacementDraws::PlacementDraws(const std::array<std::uint32_t, 8>& key, std::uint64_t index) {
    // All sixteen words are filled here, and later draws only read them.
    random::chacha_block(key, index, kPlacementStream, random::ChaChaRng::kDefaultRounds, words_);
}

float PlacementDraws::next() {
    // After sixteen draws the index stays at 15, and the last word repeats.
    const std::uint32_t w = words_[next_ < 16 ? next_++ : 15];
    // Keeping 24 bits makes every value exact in a float, from 0 up to 1 − 2^-24, so the result
    // never rounds to 1.0.
    return static_cast<float>(w >> 8) * 0x1.0p-24f;
}

std::array<std::uint32_t, 8> placement_key(std::uint64_t seed) {
    return random::key_words(random::seed_from_u64(seed));
}

Result<std::uint64_t> draw_seed() {
    std::array<std::uint8_t, 8> bytes{};
    if (auto ok = random::fill_from_entropy(bytes); !ok) return std::unexpected(std::move(ok.error()));
    std::uint64_t seed = 0;
    // Byte 0 becomes the lowest byte of the seed, a little-endian reading.
    for (int b = 0; b < 8; ++b) seed |= std::uint64_t(bytes[b]) << (8 * b);
    return seed;
}

Result<void> resolve_seed(config::SimSourceConfig& source) {
    // A seed that is already fixed is kept, so calling this again leaves the run's seed unchanged.
    if (source.seed_used) return {};
    if (source.seed) {
        source.seed_used = source.seed;
        return {};
    }
    auto seed = draw_seed();
    if (!seed) return std::unexpected(std::move(seed.error()).context("Cannot choose a seed for the run"));
    source.seed_used = *seed;
    return {};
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
    // A helper axis nearly parallel to d would make d × a tiny, so +x replaces +z once d is within
    // about 26° of the z axis. Example: d = (0, 0, 1) gives a = +x, e1 = (0, 1, 0), e2 = (−1, 0,
    // 0).
    const Vec3 a = std::fabs(f.d[2]) < 0.9f ? Vec3{0.0f, 0.0f, 1.0f} : Vec3{1.0f, 0.0f, 0.0f};
    f.e1 = normalise(cross(f.d, a));
    // d and e1 are orthonormal, so their cross product already has unit length.
    f.e2 = cross(f.d, f.e1);
    return f;
}

Vec3 sample_cone(const Frame& frame, float half_angle, PlacementDraws& draws) {
    const float phi = kTwoPiF * draws.next();
    // Drawing cos theta uniformly on [cos(half_angle), 1] spreads directions evenly over the cap's
    // area. A zero half-angle skips this draw and returns d after the phi draw alone.
    const float cos_t = half_angle > 0.0f ? 1.0f - draws.next() * (1.0f - std::cos(half_angle)) : 1.0f;
    const float sin_t = std::sqrt(std::max(0.0f, 1.0f - cos_t * cos_t));
    const float c = std::cos(phi), s = std::sin(phi);
    Vec3 out;
    for (int i = 0; i < 3; ++i) out[i] = sin_t * (c * frame.e1[i] + s * frame.e2[i]) + cos_t * frame.d[i];
    return out;
}

Vec3 sample_disk(const Frame& frame, const Vec3& center, float radius, PlacementDraws& draws) {
    const float psi = kTwoPiF * draws.next();
    // The square root keeps the density uniform per unit area: a draw of 0.25 puts the point at
    // half the radius.
    const float rho = std::sqrt(draws.next()) * radius;
    const float c = std::cos(psi), s = std::sin(psi);
    Vec3 out;
    for (int i = 0; i < 3; ++i) out[i] = center[i] + rho * (c * frame.e1[i] + s * frame.e2[i]);
    return out;
}

// ---------------------------------------------------------------------------
// Morton order.

}  // namespace tarvosk::loaders::particles
