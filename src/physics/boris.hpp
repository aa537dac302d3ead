// The relativistic Boris push (J. P. Boris, Proc. 4th Conf. Num. Sim. Plasmas,
// 1970; C. K. Birdsall & A. B. Langdon, "Plasma Physics via Computer Simulation",
// §15-4) in its synchronised, second-order form: half kick – drift – half kick
// (kick-drift-kick; e.g. H. Qin et al., Phys. Plasmas 20 (2013) 084503, for the
// Boris map's properties). Position and proper velocity are known at the same
// instant at the start and end of every step, so a proton entering the field, or
// leaving it part way through a step, carries no half-step offset: the error is
// second order in dt. Proper velocity and position are compensated sums.
//
// Lane-generic: F is float for one proton, or a SIMD lane type (one proton per lane).
#pragma once

#include "physics/compensated.hpp"
#include "physics/constants.hpp"
#include "physics/vec.hpp"

namespace tarvosk::physics {

#include "physics/boris-inl.hpp"

// Kinetic energy per unit rest mass, J/kg: (γ − 1)·c², in the stable form
// (γ − 1)·c² = (u·u)/(γ + 1), which keeps the digits that γ − 1 ≈ 0.016 would
// lose when taken from a float γ.
inline float kinetic_energy_per_mass(Vec3 u) { return dot(u, u) / (lorentz_factor(u) + 1.0f); }

}  // namespace tarvosk::physics
