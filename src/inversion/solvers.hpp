// The two inversions of a fluence image, both for the same unknown: the
// potential of the map that takes a proton's landing point back to where it
// crossed the object plane.
//
// Coordinates are object-plane millimetres: a detector point X is scaled back
// as x = X/M + offset, so an undeflected proton lands at x = ξ, the point where
// it crossed the object plane. Deflected, it lands at x = ξ + (l_d/M)·α(ξ). The
// map x ↦ ξ is the gradient of a convex potential ψ*(x) = |x|²/2 + φ(x) (the
// deflection of a magnetic field confined to the object is curl-free), and
// counting protons on both sides gives the Monge–Ampère equation
//
//     det D²ψ*(x) = I(x) / I₀(∇ψ*(x)),
//
// with I the measured and I₀ the undeflected fluence (protons per bin, the same
// total), and the second boundary condition: ∇ψ* maps the rectangle onto
// itself, i.e. ∂φ/∂n = 0 on its edges (Kugland et al., Rev. Sci. Instrum. 83,
// 101301 (2012); Bott et al., J. Plasma Phys. 83, 905830614 (2017)).
// Linearised (det(1 + D²φ) ≈ 1 + Δφ, I₀(∇ψ*) ≈ I₀(x)) it is Poisson's equation
// Δφ = I/I₀ − 1.
//
// Solving in the detector's coordinates keeps the measured, noisy image out of
// every interpolation and derivative: it enters only as the right-hand side,
// while the smooth I₀ is the one sampled at the moving points ∇ψ*.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "inversion/grid.hpp"

namespace tarvosk::inversion {

// Progress lines of a long solve ("Monge–Ampère 128×128: iteration 3 ...").
using ProgressSink = std::function<void(std::string_view)>;

struct SolverOptions {
    double tolerance = 1e-7;  // RMS of the log-density residual at the finest level
    int max_newton = 40;      // Newton iterations per level
    int krylov_restart = 40;  // GMRES(m)
    int max_krylov = 400;     // GMRES iterations per Newton step
};

struct SolveReport {
    std::string method;         // "linear" or "monge-ampere"
    int iterations = 0;         // Newton iterations at the finest level (1 for linear)
    int total_iterations = 0;   // over all levels
    int krylov_iterations = 0;  // GMRES iterations over all levels
    int levels = 1;             // grids from coarse to fine
    double residual_rms = 0.0;  // RMS of the solved equation's residual
    // The constant c of log det D²ψ* − log I + log I₀(∇ψ*) = c: the log of the
    // mismatch of the two totals as the discrete equation sees it (0 ideally).
    double mass_log_ratio = 0.0;
    bool converged = true;
};

// The potential and what the solver says about it.
struct Potential {
    Image phi;       // φ(x) = ψ*(x) − |x|²/2, mm², zero mean
    Image residual;  // the Monge–Ampère residual of this φ per bin (NaN where D²ψ* is not positive definite)
    SolveReport report;
};

// The discrete Hessian and gradient of φ at one bin (mirrored ghosts outside):
// central differences, the mixed derivative from the four diagonal neighbours.
struct LocalShape {
    double gy, gz;         // ∂φ/∂y, ∂φ/∂z (mm)
    double hyy, hzz, hyz;  // second derivatives (dimensionless)
    // D²ψ* = 1 + D²φ positive definite: the map is locally a convex gradient.
    bool convex() const { return 1.0 + hyy > 0.0 && (1.0 + hyy) * (1.0 + hzz) - hyz * hyz > 0.0; }
    double det() const { return (1.0 + hyy) * (1.0 + hzz) - hyz * hyz; }
    // The larger eigenvalue of D²ψ*: the local compression of the forward map
    // ξ ↦ x is its inverse.
    double max_eigenvalue() const;
};
LocalShape local_shape(const Grid& grid, const Image& phi, std::uint32_t r, std::uint32_t c);

// Δφ = I/I₀ − 1 with ∂φ/∂n = 0, by the cosine transform.
Result<Potential> solve_linear(const Grid& grid, const Image& measured, const Image& reference);

// The Monge–Ampère equation by Newton's method: each step solves the
// linearised equation tr((D²ψ*)⁻¹D²δ) + ∇log I₀(∇ψ*)·∇δ − δc = −residual by
// GMRES preconditioned with the Neumann Laplacian, then a line search halves the
// step until D²ψ* stays positive definite in every bin (the discrete potential
// stays convex) and the residual falls. Started on a 2×2-binned copy of the
// data and refined level by level (nested iteration), so that the finest grid
// needs a few steps (Benamou, Froese & Oberman, ESAIM: M2AN 44, 737 (2010) for
// Newton on the convexity-preserving discretisation; Kelley, Iterative Methods
// for Linear and Nonlinear Equations (1995) for Newton–GMRES). Both images must
// be positive everywhere.
Result<Potential> solve_monge_ampere(const Grid& grid, const Image& measured, const Image& reference,
                                     const SolverOptions& options, const ProgressSink& progress);

}  // namespace tarvosk::inversion
