// One hit of the hit list in the units of the hit tables: plane coordinates in
// millimetres and kinetic energy in MeV.
#pragma once

#include <cstdint>

#include "physics/sim_params.hpp"

namespace tarvosk::imaging {

// Proton mass in kilograms and joules per MeV: the hit list stores kinetic
// energy per unit mass (J/kg).
inline constexpr double kProtonMassKg = 1.67262192369e-27;
inline constexpr double kJoulesPerMeV = 1.602176634e-13;

struct HitRow {
    double y_mm = 0.0;  // along the detector's first in-plane axis (image columns)
    double z_mm = 0.0;  // along the second (image rows)
    double ke_MeV = 0.0;
    std::uint32_t particle_id = 0;
};

// y_mm = position.x × 1000, z_mm = position.y × 1000 (double precision),
// ke_MeV = energy × proton mass / (J per MeV).
inline HitRow hit_row(const physics::DetectorHit& hit) {
    return {static_cast<double>(hit.position.x) * 1000.0, static_cast<double>(hit.position.y) * 1000.0,
            static_cast<double>(hit.energy) * kProtonMassKg / kJoulesPerMeV, hit.particle_id};
}

}  // namespace tarvosk::imaging
