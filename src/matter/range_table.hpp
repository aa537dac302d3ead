// CSDA range tables: the mass stopping power S(E), the range R(E) = ∫₀^E dE'/S(E')
// and its inverse, tabulated once per material on a fine logarithmic grid and read
// by interpolation. Energies in MeV, ranges as areal density in g/cm².
#pragma once

#include <cstdint>
#include <vector>

#include "matter/stopping.hpp"

namespace tarvosk::matter {

// The energy grid of every table: ln E uniform from 1 keV to 1 GeV, 200 points a
// decade (a step of 1.16 % in E).
inline constexpr double kTableMinMeV = 1e-3;
inline constexpr double kTableMaxMeV = 1e3;
inline constexpr int kTablePointsPerDecade = 200;
// The inverse table: ln R uniform over the range of the energy grid, this many points.
inline constexpr int kInverseTablePoints = 2048;

class RangeTable {
public:
    // Tabulates S on the grid and integrates R by 4-point Gauss–Legendre quadrature in
    // ln E on every grid interval (the integrand E/S(E) is smooth there); below the
    // grid, S ∝ √E (velocity-proportional stopping) gives R(E₀) = 2E₀/S(E₀).
    explicit RangeTable(const StoppingPower& stopping);

    // S(E), R(E) and E(R) interpolated linearly in log-log; outside the grid, S ∝ √E
    // and R ∝ √E below it and the last interval's power law above it.
    double stopping(double energy_mev) const;
    double range(double energy_mev) const;
    double energy(double range_g_cm2) const;

    // The energy left after an areal thickness (range subtraction), 0 when the proton
    // stops: E(R(E) − t).
    double energy_after(double energy_mev, double areal_g_cm2) const;

    const std::vector<double>& log_energy() const { return log_e_; }
    const std::vector<double>& log_range() const { return log_r_; }
    // The inverse table: ln E at ln R = log_range_start() + k · log_range_step().
    const std::vector<double>& inverse_log_energy() const { return inv_log_e_; }
    double log_range_start() const { return inv_log_r0_; }
    double log_range_step() const { return inv_step_; }

private:
    std::vector<double> log_e_, log_s_, log_r_;
    std::vector<double> inv_log_e_;
    double inv_log_r0_ = 0.0, inv_step_ = 0.0;
};

// ---------------------------------------------------------------------------
// Single-precision flat tables for the push engines' binning and the shader: for
// each material one block of ln R on the energy grid followed by one block of ln E
// on the range grid, in one float array.
struct FlatRangeTable {
    float log_e0;  // ln(E of the first energy point / MeV)
    float inv_log_e_step;
    std::uint32_t energy_points;
    std::uint32_t range_offset;  // index of ln R(E₀) in the data
    float log_r0;                // ln(R of the first range point / (g/cm²))
    float inv_log_r_step;
    std::uint32_t range_points;
    std::uint32_t energy_offset;  // index of ln E(R₀) in the data
};

// Appends the flat form of `table` to `data` and returns its layout.
FlatRangeTable flatten(const RangeTable& table, std::vector<float>& data);

}  // namespace tarvosk::matter
