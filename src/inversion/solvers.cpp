/*
 * Finds a potential φ whose map x + ∇φ carries the reference fluence I₀ onto the measured fluence
 * I, either by one linearised Poisson solve or by the full Monge–Ampère equation. The Monge–Ampère
 * path builds a hierarchy of 2 × 2 coarsened levels and solves the coarsest first. It prolongs
 * each result to the next finer level as that level's starting point, shrinking φ until it is
 * convex. On each level Newton's method calls Equation::residual, which stores the derivative
 * coefficients that Equation::jacobian later reads, so jacobian must follow a residual call made
 * with keep_coefficients at the current φ. Each step is found by GMRES with a Neumann Poisson
 * preconditioner and a halving line search, and both paths end with a per-bin residual.
 */
#include "inversion/solvers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/format.hpp"
#include "inversion/poisson.hpp"

namespace tarvosk::inversion {

namespace {

// Coarse levels are solved to this RMS residual: enough for a starting point.
constexpr double kCoarseTolerance = 1e-4;
// The coarsest grid keeps at least this many bins per side.
constexpr std::uint32_t kCoarsestBins = 16;
// Step halvings of the line search before Newton gives up.
constexpr int kMaxHalvings = 30;
// Armijo's sufficient decrease of the residual norm.
constexpr double kSufficientDecrease = 1e-4;

// An empty image gives 0 rather than a division by zero.
double mean(const Image& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

double rms(const Image& v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return v.empty() ? 0.0 : std::sqrt(s / static_cast<double>(v.size()));
}

// Reads `b` at every index of `a`, so `b` must be at least as long.
double dotp(const Image& a, const Image& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// Bilinear samples of log I₀ and of its gradient at fractional bin indices,
// clamped to the grid of bin centres.
class Sampler {
public:
    // Central differences of log I₀ inside, one-sided at the edges: at c = 0, cm = 0 and cp = 1,
    // so the difference is divided by one spacing rather than two. The Sampler keeps references to
    // `g` and `log_reference`, which must outlive it.
    Sampler(const Grid& g, const Image& log_reference)
        : g_(g), value_(log_reference), dy_(g.size()), dz_(g.size()) {
        for (std::uint32_t r = 0; r < g.rows; ++r) {
            for (std::uint32_t c = 0; c < g.cols; ++c) {
                const std::uint32_t cm = c > 0 ? c - 1 : c, cp = c + 1 < g.cols ? c + 1 : c;
                const std::uint32_t rm = r > 0 ? r - 1 : r, rp = r + 1 < g.rows ? r + 1 : r;
                dy_[g.at(r, c)] = (value_[g.at(r, cp)] - value_[g.at(r, cm)]) / ((cp - cm) * g.hy);
                dz_[g.at(r, c)] = (value_[g.at(rp, c)] - value_[g.at(rm, c)]) / ((rp - rm) * g.hz);
            }
        }
    }

    struct Sample {
        double value, dy, dz;
    };

    // `fr` is a fractional row (the z direction) and `fc` a fractional column (y). For example, fr
    // = 2.3 gives r0 = 2 and t = 0.3.
    Sample at(double fr, double fc) const {
        const bool inside = fr >= 0.0 && fc >= 0.0 && fr <= g_.rows - 1.0 && fc <= g_.cols - 1.0;
        fr = std::clamp(fr, 0.0, g_.rows - 1.0);
        fc = std::clamp(fc, 0.0, g_.cols - 1.0);
        // On the last row fr = rows − 1 gives r0 = rows − 2 with t = 1, so r0 + 1 stays inside the
        // grid; this needs at least two rows and columns.
        const std::uint32_t r0 = std::min(static_cast<std::uint32_t>(fr), g_.rows - 2);
        const std::uint32_t c0 = std::min(static_cast<std::uint32_t>(fc), g_.cols - 2);
        const double t = fr - r0, s = fc - c0;
        const auto lerp = [&](const Image& f) {
            return (1 - t) * ((1 - s) * f[g_.at(r0, c0)] + s * f[g_.at(r0, c0 + 1)]) +
                   t * ((1 - s) * f[g_.at(r0 + 1, c0)] + s * f[g_.at(r0 + 1, c0 + 1)]);
        };
        // Outside the grid the map is held on its edge: I₀ does not change there.
        return {lerp(value_), inside ? lerp(dy_) : 0.0, inside ? lerp(dz_) : 0.0};
    }

private:
    const Grid& g_;
    const Image& value_;
    Image dy_, dz_;
};

// One grid of the hierarchy: the logs of both fluences.
struct Level {
    Grid grid;
    Image log_measured;
    Image log_reference;
};

// Sums of 2 × 2 blocks.
Image coarsen(const Grid& fine, const Image& v) {
    const Grid g = fine.coarser();
    Image out(g.size(), 0.0);
    for (std::uint32_t r = 0; r < fine.rows; ++r) {
        for (std::uint32_t c = 0; c < fine.cols; ++c) out[g.at(r / 2, c / 2)] += v[fine.at(r, c)];
    }
    return out;
}

// Bilinear interpolation of a coarse cell-centred field onto the next finer grid.
Image prolong(const Grid& coarse, const Image& v, const Grid& fine) {
    // Fine cell r has its centre at coarse index (r − 0.5)/2: r = 0 gives −0.25, clamped to 0; r =
    // 1 gives 0.25; r = 3 gives 1.25.
    Image out(fine.size());
    for (std::uint32_t r = 0; r < fine.rows; ++r) {
        const double fr = std::clamp((r - 0.5) / 2.0, 0.0, coarse.rows - 1.0);
        const std::uint32_t r0 = std::min(static_cast<std::uint32_t>(fr), coarse.rows - 2);
        const double t = fr - r0;
        for (std::uint32_t c = 0; c < fine.cols; ++c) {
            const double fc = std::clamp((c - 0.5) / 2.0, 0.0, coarse.cols - 1.0);
            const std::uint32_t c0 = std::min(static_cast<std::uint32_t>(fc), coarse.cols - 2);
            const double s = fc - c0;
            out[fine.at(r, c)] = (1 - t) * ((1 - s) * v[coarse.at(r0, c0)] + s * v[coarse.at(r0, c0 + 1)]) +
                                 t * ((1 - s) * v[coarse.at(r0 + 1, c0)] + s * v[coarse.at(r0 + 1, c0 + 1)]);
        }
    }
    return out;
}

// The discrete operators of one level with mirrored ghosts.
struct Stencil {
    const Grid& g;
    std::uint32_t r, c, rm, rp, cm, cp;
    Stencil(const Grid& grid, std::uint32_t row, std::uint32_t col)
        : g(grid),
          r(row),
          c(col),
          rm(mirror(long(row) - 1, grid.rows)),
          rp(mirror(long(row) + 1, grid.rows)),
          cm(mirror(long(col) - 1, grid.cols)),
          cp(mirror(long(col) + 1, grid.cols)) {}
    // First derivatives are central differences over two spacings.
    double dy(const Image& v) const { return (v[g.at(r, cp)] - v[g.at(r, cm)]) / (2.0 * g.hy); }
    double dz(const Image& v) const { return (v[g.at(rp, c)] - v[g.at(rm, c)]) / (2.0 * g.hz); }
    double dyy(const Image& v) const {
        return (v[g.at(r, cp)] - 2.0 * v[g.at(r, c)] + v[g.at(r, cm)]) / (g.hy * g.hy);
    }
    double dzz(const Image& v) const {
        return (v[g.at(rp, c)] - 2.0 * v[g.at(r, c)] + v[g.at(rm, c)]) / (g.hz * g.hz);
    }
    // The cross derivative takes the four diagonal neighbours, divided by 4·hy·hz.
    double dyz(const Image& v) const {
        return (v[g.at(rp, cp)] - v[g.at(rp, cm)] - v[g.at(rm, cp)] + v[g.at(rm, cm)]) / (4.0 * g.hy * g.hz);
    }
};

// The residual G(φ, c) = log det(1 + D²φ) − log I + log I₀(x + ∇φ) − c and the
// coefficients of its derivative.
class Equation {
public:
    // The sampler refers to the level's grid and log I₀, so the Level must outlive the Equation.
    // The coefficient images stay unset until residual runs with keep_coefficients.
    Equation(const Level& level) : lv_(level), sampler_(level.grid, level.log_reference) {
        const std::size_t n = level.grid.size();
        a11_.resize(n);
        a22_.resize(n);
        a12_.resize(n);
        by_.resize(n);
        bz_.resize(n);
    }

    // False (and `out` incomplete) when D²ψ* is not positive definite somewhere.
    bool residual(const Image& phi, double c, Image& out, bool keep_coefficients) {
        const Grid& g = lv_.grid;
        for (std::uint32_t r = 0; r < g.rows; ++r) {
            for (std::uint32_t col = 0; col < g.cols; ++col) {
                const Stencil st(g, r, col);
                // M = 1 + D²φ is the Hessian of ψ = |x|²/2 + φ. It is positive definite exactly
                // when m11 > 0 and det > 0, and the negated comparisons also reject NaN.
                const double m11 = 1.0 + st.dyy(phi), m22 = 1.0 + st.dzz(phi), m12 = st.dyz(phi);
                const double det = m11 * m22 - m12 * m12;
                if (!(m11 > 0.0) || !(det > 0.0)) return false;
                const double gy = st.dy(phi), gz = st.dz(phi);
                // The displacement ∇φ in mm is turned into bins. With gz = 0.5 mm and hz = 0.25
                // mm, the sample is taken two rows further on.
                const auto s = sampler_.at(r + gz / g.hz, col + gy / g.hy);
                const std::size_t i = g.at(r, col);
                out[i] = std::log(det) - lv_.log_measured[i] + s.value - c;
                if (keep_coefficients) {
                    // These are the entries of M⁻¹, because the derivative of log det M along D²v
                    // is tr(M⁻¹ D²v). by and bz give the term ∇log I₀ · ∇v from moving the sample
                    // point.
                    a11_[i] = m22 / det;
                    a22_[i] = m11 / det;
                    a12_[i] = -m12 / det;
                    by_[i] = s.dy;
                    bz_[i] = s.dz;
                }
            }
        }
        return true;
    }

    // The derivative of G in the direction v (the Newton operator J).
    void jacobian(const Image& v, Image& out) const {
        const Grid& g = lv_.grid;
        for (std::uint32_t r = 0; r < g.rows; ++r) {
            for (std::uint32_t col = 0; col < g.cols; ++col) {
                const Stencil st(g, r, col);
                const std::size_t i = g.at(r, col);
                out[i] = a11_[i] * st.dyy(v) + a22_[i] * st.dzz(v) + 2.0 * a12_[i] * st.dyz(v) +
                         by_[i] * st.dy(v) + bz_[i] * st.dz(v);
            }
        }
    }

private:
    const Level& lv_;
    Sampler sampler_;
    Image a11_, a22_, a12_, by_, bz_;
};

// Right-preconditioned restarted GMRES for A x = b from x = 0 (Saad, Iterative
// Methods for Sparse Linear Systems, 2nd ed., Alg. 9.5); the iterations used.
template <typename Apply, typename Precondition>
int gmres(const Apply& apply, const Precondition& precondition, const Image& b, Image& x, double rel_tol,
          int restart, int max_iterations) {
    const std::size_t n = b.size();
    // x starts at zero, so a zero right-hand side returns at once with x = 0.
    std::fill(x.begin(), x.end(), 0.0);
    const double bnorm = std::sqrt(dotp(b, b));
    if (bnorm == 0.0) return 0;
    std::vector<Image> v(static_cast<std::size_t>(restart) + 1, Image(n));
    // h is the (restart + 1) × restart Hessenberg matrix stored row by row, so entry (j, k) sits
    // at j·restart + k.
    std::vector<double> h(static_cast<std::size_t>((restart + 1) * restart), 0.0), cs(restart), sn(restart),
        e(restart + 1);
    Image w(n), z(n), ax(n);
    int used = 0;
    // `used` counts inner steps across all restarts, so max_iterations bounds the total work.
    while (used < max_iterations) {
        // r = b − A M⁻¹ x̃ is kept as b − A x through x itself.
        apply(x, ax);
        for (std::size_t i = 0; i < n; ++i) v[0][i] = b[i] - ax[i];
        double beta = std::sqrt(dotp(v[0], v[0]));
        if (beta <= rel_tol * bnorm) break;
        for (double& vi : v[0]) vi /= beta;
        std::fill(e.begin(), e.end(), 0.0);
        e[0] = beta;
        int k = 0;
        for (; k < restart && used < max_iterations; ++k, ++used) {
            precondition(v[k], z);
            apply(z, w);
            // Modified Gram–Schmidt makes the new Krylov vector orthogonal to every earlier one.
            for (int j = 0; j <= k; ++j) {
                const double hjk = dotp(w, v[j]);
                h[j * restart + k] = hjk;
                for (std::size_t i = 0; i < n; ++i) w[i] -= hjk * v[j][i];
            }
            const double wn = std::sqrt(dotp(w, w));
            h[(k + 1) * restart + k] = wn;
            if (wn > 0.0) {
                for (std::size_t i = 0; i < n; ++i) v[k + 1][i] = w[i] / wn;
            }
            // Earlier Givens rotations are applied to the new column, and then a new rotation
            // zeroes its subdiagonal entry. After that, |e[k + 1]| is the residual norm of the
            // least-squares problem.
            for (int j = 0; j < k; ++j) {
                const double a = h[j * restart + k], bb = h[(j + 1) * restart + k];
                h[j * restart + k] = cs[j] * a + sn[j] * bb;
                h[(j + 1) * restart + k] = -sn[j] * a + cs[j] * bb;
            }
            const double a = h[k * restart + k], bb = h[(k + 1) * restart + k];
            const double d = std::hypot(a, bb);
            cs[k] = d > 0 ? a / d : 1.0;
            sn[k] = d > 0 ? bb / d : 0.0;
            h[k * restart + k] = d;
            h[(k + 1) * restart + k] = 0.0;
            e[k + 1] = -sn[k] * e[k];
            e[k] = cs[k] * e[k];
            // The loop stops on convergence or on breakdown (wn = 0). The extra ++k and ++used
            // count the step that the for-increment skips.
            if (std::fabs(e[k + 1]) <= rel_tol * bnorm || wn == 0.0) {
                ++k;
                ++used;
                break;
            }
        }
        // y = H⁻¹e, then x += M⁻¹ (V y).
        std::vector<double> y(k);
        // Back substitution on the upper-triangular rotated H. If the limit stops a cycle early,
        // its partial correction is still added.
        for (int i = k - 1; i >= 0; --i) {
            double s = e[i];
            for (int j = i + 1; j < k; ++j) s -= h[i * restart + j] * y[j];
            y[i] = s / h[i * restart + i];
        }
        std::fill(w.begin(), w.end(), 0.0);
        for (int j = 0; j < k; ++j) {
            for (std::size_t i = 0; i < n; ++i) w[i] += y[j] * v[j][i];
        }
        precondition(w, z);
        for (std::size_t i = 0; i < n; ++i) x[i] += z[i];
        // Otherwise the true residual b − A x is recomputed at the top of the loop and a new cycle
        // begins.
        if (k > 0 && std::fabs(e[k]) <= rel_tol * bnorm) break;
    }
    return used;
}

struct LevelResult {
    int iterations = 0;
    int krylov = 0;
    double residual = 0.0;
    bool converged = false;
};

// Newton's method on one level from (phi, c), which must be convex.
Result<LevelResult> newton(const Level& level, Image& phi, double& c, double tolerance,
                           const SolverOptions& options, const ProgressSink& progress) {
    const Grid& g = level.grid;
    const std::size_t n = g.size();
    // The Laplacian preconditioner is built once for each level.
    auto poisson = NeumannPoisson::create(g);
    if (!poisson) return fail(std::move(poisson.error()));
    Equation eq(level);
    Image res(n), trial_res(n), rhs(n), z(n), step(n), trial(n), scratch(n);

    LevelResult out;
    if (!eq.residual(phi, c, res, true)) return fail("the starting potential is not convex");
    double norm = rms(res), previous = norm;
    // The unknown z carries the step of φ in its zero-mean part and the step of
    // c in its mean: K z = J(z − z̄) − z̄. The preconditioner inverts the same
    // structure with Δ in place of J.
    const auto apply = [&](const Image& in, Image& result) {
        // J differentiates only, so it ignores constants and the mean of z is free. Because ∂G/∂c
        // = −1, that mean stands for the step of c, and K z = −G solves J δφ − δc = −G.
        const double m = mean(in);
        for (std::size_t i = 0; i < n; ++i) scratch[i] = in[i] - m;
        eq.jacobian(scratch, result);
        for (double& x : result) x -= m;
    };
    const auto precondition = [&](const Image& in, Image& result) {
        const double m = mean(in);
        // Subtracting the input's mean inverts the −z̄ term, since K sends a constant m to −m.
        poisson->solve(in, result);
        for (double& x : result) x -= m;
    };
    // GMRES starts with a loose relative tolerance of 0.1.
    double forcing = 0.1;
    while (norm > tolerance && out.iterations < options.max_newton) {
        for (std::size_t i = 0; i < n; ++i) rhs[i] = -res[i];
        out.krylov += gmres(apply, precondition, rhs, z, forcing, options.krylov_restart, options.max_krylov);
        // The mean of the solution is the step of c, and what remains is the zero-mean step of φ.
        const double dc = mean(z);
        for (std::size_t i = 0; i < n; ++i) step[i] = z[i] - dc;

        double t = 1.0;
        bool accepted = false;
        double trial_norm = norm;
        // t runs through 1, ½, …, 2⁻³⁰. A trial that is not convex is skipped and t still halves.
        for (int halving = 0; halving <= kMaxHalvings; ++halving, t *= 0.5) {
            for (std::size_t i = 0; i < n; ++i) trial[i] = phi[i] + t * step[i];
            if (!eq.residual(trial, c + t * dc, trial_res, false)) continue;
            trial_norm = rms(trial_res);
            // Armijo's test: with t = 0.5 the trial must reach at most 0.99995 of the current
            // norm.
            if (trial_norm <= (1.0 - kSufficientDecrease * t) * norm) {
                accepted = true;
                break;
            }
        }
        ++out.iterations;
        if (!accepted) break;  // no convex step lowers the residual: stalled
        // After the swap, `trial` holds the old φ and is overwritten in the next iteration.
        phi.swap(trial);
        c += t * dc;
        // This recomputes the residual at the same φ and c as the accepted trial, now keeping the
        // coefficients, so it passes again and the next jacobian uses the new φ.
        eq.residual(phi, c, res, true);
        previous = norm;
        norm = rms(res);
        // Eisenstat–Walker forcing (choice 2, γ = 0.9, α = 2) with safeguards.
        forcing = std::clamp(0.9 * (norm / previous) * (norm / previous), 1e-4, 0.5);
        if (progress) {
            progress(fmt::format("Monge–Ampère {}×{}: iteration {}, residual {}, step {}, GMRES {}", g.cols,
                                 g.rows, out.iterations, sci(norm, 2), display(t), out.krylov));
        }
    }
    out.residual = norm;
    // Stays false when Newton stalls or reaches max_newton.
    out.converged = norm <= tolerance;
    return out;
}

// Needs positive inputs, which check_inputs makes sure of.
Image logs(const Image& v) {
    Image out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::log(v[i]);
    return out;
}

// The Monge–Ampère residual of φ per bin (NaN where not convex), with c = 0.
Image pointwise_residual(const Grid& g, const Image& phi, const Image& measured, const Image& reference) {
    const Image log_reference = logs(reference);
    const Sampler sampler(g, log_reference);
    // Bins where φ is not convex keep the NaN.
    Image out(g.size(), std::numeric_limits<double>::quiet_NaN());
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            const LocalShape s = local_shape(g, phi, r, c);
            if (!s.convex()) continue;
            const auto i0 = sampler.at(r + s.gz / g.hz, c + s.gy / g.hy);
            out[g.at(r, c)] = std::log(s.det()) - std::log(measured[g.at(r, c)]) + i0.value;
        }
    }
    return out;
}

Result<void> check_inputs(const Grid& grid, const Image& measured, const Image& reference) {
    // Fewer than four bins per side are refused.
    if (grid.rows < 4 || grid.cols < 4)
        return fail(fmt::format("{}×{} bins are too few to invert", grid.cols, grid.rows));
    if (measured.size() != grid.size() || reference.size() != grid.size()) {
        return fail("the images do not match the grid");
    }
    for (std::size_t i = 0; i < grid.size(); ++i) {
        // The negated comparisons also catch NaN.
        if (!(measured[i] > 0.0) || !std::isfinite(measured[i]) || !(reference[i] > 0.0) ||
            !std::isfinite(reference[i])) {
            // The flat index is split by the column count: with 100 columns, index 250 is row 2,
            // column 50.
            return fail(
                fmt::format("bin (row {}, column {}) has no positive fluence", i / grid.cols, i % grid.cols));
        }
    }
    return {};
}

}  // namespace

double LocalShape::max_eigenvalue() const {
    // The larger eigenvalue of the symmetric matrix [[1 + hyy, hyz], [hyz, 1 + hzz]], in closed
    // form.
    const double a = 1.0 + hyy, d = 1.0 + hzz;
    return 0.5 * (a + d) + std::sqrt(0.25 * (a - d) * (a - d) + hyz * hyz);
}

LocalShape local_shape(const Grid& grid, const Image& phi, std::uint32_t r, std::uint32_t c) {
    const Stencil st(grid, r, c);
    return {st.dy(phi), st.dz(phi), st.dyy(phi), st.dzz(phi), st.dyz(phi)};
}

Result<Potential> solve_linear(const Grid& grid, const Image& measured, const Image& reference) {
    if (auto r = check_inputs(grid, measured, reference); !r) return fail(std::move(r.error()));
    auto poisson = NeumannPoisson::create(grid);
    if (!poisson) return fail(std::move(poisson.error()));
    Image source(grid.size());
    // The small-deflection form Δφ = I/I₀ − 1.
    for (std::size_t i = 0; i < grid.size(); ++i) source[i] = measured[i] / reference[i] - 1.0;
    Potential out;
    out.phi.resize(grid.size());
    poisson->solve(source, out.phi);
    // The residual of the discrete Poisson equation (round-off only).
    Image lap(grid.size());
    neumann_laplacian(grid, out.phi, lap);
    const double m = mean(source);
    // The Laplacian is compared with the mean-free source, the only part a Neumann problem can
    // match.
    for (std::size_t i = 0; i < grid.size(); ++i) lap[i] -= source[i] - m;
    out.report.method = "linear";
    out.report.iterations = out.report.total_iterations = 1;
    out.report.residual_rms = rms(lap);
    // log(1 + m) is the log of the mean ratio I/I₀. The per-bin residual below uses c = 0 and
    // nothing is subtracted from it.
    out.report.mass_log_ratio = std::log1p(m);
    out.residual = pointwise_residual(grid, out.phi, measured, reference);
    return out;
}

Result<Potential> solve_monge_ampere(const Grid& grid, const Image& measured, const Image& reference,
                                     const SolverOptions& options, const ProgressSink& progress) {
    if (auto r = check_inputs(grid, measured, reference); !r) return fail(std::move(r.error()));
    // The hierarchy, finest first.
    std::vector<Level> levels;
    levels.push_back({grid, logs(measured), logs(reference)});
    {
        Grid g = grid;
        Image m = measured, ref = reference;
        // Halving continues while both sides are even and each half keeps at least 16 bins. For
        // 256 × 192 the levels are 256 × 192, 128 × 96, 64 × 48 and 32 × 24; the last stops
        // because 24/2 = 12 is below 16.
        while (g.rows % 2 == 0 && g.cols % 2 == 0 && g.rows / 2 >= kCoarsestBins &&
               g.cols / 2 >= kCoarsestBins) {
            m = coarsen(g, m);
            ref = coarsen(g, ref);
            g = g.coarser();
            levels.push_back({g, logs(m), logs(ref)});
        }
    }

    Potential out;
    out.report.method = "monge-ampere";
    out.report.levels = static_cast<int>(levels.size());
    // φ = 0 on the coarsest level is the identity map, which is convex.
    Image phi(levels.back().grid.size(), 0.0);
    double c = 0.0;
    // k counts down from the coarsest level (the last) to the finest (index 0).
    for (std::size_t k = levels.size(); k-- > 0;) {
        const Level& level = levels[k];
        if (k + 1 < levels.size()) {
            phi = prolong(levels[k + 1].grid, phi, level.grid);
            // Interpolation may bend a nearly flat direction past convexity:
            // shrink towards the identity map until it is convex again.
            Equation probe(level);
            Image scratch(level.grid.size());
            // After 30 halvings without convexity, newton refuses φ with its "not convex" error.
            for (int i = 0; i < kMaxHalvings && !probe.residual(phi, c, scratch, false); ++i) {
                for (double& x : phi) x *= 0.5;
            }
        }
        const bool finest = k == 0;
        // Coarse levels stop at 1e-4 because they only give a starting point; the finest uses the
        // requested tolerance.
        auto result = newton(level, phi, c, finest ? options.tolerance : kCoarseTolerance, options, progress);
        if (!result) return fail(std::move(result.error()));
        out.report.total_iterations += result->iterations;
        out.report.krylov_iterations += result->krylov;
        if (finest) {
            out.report.iterations = result->iterations;
            out.report.residual_rms = result->residual;
            out.report.converged = result->converged;
        }
    }
    // c is the constant that takes up any mismatch between the logs of the two fluences.
    out.report.mass_log_ratio = c;
    // Only derivatives of φ enter the equation, so its constant is fixed by making the mean zero.
    const double m = mean(phi);
    for (double& x : phi) x -= m;
    out.phi = std::move(phi);
    out.residual = pointwise_residual(grid, out.phi, measured, reference);
    // Subtracting c makes the per-bin residual match the equation Newton solved.
    for (double& x : out.residual) x -= c;
    return out;
}

}  // namespace tarvosk::inversion
