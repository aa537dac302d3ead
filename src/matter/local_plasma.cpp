#include "matter/local_plasma.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "matter/constants.hpp"

namespace tarvosk::matter {

namespace {

// Molière's fit to the Thomas–Fermi screening function, φ(x) = Σ aᵢ exp(−bᵢ x)
// (G. Molière, Z. Naturforsch. 2a, 133 (1947)).
constexpr std::array<double, 3> kMoliereA{0.35, 0.55, 0.10};
constexpr std::array<double, 3> kMoliereB{0.3, 1.2, 6.0};
// Thomas–Fermi radius a_TF = 0.88534 a₀ Z^(-1/3).
constexpr double kThomasFermiRadius = 0.88534;
constexpr int kShells = 256;
constexpr double kInnerX = 1e-5;
constexpr double kOuterX = 60.0;
// ⟨v_e²⟩/v_F² of a degenerate electron gas.
constexpr double kFermiVelocityMoment = 0.6;

double phi(double x) {
    double s = 0.0;
    for (std::size_t i = 0; i < 3; ++i) s += kMoliereA[i] * std::exp(-kMoliereB[i] * x);
    return s;
}
double phi_prime(double x) {
    double s = 0.0;
    for (std::size_t i = 0; i < 3; ++i) s -= kMoliereA[i] * kMoliereB[i] * std::exp(-kMoliereB[i] * x);
    return s;
}
double phi_second(double x) {
    double s = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
        s += kMoliereA[i] * kMoliereB[i] * kMoliereB[i] * std::exp(-kMoliereB[i] * x);
    }
    return s;
}
// Electrons inside x, as a fraction of Z, minus one: Poisson's equation gives
// n(x) = Z φ''(x) / (4π a³ x), whose integral is x φ'(x) − φ(x) + 1.
double enclosed(double x) { return x * phi_prime(x) - phi(x); }

}  // namespace

LocalPlasmaAtom::LocalPlasmaAtom(int z, double mean_excitation_ev)
    : log_mean_excitation_(std::log(mean_excitation_ev)) {
    const double a = kThomasFermiRadius * kBohrRadiusCm * std::cbrt(1.0 / z);
    const double step = std::log(kOuterX / kInnerX) / kShells;
    shells_.reserve(kShells);
    double weighted_log_plasma = 0.0, total = 0.0;
    for (int i = 0; i < kShells; ++i) {
        const double x0 = kInnerX * std::exp(step * i);
        const double x1 = kInnerX * std::exp(step * (i + 1));
        const double xm = std::sqrt(x0 * x1);
        // n(x) in electrons/cm³ at the shell's middle.
        const double n = z * phi_second(xm) / (4.0 * std::numbers::pi * a * a * a * xm);
        const double plasma_ev = kPlasmaEnergyEvCm32 * std::sqrt(n);
        // E_F = (ħ²/2mₑ)(3π²n)^(2/3); 2mₑv_F² = 4E_F.
        const double fermi_ev =
            kHbar2Over2MeEvCm2 * std::pow(3.0 * std::numbers::pi * std::numbers::pi * n, 2.0 / 3.0);
        Shell s;
        s.electrons = enclosed(x1) - enclosed(x0);
        s.log_scale = std::log(plasma_ev);
        s.two_fermi = 4.0 * fermi_ev;
        shells_.push_back(s);
        weighted_log_plasma += s.electrons * s.log_scale;
        total += s.electrons;
    }
    // χ from ln I = ⟨ln(χ ħω_p)⟩; the shells' electrons are renormalised to one.
    const double log_chi = log_mean_excitation_ - weighted_log_plasma / total;
    for (Shell& s : shells_) {
        s.electrons /= total;
        s.log_scale += log_chi;
        s.at_fermi = std::max(0.0, std::log(s.two_fermi) - s.log_scale - kFermiVelocityMoment);
    }
}

double LocalPlasmaAtom::stopping_number(double two_mv2_ev) const {
    const double log_e = std::log(two_mv2_ev);
    double l = 0.0;
    for (const Shell& s : shells_) {
        if (two_mv2_ev >= s.two_fermi) {
            // Above the shell's Fermi velocity: Lindhard's high-velocity stopping number.
            l += s.electrons *
                 std::max(0.0, log_e - s.log_scale - kFermiVelocityMoment * s.two_fermi / two_mv2_ev);
        } else {
            // Below it: the value at v_F falling as (v/v_F)³.
            const double ratio = two_mv2_ev / s.two_fermi;
            l += s.electrons * s.at_fermi * ratio * std::sqrt(ratio);
        }
    }
    return l;
}

double LocalPlasmaAtom::shell_correction(double two_mv2_ev) const {
    return std::log(two_mv2_ev) - log_mean_excitation_ - stopping_number(two_mv2_ev);
}

}  // namespace tarvosk::matter
