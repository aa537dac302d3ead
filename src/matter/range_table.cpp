/*
 * Builds a material's range table once: ln S is sampled on a uniform ln E grid, the range is
 * summed interval by interval with Gauss–Legendre quadrature, and that increasing ln R(ln E) curve
 * is resampled onto a uniform ln R grid so the inverse uses the same index arithmetic. Every
 * lookup goes through uniform_lerp in log-log space, with explicit power laws below the grid, and
 * flatten copies both ln tables into one float array.
 */
#include "matter/range_table.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarvosk::matter {

namespace {

// Gauss–Legendre nodes and weights on [0, 1], 4 points.
constexpr std::array<double, 4> kGaussNodes{0.0694318442029737, 0.3300094782075719, 0.6699905217924281,
                                            0.9305681557970263};
constexpr std::array<double, 4> kGaussWeights{0.1739274225687269, 0.3260725774312731, 0.3260725774312731,
                                              0.1739274225687269};

// Linear interpolation of y over a uniform x grid (x0, step), the end intervals'
// slopes continued outside.
double uniform_lerp(const std::vector<double>& y, double x0, double step, double x) {
    // u counts grid steps from x0; clamping i to [0, size − 2] keeps i + 1 in bounds, so f goes
    // below 0 before the grid or above 1 past it and the end slope extrapolates (u = −0.5 gives i
    // = 0, f = −0.5). y needs at least two points.
    const double u = (x - x0) / step;
    const std::size_t last = y.size() - 2;
    const std::size_t i = u <= 0.0 ? 0 : std::min(static_cast<std::size_t>(u), last);
    const double f = u - static_cast<double>(i);
    return y[i] + f * (y[i + 1] - y[i]);
}

}  // namespace

RangeTable::RangeTable(const StoppingPower& stopping) {
    // log10(1e3 / 1e-3) = 6 decades, so n = 6 × 200 + 1 = 1201 points.
    const int decades = static_cast<int>(std::lround(std::log10(kTableMaxMeV / kTableMinMeV)));
    const int n = decades * kTablePointsPerDecade + 1;
    const double step = std::log(10.0) / kTablePointsPerDecade;
    const double x0 = std::log(kTableMinMeV);
    log_e_.resize(n);
    log_s_.resize(n);
    log_r_.resize(n);
    for (int i = 0; i < n; ++i) {
        log_e_[i] = x0 + step * i;
        log_s_[i] = std::log(stopping(std::exp(log_e_[i])));
    }
    // dR = dE/S = E/S d(ln E).
    double r = 2.0 * kTableMinMeV / std::exp(log_s_[0]);
    log_r_[0] = std::log(r);
    for (int i = 1; i < n; ++i) {
        double sum = 0.0;
        for (std::size_t k = 0; k < kGaussNodes.size(); ++k) {
            // The nodes on [0, 1] are mapped onto this ln E interval, and the weights sum to 1, so
            // the weighted sum times step is ∫ E/S d(ln E) over it.
            const double e = std::exp(log_e_[i - 1] + kGaussNodes[k] * step);
            sum += kGaussWeights[k] * e / stopping(e);
        }
        r += sum * step;
        log_r_[i] = std::log(r);
    }
    // The inverse on a uniform ln R grid spanning the table.
    inv_log_r0_ = log_r_.front();
    inv_step_ = (log_r_.back() - log_r_.front()) / (kInverseTablePoints - 1);
    inv_log_e_.resize(kInverseTablePoints);
    std::size_t j = 0;
    for (int k = 0; k < kInverseTablePoints; ++k) {
        // The min stops rounding in the last point from overshooting the end of the range table.
        // Because lr only grows, j only moves forward; j + 2 < size keeps j + 1 valid, and the
        // division needs ln R strictly increasing, which holds while S is positive.
        const double lr = std::min(inv_log_r0_ + inv_step_ * k, log_r_.back());
        while (j + 2 < log_r_.size() && log_r_[j + 1] < lr) ++j;
        const double f = (lr - log_r_[j]) / (log_r_[j + 1] - log_r_[j]);
        inv_log_e_[k] = log_e_[j] + f * (log_e_[j + 1] - log_e_[j]);
    }
}

double RangeTable::stopping(double energy_mev) const {
    const double x = std::log(energy_mev);
    // Below 1 keV ln S rises with slope ½ in ln E from the first point; above the grid
    // uniform_lerp carries on the last slope.
    if (x < log_e_.front()) return std::exp(log_s_.front() + 0.5 * (x - log_e_.front()));
    return std::exp(uniform_lerp(log_s_, log_e_.front(), log_e_[1] - log_e_[0], x));
}

double RangeTable::range(double energy_mev) const {
    // The negated comparison also sends NaN to range 0.
    if (!(energy_mev > 0.0)) return 0.0;
    const double x = std::log(energy_mev);
    if (x < log_e_.front()) return std::exp(log_r_.front() + 0.5 * (x - log_e_.front()));
    return std::exp(uniform_lerp(log_r_, log_e_.front(), log_e_[1] - log_e_[0], x));
}

double RangeTable::energy(double range_g_cm2) const {
    if (!(range_g_cm2 > 0.0)) return 0.0;
    const double x = std::log(range_g_cm2);
    // Below the first range point E ∝ R², the inverse of R ∝ √E, hence slope 2.
    if (x < inv_log_r0_) return std::exp(inv_log_e_.front() + 2.0 * (x - inv_log_r0_));
    return std::exp(uniform_lerp(inv_log_e_, inv_log_r0_, inv_step_, x));
}

double RangeTable::energy_after(double energy_mev, double areal_g_cm2) const {
    const double left = range(energy_mev) - areal_g_cm2;
    // The forward and inverse interpolations do not round-trip exactly, so the min stops a thin
    // slab from reporting an energy gain.
    return left > 0.0 ? std::min(energy(left), energy_mev) : 0.0;
}

FlatRangeTable flatten(const RangeTable& table, std::vector<float>& data) {
    FlatRangeTable t{};
    const auto& le = table.log_energy();
    t.log_e0 = static_cast<float>(le.front());
    // Reciprocal steps let the reader multiply; each offset is taken before its block is appended,
    // so it indexes the block's first value.
    t.inv_log_e_step = static_cast<float>(1.0 / (le[1] - le[0]));
    t.energy_points = static_cast<std::uint32_t>(le.size());
    t.range_offset = static_cast<std::uint32_t>(data.size());
    for (double v : table.log_range()) data.push_back(static_cast<float>(v));
    t.log_r0 = static_cast<float>(table.log_range_start());
    t.inv_log_r_step = static_cast<float>(1.0 / table.log_range_step());
    t.range_points = static_cast<std::uint32_t>(table.inverse_log_energy().size());
    t.energy_offset = static_cast<std::uint32_t>(data.size());
    for (double v : table.inverse_log_energy()) data.push_back(static_cast<float>(v));
    return t;
}

}  // namespace tarvosk::matter
