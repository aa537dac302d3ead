// One hit of the hit list in the units of the hit tables: plane coordinates in
// millimetres and kinetic energy in MeV.
#pragma once

#include <cstdint>

#include "physics/kinematics.hpp"
#include "physics/layouts.hpp"

namespace tarvosk::imaging {

struct HitRow {
    double y_mm = 0.0;  // along the detector's first in-plane axis (image columns)
    double z_mm = 0.0;  // along the second (image rows)
    double ke_MeV = 0.0;
    std::uint32_t particle_id = 0;
};

// y_mm = position.x × 1000, z_mm = position.y × 1000 (double precision),
// ke_MeV from the kinetic energy per unit mass (J/kg) the push records.
inline HitRow hit_row(const physics::DetectorHit& hit) {
    return {static_cast<double>(hit.position.x) * 1000.0, static_cast<double>(hit.position.y) * 1000.0,
            physics::energy_per_mass_to_mev(hit.energy), hit.particle_id};
}

}  // namespace tarvosk::imaging
