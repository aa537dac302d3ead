// The pieces of source sampling: energy distributions, the seeded placement
// draws, direction frames, cone and disk samples.
#pragma once

#include <array>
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

// The ChaCha12 stream of the placement draws (the energies use stream 0).
inline constexpr std::uint64_t kPlacementStream = 1;

// The uniform draws that place one proton: ChaCha12 block `index` of stream
// kPlacementStream under the key the seed expands to. The stream is counter-based,
// so a proton's position and direction depend on the seed and its index alone:
// not on the energy draws (which may take a varying number of words each), not on
// the order or the thread in which protons are sampled.
class PlacementDraws {
public:
    PlacementDraws(const std::array<std::uint32_t, 8>& key, std::uint64_t index);
    // Uniform in [0, 1): the next word's top 24 bits times 2^-24. A proton takes at
    // most four draws (psi, rho, phi, cos theta) of the block's sixteen words.
    float next();

private:
    std::uint32_t words_[16];
    std::size_t next_ = 0;
};

// The ChaCha key of a u64 seed as eight words (seed_from_u64, read little-endian).
std::array<std::uint32_t, 8> placement_key(std::uint64_t seed);

// One 64-bit seed from the operating system's entropy source, for a run that gave
// none; an unreadable source is an error.
Result<std::uint64_t> draw_seed();

// Fixes the seed a run uses: `seed` when given, else a fresh one from draw_seed,
// written into `seed_used` (kept when already set).
Result<void> resolve_seed(config::SimSourceConfig& source);

// Orthonormal frame around a direction: d normalised, then e1 = normalise(d x a)
// with a = +z when |d_z| < 0.9, else +x, and e2 = d x e1.
struct Frame {
    Vec3 d, e1, e2;
};
Frame make_frame(const Vec3& direction);

// A direction uniform over the spherical cap of half-angle `half_angle` around d:
// draws phi, then cos theta (only when the half-angle is > 0).
Vec3 sample_cone(const Frame& frame, float half_angle, PlacementDraws& draws);
// A position uniform over the disk of radius `radius` around `center` in the e1,
// e2 plane: draws psi, then rho.
Vec3 sample_disk(const Frame& frame, const Vec3& center, float radius, PlacementDraws& draws);

}  // namespace tarvosk::loaders::particles
