// One row of the hit tables in their units: plane coordinates in millimetres,
// kinetic energy in MeV, the proton's id (its generation index), whether the
// crossing lies on the detector and the unit direction of flight there.
#pragma once

#include <cstdint>

#include "physics/crossing.hpp"
#include "physics/kinematics.hpp"
#include "physics/layouts.hpp"

namespace tarvosk::imaging {

// The hit tables' columns: hits.csv's header line and the HDF5 table's members.
inline constexpr std::string_view kHitTableHeader = "y_mm,z_mm,ke_MeV,particle_id,on_detector";

struct HitRow {
    double y_mm = 0.0;  // along the detector's first in-plane axis (image columns)
    double z_mm = 0.0;  // along the second (image rows)
    double ke_MeV = 0.0;
    std::uint32_t particle_id = 0;
    std::uint8_t on_detector = 0;                  // 1: inside the detector (binned into the count image)
    double dir_x = 0.0, dir_y = 0.0, dir_z = 0.0;  // unit direction of flight (global axes)
};

// y_mm = position.x × 1000, z_mm = position.y × 1000 (double precision),
// ke_MeV from the kinetic energy per unit mass (J/kg) the push records.
inline HitRow hit_row(const physics::DetectorHit& hit) {
    return {static_cast<double>(hit.position.x) * 1000.0, static_cast<double>(hit.position.y) * 1000.0,
            physics::energy_per_mass_to_mev(hit.energy), hit.particle_id};
}

inline HitRow hit_row(const physics::PlaneCrossing& c) {
    HitRow row{static_cast<double>(c.position.x) * 1000.0, static_cast<double>(c.position.y) * 1000.0,
               physics::energy_per_mass_to_mev(c.energy), c.particle_id,
               static_cast<std::uint8_t>(c.on_detector ? 1 : 0)};
    row.dir_x = c.direction.x;
    row.dir_y = c.direction.y;
    row.dir_z = c.direction.z;
    return row;
}

}  // namespace tarvosk::imaging
