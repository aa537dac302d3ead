// Physical constants of the particle push. The push runs in 32-bit floats (the
// compute shader's precision); the host converts in 64-bit. Each constant is
// defined once here; tools/glsl_layouts writes the shader's copies from these.
#pragma once

namespace tarvosk::physics {

// Proton rest energy m_p c², MeV.
inline constexpr double kProtonRestMeV = 938.272046;
// Speed of light c, m/s.
inline constexpr double kSpeedOfLightMPerS = 299792458.0;
// J per MeV.
inline constexpr double kJoulesPerMeV = 1.602176634e-13;
// Proton mass m_p, kg.
inline constexpr double kProtonMassKg = 1.67262192369e-27;
// Proton charge-to-mass ratio e/m_p, C/kg (CODATA 2018: 9.5788331560e7).
inline constexpr double kProtonChargeToMassCPerKg = 95788331.49;

// Speed of light, m/s, rounded to the nearest 32-bit float (299792448).
inline constexpr float kSpeedOfLightF32 = static_cast<float>(kSpeedOfLightMPerS);
// 1/c², s²/m², as a 32-bit float.
inline constexpr float kInvSpeedOfLightSquaredF32 =
    static_cast<float>(1.0 / (kSpeedOfLightMPerS * kSpeedOfLightMPerS));
// The proton's charge-to-mass ratio as the push uses it, C/kg (95788328).
inline constexpr float kProtonChargeToMassF32 = static_cast<float>(kProtonChargeToMassCPerKg);

// Protons advanced per work group of the push (the shader's local_size_x).
inline constexpr unsigned kPushWorkGroupSize = 256;

// The smallest fraction of dt the step leaving the field box integrates: a proton
// on a face whose step points out still moves, so it cannot stall there.
inline constexpr float kMinLeavingFraction = 1.0f / 1024.0f;

}  // namespace tarvosk::physics
