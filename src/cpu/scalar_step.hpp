// One step of physics::push_particle for one proton, as its loop body does it:
// the vectorised kernel hands a lane here for the steps it does not vectorise
// (the straight segments outside the field box and the last, partial step in it),
// so those are the reference's own arithmetic.
#pragma once

#include "physics/compensated.hpp"
#include "physics/layouts.hpp"
#include "physics/push.hpp"

namespace tarvosk::cpu {

enum class StepEnd { Alive, Hit, Exit };

// One step from (pos, vel) (the step budget already checked and counted); on a
// hit, hit_pos is the crossing point.
StepEnd scalar_step(physics::CompensatedVec3& pos, physics::CompensatedVec3& vel, physics::Vec3& hit_pos,
                    const physics::SimParams& params, const physics::PushFields& fields);

}  // namespace tarvosk::cpu
