// The pieces of source sampling: energy distributions, the unseeded uniform
// source, direction frames, cone and disk samples, Morton ordering.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <variant>

#include "common/error.hpp"
#include "loaders/config/sim_config.hpp"
#include "physics/layouts.hpp"
#include "random/chacha.hpp"

namespace tarvosk::loaders::particles {

using physics::Particle;
using Vec3 = std::array<float, 3>;

inline constexpr float kTwoPiF = 6.2831855f;  // 2 pi in single precision

// Proper speed u = gamma v = c sqrt(gamma^2 - 1), gamma = E / 938.272046 + 1 (E in
// MeV), in double precision, returned in single precision.
float energy_to_u(double energy_mev);

struct MonoEnergy {};
struct GaussianEnergy {
    double mean_mev;
    double sigma_mev;
};
struct ThermalEnergy {
    double temperature_mev;
    double cutoff_mev;
};
using EnergyDistribution = std::variant<MonoEnergy, GaussianEnergy, ThermalEnergy>;

// Thermal when a temperature is given (cut-off defaults to 100 T); Gaussian when
// the spread is > 0 (sigma = mean * spread / 100); else mono.
Result<EnergyDistribution> choose_energy_distribution(const config::SimSourceConfig& source);

// One energy draw turned into u. Mono: `mono_u` without a draw. Gaussian: redraw
// mean + sigma N until positive. Thermal: inverse CDF of the exponential spectrum
// truncated at the cut-off.
float sample_u(random::ChaChaRng& rng, const EnergyDistribution& distribution, float mono_u);

// The process-wide counter of the unseeded uniform source.
extern std::atomic<std::uint64_t> COUNTER;

// Draws the calling thread's SipHash key pair from the entropy source if it has
// none yet; an unreadable source is an error.
Result<void> prepare_rand_f32();

// Uniform in [0, 1], independent of any seed: SipHash-1-3 of the next COUNTER value
// under the thread's key pair (whose k0 then advances by one), as f32 times 2^-64.
float rand_f32();

// Orthonormal frame around a direction: d normalised, then e1 = normalise(d x a)
// with a = +z when |d_z| < 0.9, else +x, and e2 = d x e1.
struct Frame {
    Vec3 d, e1, e2;
};
Frame make_frame(const Vec3& direction);

// A direction uniform over the spherical cap of half-angle `half_angle` around d.
Vec3 sample_cone(const Frame& frame, float half_angle);
// A position uniform over the disk of radius `radius` around `center` in the e1, e2 plane.
Vec3 sample_disk(const Frame& frame, const Vec3& center, float radius);

// 30-bit 3-D Morton code of a position quantised to 10 bits per axis in the box
// [min, min + extent]; x takes the lowest bit of each triple.
std::uint32_t morton_code(const Vec3& position, const Vec3& min, const Vec3& extent);

// Reorders freshly generated particles by the Morton code of their start
// positions: an unstable sort in place, the code kept in `step_count` meanwhile
// (which is 0 again afterwards, as for every particle before its first push).
void sort_by_morton(std::span<Particle> particles);

}  // namespace tarvosk::loaders::particles
