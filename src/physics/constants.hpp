// Physical constants of the particle push, as the compute shader uses them (f32).
#pragma once

namespace tarvosk::physics {

// Speed of light, m/s: 299792458 rounded to the nearest 32-bit float.
inline constexpr float kSpeedOfLightF32 = 299792448.0f;
// 1/c², s²/m², as a 32-bit float.
inline constexpr float kInvSpeedOfLightSquaredF32 = 1.1126500718040606e-17f;
// Proton charge-to-mass ratio pushed by the shader, C/kg.
inline constexpr float kProtonChargeToMassF32 = 95800000.0f;
// Protons advanced per work group of the push (the shader's local_size_x).
inline constexpr unsigned kPushWorkGroupSize = 256;

}  // namespace tarvosk::physics

namespace tarvosk::physics {

// The same constants in double precision, for the host's conversions.
inline constexpr double kProtonRestMeV = 938.272046;        // proton rest energy m_p c², MeV
inline constexpr double kSpeedOfLightMPerS = 299792458.0;   // c, m/s
inline constexpr double kJoulesPerMeV = 1.602176634e-13;    // J per MeV
inline constexpr double kProtonMassKg = 1.67262192369e-27;  // m_p, kg

}  // namespace tarvosk::physics
