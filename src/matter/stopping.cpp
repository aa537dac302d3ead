#include "matter/stopping.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "matter/constants.hpp"
#include "physics/constants.hpp"

namespace tarvosk::matter {

namespace {

using physics::kProtonRestMeV;

// The low-energy treatment. Below kLowEnergyJoinMeV the Bethe stopping S_B (whose
// stopping number is kept above kMinStoppingNumber, where the 1/β² of the formula
// takes over) is put in series with a velocity-proportional stopping S_v, as the
// low- and high-energy parts of Varelas & Biersack (Nucl. Instrum. Methods 79, 213
// (1970)) and Andersen & Ziegler (Hydrogen stopping powers and ranges in all elements,
// Pergamon 1977):
//
//     1/S = 1/S_B + w/S_v,   w = (1 − E/E_j)³,   S_v = 1.5 S_LS,
//
// so S and its first two derivatives are continuous at E_j = 0.3 MeV and S ∝ √E at
// the lowest energies. The factor 1.5 on the Lindhard–Scharff stopping S_LS makes the
// series form meet the ICRU Report 49 tables of aluminium, tungsten, gold and polyimide
// from 10 keV to 0.3 MeV to within about 20 % (ranges of 0.5 MeV protons to 5 %).
constexpr double kVelocityStoppingScale = 1.5;
constexpr double kJoinExponent = 3.0;
constexpr double kMinStoppingNumber = 0.05;
// 8π e²/(4πε₀) a₀, eV cm².
constexpr double kLindhardScharffEvCm2 = 8.0 * std::numbers::pi * kCoulombEvCm * kBohrRadiusCm;
// Beyond a measured table: S ∝ √E below its first point (velocity-proportional
// stopping); above its last, the table's last log-log slope, kept between −1 and 0.
constexpr double kTableLowSlope = 0.5;

double beta_squared(double gamma) { return 1.0 - 1.0 / (gamma * gamma); }

}  // namespace

DensityEffect sternheimer_peierls(double mean_excitation_ev, double plasma_energy_ev) {
    DensityEffect d;
    d.c_bar = 2.0 * std::log(mean_excitation_ev / plasma_energy_ev) + 1.0;
    if (mean_excitation_ev < 100.0) {
        d.x1 = 2.0;
        d.x0 = d.c_bar < 3.681 ? 0.2 : 0.326 * d.c_bar - 1.0;
    } else {
        d.x1 = 3.0;
        d.x0 = d.c_bar < 5.215 ? 0.2 : 0.326 * d.c_bar - 1.5;
    }
    d.m = 3.0;
    d.a = (d.c_bar - 4.606 * d.x0) / std::pow(d.x1 - d.x0, d.m);
    return d;
}

double density_correction(const DensityEffect& d, double beta_gamma) {
    const double x = std::log10(beta_gamma);
    if (x >= d.x1) return 2.0 * std::numbers::ln10 * x - d.c_bar;
    if (x >= d.x0) return 2.0 * std::numbers::ln10 * x - d.c_bar + d.a * std::pow(d.x1 - x, d.m);
    return d.delta0 * std::pow(10.0, 2.0 * (x - d.x0));
}

double max_energy_transfer_mev(double gamma) {
    const double ratio = kElectronRestMeV / kProtonRestMeV;
    const double bg2 = gamma * gamma - 1.0;
    return 2.0 * kElectronRestMeV * bg2 / (1.0 + 2.0 * gamma * ratio + ratio * ratio);
}

double lindhard_scharff_stopping(std::span<const Constituent> constituents, double beta) {
    const double v_over_v0 = beta * kInverseFineStructure;
    double s_ev = 0.0;
    for (const Constituent& c : constituents) {
        const double z = c.element.z;
        const double per_atom = kLindhardScharffEvCm2 * z / std::pow(1.0 + std::cbrt(z * z), 1.5) * v_over_v0;
        s_ev += c.mass_fraction * kAvogadro / c.element.atomic_weight * per_atom;
    }
    return s_ev * 1e-6;
}

struct StoppingPower::Model {
    // Bethe part.
    std::vector<Constituent> constituents;
    std::vector<LocalPlasmaAtom> atoms;    // one per constituent
    std::vector<double> electron_weights;  // wᵢ Zᵢ/Aᵢ / ⟨Z/A⟩
    double z_over_a = 0.0;
    double log_i_mev = 0.0;  // ln(I / MeV)
    DensityEffect density;
    // Table part.
    std::vector<double> log_e, log_s;

    double table(double e) const {
        const double x = std::log(e);
        const std::size_t n = log_e.size();
        if (x <= log_e.front()) return std::exp(log_s.front() + kTableLowSlope * (x - log_e.front()));
        if (x >= log_e.back()) {
            const double slope =
                std::clamp((log_s[n - 1] - log_s[n - 2]) / (log_e[n - 1] - log_e[n - 2]), -1.0, 0.0);
            return std::exp(log_s.back() + slope * (x - log_e.back()));
        }
        const auto it = std::upper_bound(log_e.begin(), log_e.end(), x);
        const std::size_t i = static_cast<std::size_t>(it - log_e.begin()) - 1;
        const double t = (x - log_e[i]) / (log_e[i + 1] - log_e[i]);
        return std::exp(log_s[i] + t * (log_s[i + 1] - log_s[i]));
    }

    // The Bethe formula, PDG eq. 34.5 with the shell correction of the local-plasma
    // atoms (Bragg additivity over the electrons):
    //     S = K ⟨Z/A⟩ (1/β²) [½ ln(2mₑc²β²γ² T_max / I²) − β² − δ/2 − C/Z],
    // the bracket (the stopping number) kept ≥ kMinStoppingNumber.
    double bethe(double e) const {
        const double gamma = e / kProtonRestMeV + 1.0;
        const double b2 = beta_squared(gamma);
        const double bg2 = gamma * gamma - 1.0;
        const double two_mv2_ev = 2.0 * kElectronRestMeV * b2 * 1e6;
        double shell = 0.0;
        for (std::size_t i = 0; i < atoms.size(); ++i)
            shell += electron_weights[i] * atoms[i].shell_correction(two_mv2_ev);
        const double l = 0.5 * std::log(2.0 * kElectronRestMeV * bg2 * max_energy_transfer_mev(gamma)) -
                         log_i_mev - b2 - 0.5 * density_correction(density, std::sqrt(bg2)) - shell;
        return kBetheK * z_over_a / b2 * std::max(l, kMinStoppingNumber);
    }

    double total(double e) const {
        if (!log_e.empty()) return table(e);
        const double s_bethe = bethe(e);
        if (e >= kLowEnergyJoinMeV) return s_bethe;
        const double gamma = e / kProtonRestMeV + 1.0;
        const double s_v =
            kVelocityStoppingScale * lindhard_scharff_stopping(constituents, std::sqrt(beta_squared(gamma)));
        const double w = std::pow(1.0 - e / kLowEnergyJoinMeV, kJoinExponent);
        return 1.0 / (1.0 / s_bethe + w / s_v);
    }
};

StoppingPower::StoppingPower(const Material& material) : model_(std::make_unique<Model>()) {
    Model& m = *model_;
    if (material.tabulated()) {
        for (const StoppingPoint& p : material.table) {
            m.log_e.push_back(std::log(p.energy_mev));
            m.log_s.push_back(std::log(p.mass_stopping));
        }
        return;
    }
    m.constituents = material.constituents;
    m.z_over_a = z_over_a(material.constituents);
    m.log_i_mev = std::log(material.mean_excitation_ev * 1e-6);
    const bool single = material.constituents.size() == 1;
    for (const Constituent& c : material.constituents) {
        const double i = single ? material.mean_excitation_ev : compound_mean_excitation_ev(c.element);
        m.atoms.emplace_back(c.element.z, i);
        m.electron_weights.push_back(c.mass_fraction * c.element.z / c.element.atomic_weight / m.z_over_a);
    }
    // ħω_p = 28.816 eV √(ρ ⟨Z/A⟩), ρ in g/cm³ (PDG table 34.1).
    const double plasma_ev = kPlasmaEnergyEvCm32 * std::sqrt(material.density_g_cm3 * m.z_over_a * kAvogadro);
    m.density = sternheimer_peierls(material.mean_excitation_ev, plasma_ev);
}

StoppingPower::~StoppingPower() = default;
StoppingPower::StoppingPower(StoppingPower&&) noexcept = default;
StoppingPower& StoppingPower::operator=(StoppingPower&&) noexcept = default;

double StoppingPower::operator()(double energy_mev) const { return model_->total(energy_mev); }

double StoppingPower::bethe(double energy_mev) const {
    return model_->log_e.empty() ? model_->bethe(energy_mev) : 0.0;
}

}  // namespace tarvosk::matter
