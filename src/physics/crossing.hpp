// A proton's crossing of the detector plane as the hit tables record it, made
// from the proton's record after it ended there (Particle::is_active =
// kParticleCrossed: the position is the crossing point, the velocity the
// proper velocity there). The id is the proton's generation index.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "physics/boris.hpp"
#include "physics/detector.hpp"
#include "physics/layouts.hpp"

namespace tarvosk::physics {

struct PlaneCrossing {
    std::uint32_t particle_id = 0;  // generation index of the proton
    Vec2 position;                  // plane coordinates (u_y, v_z), m
    float energy = 0.0f;            // kinetic energy per unit mass (γ − 1)·c², J/kg
    Vec3 direction;                 // unit vector along the velocity at the crossing
    bool on_detector = false;       // inside ±detector_extent: binned into the count image
};

// The crossing of proton `id` from its record, or none when it did not end on
// the plane. (u, v) = ((x − P)·u_y, (x − P)·v_z) as the push bins a hit;
// energy = u²/(γ + 1) and direction = u/|u| from the proper velocity u (m/s);
// on_detector when the crossing has a pixel of the width × height image.
inline std::optional<PlaneCrossing> crossing_of(std::uint32_t id, const Particle& p, const SimParams& params,
                                                std::int32_t width, std::int32_t height) {
    if (p.is_active != kParticleCrossed) return std::nullopt;
    const DetectorBasis basis = detector_basis(params.detector_normal.xyz(), params.detector_up.xyz());
    PlaneCrossing c;
    c.particle_id = id;
    c.position = detector_local(p.position, params.detector_pos.xyz(), basis);
    c.energy = kinetic_energy_per_mass(p.velocity);
    const float speed = length(p.velocity);
    c.direction = speed > 0.0f ? (1.0f / speed) * p.velocity : Vec3{};
    c.on_detector =
        detector_pixel(c.position, {params.detector_extent.x, params.detector_extent.y}, width, height)
            .has_value();
    return c;
}

// The crossings of the protons with ids in [first, first + count), in id order.
using CrossingReader =
    std::function<Result<std::vector<PlaneCrossing>>(std::uint64_t first, std::uint64_t count)>;

// Every crossing of a run, read in id order chunk by chunk (never all at once).
struct CrossingSource {
    std::uint64_t n_particles = 0;  // ids run from 0 to n_particles − 1
    CrossingReader read;

    // Calls `each` for every crossing in id order, reading `chunk` ids at a time.
    template <typename Each>
    Result<void> for_each(Each&& each, std::uint64_t chunk = std::uint64_t{1} << 20) const {
        if (!read) return {};
        for (std::uint64_t first = 0; first < n_particles; first += chunk) {
            auto part = read(first, std::min(chunk, n_particles - first));
            if (!part) return fail(std::move(part.error()));
            for (const PlaneCrossing& c : *part) {
                if (auto r = each(c); !r) return r;
            }
        }
        return {};
    }
};

// A source over crossings already read (sorted by id) for n_particles protons;
// `crossings` must outlive the source.
inline CrossingSource crossings_from(const std::vector<PlaneCrossing>& crossings, std::uint64_t n_particles) {
    return {n_particles,
            [&crossings](std::uint64_t first, std::uint64_t count) -> Result<std::vector<PlaneCrossing>> {
                const auto by_id = [](const PlaneCrossing& c, std::uint64_t id) {
                    return c.particle_id < id;
                };
                const auto lo = std::lower_bound(crossings.begin(), crossings.end(), first, by_id);
                const auto hi = std::lower_bound(lo, crossings.end(), first + count, by_id);
                return std::vector<PlaneCrossing>(lo, hi);
            }};
}

}  // namespace tarvosk::physics
