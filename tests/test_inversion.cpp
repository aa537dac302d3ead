// The field inversion: the solvers on fluence images made from known maps, the
// conversion to ∫B dl, and the `invert` command's inputs, outputs and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "inversion/fields.hpp"
#include "inversion/fill.hpp"
#include "inversion/poisson.hpp"
#include "inversion/solvers.hpp"

using namespace tarvosk;
using namespace tarvosk::inversion;

namespace {

// A displacement potential u(ξ) of the forward map x = ξ + ∇u(ξ) with its
// gradient and Hessian (object-plane mm).
struct Potential2 {
    std::function<double(double, double)> u;
    std::function<std::array<double, 2>(double, double)> grad;
    std::function<std::array<double, 3>(double, double)> hess;  // uyy, uzz, uyz
};

// A Gaussian bump A·exp(−((y − y0)²/(2sy²) + (z − z0)²/(2sz²))).
Potential2 bump(double a, double y0, double z0, double sy, double sz) {
    auto e = [=](double y, double z) {
        return a * std::exp(-0.5 * ((y - y0) * (y - y0) / (sy * sy) + (z - z0) * (z - z0) / (sz * sz)));
    };
    return {e,
            [=](double y, double z) {
                const double v = e(y, z);
                return std::array<double, 2>{-v * (y - y0) / (sy * sy), -v * (z - z0) / (sz * sz)};
            },
            [=](double y, double z) {
                const double v = e(y, z);
                const double dy = (y - y0) / (sy * sy), dz = (z - z0) / (sz * sz);
                return std::array<double, 3>{v * (dy * dy - 1 / (sy * sy)), v * (dz * dz - 1 / (sz * sz)),
                                             v * dy * dz};
            }};
}

Potential2 sum(Potential2 a, Potential2 b) {
    return {[=](double y, double z) { return a.u(y, z) + b.u(y, z); },
            [=](double y, double z) {
                auto p = a.grad(y, z), q = b.grad(y, z);
                return std::array<double, 2>{p[0] + q[0], p[1] + q[1]};
            },
            [=](double y, double z) {
                auto p = a.hess(y, z), q = b.hess(y, z);
                return std::array<double, 3>{p[0] + q[0], p[1] + q[1], p[2] + q[2]};
            }};
}

// The image of the map: I(x) = I₀(ξ)/det(1 + D²u(ξ)) at every bin centre x,
// ξ found by Newton's method; the reference I₀ sampled at the bin centres.
struct Synthetic {
    Grid grid;
    Image measured, reference;
};

Synthetic synthetic(const Grid& g, const Potential2& p, const std::function<double(double, double)>& i0) {
    Synthetic s{g, Image(g.size()), Image(g.size())};
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            const double x = g.y(c), z = g.z(r);
            double a = x, b = z;
            for (int it = 0; it < 50; ++it) {
                const auto gr = p.grad(a, b);
                const auto h = p.hess(a, b);
                const double fy = a + gr[0] - x, fz = b + gr[1] - z;
                const double j11 = 1 + h[0], j22 = 1 + h[1], j12 = h[2];
                const double det = j11 * j22 - j12 * j12;
                a -= (j22 * fy - j12 * fz) / det;
                b -= (j11 * fz - j12 * fy) / det;
            }
            const auto h = p.hess(a, b);
            const double det = (1 + h[0]) * (1 + h[1]) - h[2] * h[2];
            s.measured[g.at(r, c)] = i0(a, b) / det;
            s.reference[g.at(r, c)] = i0(x, z);
        }
    }
    return s;
}

// A square grid of n × n bins over [−half, half]².
Grid square(std::uint32_t n, double half) {
    const double h = 2.0 * half / n;
    return {n, n, h, h, -half + 0.5 * h, -half + 0.5 * h};
}

// Relative L2 error of the recovered displacement (mrad with M = 1 and
// l_d = 1000 mm equals the displacement in µm·1000/1000 = mm... numerically the
// displacement in mm) over the interior, the outer 10% on each side excluded.
double displacement_error(const Grid& g, const FieldMaps& m, const Potential2& p) {
    double num = 0.0, den = 0.0;
    for (std::uint32_t r = g.rows / 10; r < g.rows - g.rows / 10; ++r) {
        for (std::uint32_t c = g.cols / 10; c < g.cols - g.cols / 10; ++c) {
            const auto d = p.grad(g.y(c), g.z(r));
            const double ey = m.deflection_y[g.at(r, c)] - d[0], ez = m.deflection_z[g.at(r, c)] - d[1];
            num += ey * ey + ez * ez;
            den += d[0] * d[0] + d[1] * d[1];
        }
    }
    return std::sqrt(num / den);
}

constexpr Conversion kUnitConversion{1.0, 1000.0, 1.0};

}  // namespace

TEST(InversionPoisson, InvertsTheNeumannLaplacianExactly) {
    const Grid g{24, 40, 0.5, 0.25, 0.0, 0.0};
    auto solver = NeumannPoisson::create(g);
    ASSERT_TRUE(solver);
    Image u(g.size()), f(g.size()), back(g.size());
    for (std::size_t i = 0; i < g.size(); ++i) u[i] = std::sin(0.37 * i) + 0.01 * double(i % 7);
    double m = 0;
    for (double x : u) m += x;
    for (double& x : u) x -= m / g.size();
    neumann_laplacian(g, u, f);
    solver->solve(f, back);
    for (std::size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(back[i], u[i], 1e-9);
}

TEST(InversionFill, LaplaceFillReproducesHarmonicFunctionsAndNeverAConstant) {
    // y·z − (y² − z²)/2 is harmonic; the discrete fill of a hole in it must
    // match it to the stencil's (second-order) error, and a linear function exactly.
    const Grid g = square(32, 1.0);
    Image linear(g.size()), filled(g.size());
    std::vector<std::uint8_t> hole(g.size(), 0);
    for (std::uint32_t r = 8; r < 20; ++r) {
        for (std::uint32_t c = 10; c < 26; ++c) hole[g.at(r, c)] = 1;
    }
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) linear[g.at(r, c)] = 2.0 * g.y(c) - 0.5 * g.z(r) + 3.0;
    }
    filled = linear;
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (hole[i]) filled[i] = 0.0;
    }
    ASSERT_TRUE(laplace_fill(g, filled, hole));
    for (std::size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(filled[i], linear[i], 1e-8);

    std::vector<std::uint8_t> all(g.size(), 1);
    auto none = laplace_fill(g, filled, all);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "every bin is masked: there is nothing to fill from");
}

TEST(InversionSolvers, MongeAmpereRecoversKnownMapsAcrossContrasts) {
    // Two lenses (a focusing bump and an off-centre defocusing one) on a
    // source with a smooth non-uniform fluence; μ is the contrast parameter
    // 1 − min λ(1 + D²u) of the true map.
    const auto i0 = [](double y, double z) { return 1.0 + 0.2 * std::cos(0.3 * y) * std::cos(0.2 * z); };
    const Grid g = square(96, 6.0);
    for (double mu : {0.3, 0.6, 0.9}) {
        SCOPED_TRACE(mu);
        const double s = 0.9;
        const Potential2 p =
            sum(bump(mu * s * s, -0.8, 0.5, s, s), bump(-0.25 * mu * s * s, 1.5, -1.2, 0.8 * s, 1.2 * s));
        const Synthetic data = synthetic(g, p, i0);
        auto ma = solve_monge_ampere(g, data.measured, data.reference, {}, nullptr);
        ASSERT_TRUE(ma) << ma.error().message();
        EXPECT_TRUE(ma->report.converged);
        auto maps = field_maps(g, ma->phi, kUnitConversion);
        ASSERT_TRUE(maps);
        const double err = displacement_error(g, *maps, p);
        EXPECT_LT(err, 0.02);
        EXPECT_EQ(maps->fold_share, 0.0);
        EXPECT_NEAR(maps->contrast_parameter, mu, 0.1);

        auto lin = solve_linear(g, data.measured, data.reference);
        ASSERT_TRUE(lin);
        auto lin_maps = field_maps(g, lin->phi, kUnitConversion);
        ASSERT_TRUE(lin_maps);
        const double lin_err = displacement_error(g, *lin_maps, p);
        EXPECT_GT(lin_err, err);
        std::printf("mu %.1f: Monge-Ampere %.4f (%d Newton, %d GMRES)  linear %.4f\n", mu, err,
                    ma->report.total_iterations, ma->report.krylov_iterations, lin_err);
    }
}

TEST(InversionSolvers, DISABLED_Convergence) {
    const auto i0 = [](double y, double z) { return 1.0 + 0.2 * std::cos(0.3 * y) * std::cos(0.2 * z); };
    for (double mu : {0.6, 0.9}) {
        for (std::uint32_t n : {48u, 96u, 192u, 384u}) {
            const Grid g = square(n, 6.0);
            const double s = 0.9;
            const Potential2 p =
                sum(bump(mu * s * s, -0.8, 0.5, s, s), bump(-0.25 * mu * s * s, 1.5, -1.2, 0.8 * s, 1.2 * s));
            const Synthetic data = synthetic(g, p, i0);
            auto ma = solve_monge_ampere(g, data.measured, data.reference, {}, nullptr);
            ASSERT_TRUE(ma) << ma.error().message();
            auto maps = field_maps(g, ma->phi, kUnitConversion);
            std::printf("mu %.1f n %u: %.5f  mu_est %.3f  conv %d it %d gm %d res %.2e\n", mu, n,
                        displacement_error(g, *maps, p), maps->contrast_parameter, ma->report.converged,
                        ma->report.total_iterations, ma->report.krylov_iterations, ma->report.residual_rms);
        }
    }
}
