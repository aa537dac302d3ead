#include "loaders/particles/particle_data.hpp"

#include <fmt/format.h>

#include <cmath>
#include <new>
#include <variant>

#include "common/format.hpp"
#include "common/log.hpp"
#include "loaders/particles/sampling.hpp"
#include "random/chacha.hpp"

namespace tarvosk::loaders::particles {

namespace {

constexpr std::string_view kTarget = "tarvosk::loaders::particles";

// Start position and flight direction of one particle.
struct Placement {
    Vec3 position;
    Vec3 direction;
};

// Per-geometry placement from one proton's draws: position (psi, rho) first,
// then direction (phi, cos theta).
struct Placer {
    Frame frame;
    PlacementDraws& draws;

    Placement operator()(const config::PencilGeometry& g) const { return {g.position_m, frame.d}; }
    Placement operator()(const config::PointGeometry& g) const {
        return {g.position_m, sample_cone(frame, g.half_angle_rad, draws)};
    }
    Placement operator()(const config::DiskGeometry& g) const {
        const Vec3 pos = sample_disk(frame, g.center_m, g.radius_m, draws);
        return {pos, sample_cone(frame, g.half_angle_rad, draws)};
    }
    Placement operator()(const config::ParallelGeometry& g) const {
        const Vec3 pos = sample_disk(frame, *g.center_m, float(g.radius_m), draws);
        const float spread = g.angular_spread_rad;
        return {pos, spread > 0.0f ? sample_cone(frame, spread, draws) : frame.d};
    }
};

void log_sanity(const std::vector<Particle>& particles) {
    const std::size_t n = particles.size();
    log::info(kTarget, "Particle sanity check:");
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < 3 && i < n; ++i) indices.push_back(i);
    indices.push_back(n / 2);
    indices.push_back(n - 1);
    for (std::size_t i : indices) {
        const Particle& p = particles[i];
        log::info(kTarget, "  [{}] pos=({}, {}, {}) |u|={} m/s", i, fixed(p.position[0], 4),
                  fixed(p.position[1], 4), fixed(p.position[2], 4), sci(physics::length(p.velocity), 3));
    }
}

}  // namespace

Result<ParticleData> ParticleData::generate(const config::SimConfig& config) {
    const config::SimSourceConfig& source = config.source;
    auto distribution = choose_energy_distribution(source);
    if (!distribution) return std::unexpected(std::move(distribution.error()));

    const auto* parallel = std::get_if<config::ParallelGeometry>(&source.geometry);
    if (parallel && !parallel->center_m) {
        return fail("Beam center not resolved — ensure load_simulation() runs before generate()");
    }

    ParticleData data;
    data.count = source.n_particles;
    if (data.count == 0) return data;

    // The seed the run uses (a fresh one when neither is set): the energies come
    // from its ChaCha12 stream 0 in particle order, positions and directions from
    // its counter-based placement stream, one block per particle.
    std::uint64_t seed = 0;
    if (source.seed_used || source.seed) {
        seed = source.seed_used ? *source.seed_used : *source.seed;
    } else {
        auto drawn = draw_seed();
        if (!drawn) return std::unexpected(std::move(drawn.error()));
        seed = *drawn;
    }
    random::ChaChaRng rng = random::ChaChaRng::from_u64(seed);
    const std::array<std::uint32_t, 8> key = placement_key(seed);

    try {
        data.particles.reserve(data.count);
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("Failed to allocate {} particles ({} bytes)", data.count,
                                data.count * sizeof(Particle)));
    }

    const float mono_u = energy_to_u(source.particle_energy_mev);
    const Vec3 direction = std::visit([](const auto& g) { return g.direction; }, source.geometry);
    const Frame frame = make_frame(direction);
    for (std::size_t i = 0; i < data.count; ++i) {
        const float u = sample_u(rng, *distribution, mono_u);
        PlacementDraws draws(key, i);
        const Placement at = std::visit(Placer{frame, draws}, source.geometry);
        data.particles.push_back(
            Particle{{at.position[0], at.position[1], at.position[2]},
                     0,
                     {u * at.direction[0], u * at.direction[1], u * at.direction[2]},
                     1});
    }

    // The protons stay in generation order: a proton's index is its id in the hit
    // tables, the same for any n_particles above it and on every engine (an
    // engine may push them in another order, never renumber them).
    log_sanity(data.particles);
    return data;
}

}  // namespace tarvosk::loaders::particles
