// Every lane-generic kernel of the push, in dependency order, for an engine that
// includes them into its own namespace for its own lane type (see
// physics/lane.hpp). The includer provides the lane type's operations and brings
// the shared records into scope: Vec3T, Vec3, LaneOf, GridAxis, GridGeometry,
// DomainBox and kInvSpeedOfLightSquaredF32.
// clang-format off
#include "physics/vec-inl.hpp"
#include "physics/compensated-inl.hpp"
#include "physics/box-inl.hpp"
#include "physics/domain-inl.hpp"
#include "physics/plane-inl.hpp"
#include "physics/field_taps-inl.hpp"
#include "physics/boris-inl.hpp"
// clang-format on
