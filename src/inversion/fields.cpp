#include "inversion/fields.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "inversion/fill.hpp"
#include "inversion/solvers.hpp"

namespace tarvosk::inversion {

namespace {

constexpr double kInsideTolerance = 1e-9;

struct Point {
    double y, z;
};

double cross(Point a, Point b) { return a.y * b.z - a.z * b.y; }
Point operator-(Point a, Point b) { return {a.y - b.y, a.z - b.z}; }

// (s, t) ∈ [0, 1]² with Q(s, t) = target for the bilinear quad Q through
// p00, p01 (s = 1), p10 (t = 1), p11, by Newton's method; none when the target
// lies outside the quad.
std::optional<std::pair<double, double>> inverse_bilinear(Point p00, Point p01, Point p10, Point p11,
                                                          Point target) {
    const Point a = p01 - p00, b = p10 - p00;
    const Point e{p11.y - p10.y - p01.y + p00.y, p11.z - p10.z - p01.z + p00.z};
    double s = 0.5, t = 0.5;
    for (int it = 0; it < 12; ++it) {
        const Point q{p00.y + s * a.y + t * b.y + s * t * e.y, p00.z + s * a.z + t * b.z + s * t * e.z};
        const Point f = q - target;
        const Point qs{a.y + t * e.y, a.z + t * e.z}, qt{b.y + s * e.y, b.z + s * e.z};
        const double det = cross(qs, qt);
        if (det == 0.0 || !std::isfinite(det)) return std::nullopt;
        const double ds = (f.y * qt.z - f.z * qt.y) / det;
        const double dt = (qs.y * f.z - qs.z * f.y) / det;
        s -= ds;
        t -= dt;
        if (std::fabs(ds) < 1e-13 && std::fabs(dt) < 1e-13) break;
    }
    if (s < -kInsideTolerance || t < -kInsideTolerance || s > 1 + kInsideTolerance ||
        t > 1 + kInsideTolerance) {
        return std::nullopt;
    }
    return std::make_pair(std::clamp(s, 0.0, 1.0), std::clamp(t, 0.0, 1.0));
}

// The map at the corners of the image's bins: the proton that lands on the
// corner x crossed the object plane at ξ = x + ∇φ, the gradient taken across
// the four bins that meet there (mirrored at the edges, where the normal
// component vanishes and the edge maps onto itself). The quadrilateral of a
// bin's four mapped corners is the part of the object plane whose protons
// land in that bin, and its sides are the same second differences of φ the
// solver's Hessian holds: carried back through these cells, the deflection
// puts into every bin the protons the solution assigns to it.
struct CornerMap {
    std::uint32_t rows = 0, cols = 0;  // bins; (rows + 1) × (cols + 1) corners
    std::vector<Point> xi;
    std::array<Image, 3> values;  // α_y, α_z (mrad), ψ − |ξ|²/2 (mm²)

    std::size_t at(std::uint32_t r, std::uint32_t c) const { return std::size_t{r} * (cols + 1) + c; }
};

// Signed area of the mapped bin (r, c): half the cross product of its diagonals.
double mapped_area(const CornerMap& m, std::uint32_t r, std::uint32_t c) {
    const Point p00 = m.xi[m.at(r, c)], p01 = m.xi[m.at(r, c + 1)], p10 = m.xi[m.at(r + 1, c)],
                p11 = m.xi[m.at(r + 1, c + 1)];
    return 0.5 * cross(p11 - p00, p10 - p01);
}

bool mapped_monotone(const CornerMap& m, std::uint32_t r, std::uint32_t c) {
    const Point p00 = m.xi[m.at(r, c)], p01 = m.xi[m.at(r, c + 1)], p10 = m.xi[m.at(r + 1, c)],
                p11 = m.xi[m.at(r + 1, c + 1)];
    return cross(p01 - p00, p10 - p00) > 0.0 && cross(p11 - p01, p00 - p01) > 0.0 &&
           cross(p00 - p10, p11 - p10) > 0.0 && cross(p10 - p11, p01 - p11) > 0.0;
}

void conserve_areas(const Grid& g, const Image& phi, const Conversion& k, CornerMap& m);

CornerMap corner_map(const Grid& g, const Image& phi, const Conversion& k, bool conserve = true) {
    CornerMap m{g.rows, g.cols, {}, {}};
    m.xi.resize(std::size_t{g.rows + 1} * (g.cols + 1));
    for (auto& v : m.values) v.resize(m.xi.size());
    const double to_mrad = 1000.0 * k.magnification / k.object_detector_mm;
    for (std::uint32_t r = 0; r <= g.rows; ++r) {
        const std::uint32_t r0 = mirror(long(r) - 1, g.rows), r1 = mirror(long(r), g.rows);
        for (std::uint32_t c = 0; c <= g.cols; ++c) {
            const std::uint32_t c0 = mirror(long(c) - 1, g.cols), c1 = mirror(long(c), g.cols);
            const double p00 = phi[g.at(r0, c0)], p01 = phi[g.at(r0, c1)], p10 = phi[g.at(r1, c0)],
                         p11 = phi[g.at(r1, c1)];
            const double gy = c0 == c1 ? 0.0 : 0.5 * ((p01 - p00) + (p11 - p10)) / g.hy;
            const double gz = r0 == r1 ? 0.0 : 0.5 * ((p10 - p00) + (p11 - p01)) / g.hz;
            const std::size_t i = m.at(r, c);
            m.xi[i] = {g.y(c - 0.5) + gy, g.z(r - 0.5) + gz};
            m.values[0][i] = -gy * to_mrad;
            m.values[1][i] = -gz * to_mrad;
            // ψ(ξ) = ξ·x − |x|²/2 − φ(x); minus |ξ|²/2 that is −|∇φ|²/2 − φ(x).
            m.values[2][i] = -0.5 * (gy * gy + gz * gz) - 0.25 * (p00 + p01 + p10 + p11);
        }
    }
    if (conserve) conserve_areas(g, phi, k, m);
    return m;
}

// The corners from averaged gradients give each mapped bin an area that is the
// solver's det D²ψ*·h_y·h_z only while φ is smooth over a few bins: the corner
// of four bins averages their Hessians. Where the image changes within a bin
// (a bright ring one bin wide) the mapped bins then hold a blurred copy of the
// image, and protons pushed through the map would not land where the solution
// puts them. The corners are moved, as little as possible, until every mapped
// bin has the area the solver's stencil gives it, A_k(ξ) = h_y·h_z·det_k:
// Gauss–Newton on the bilinear areas with the least-norm step
// δ = Jᵀ(JJᵀ)⁻¹(−R) (conjugate gradients on JJᵀ). Edge corners slide along
// their edge (the boundary maps onto itself), the four outer corners stay. A
// step that would turn a bin inside out is halved; the map is left as it was
// when φ is not convex everywhere or the areas do not improve.
constexpr int kAreaNewtonSteps = 6;
constexpr int kAreaCgIterations = 150;
constexpr double kAreaCgTolerance = 1e-3;  // relative residual of each linear solve
constexpr double kAreaTolerance = 1e-6;    // RMS of (A − target)/target
constexpr double kAreaDamping = 1e-3;      // μ of the least-squares step, in units of (h_y·h_z)²

void conserve_areas(const Grid& g, const Image& phi, const Conversion& k, CornerMap& m) {
    const std::size_t n = g.size();
    const double cell = g.hy * g.hz;
    Image target(n);
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            const LocalShape s = local_shape(g, phi, r, c);
            if (!s.convex()) return;
            target[g.at(r, c)] = cell * s.det();
        }
    }
    // The mapped bins tile the rectangle: their areas add up to its area
    // whatever the corners do, so the targets are scaled to that total (the
    // solver's equation holds up to the same constant factor).
    double total = 0.0;
    for (double t : target) total += t;
    const double scale = cell * double(n) / total;
    for (double& t : target) t *= scale;
    const auto misfit = [&](const CornerMap& map, Image& res) {
        double sum = 0.0;
        for (std::uint32_t r = 0; r < g.rows; ++r) {
            for (std::uint32_t c = 0; c < g.cols; ++c) {
                const std::size_t i = g.at(r, c);
                res[i] = mapped_area(map, r, c) - target[i];
                sum += (res[i] / target[i]) * (res[i] / target[i]);
            }
        }
        return std::sqrt(sum / double(n));
    };
    // Which components of a corner may move.
    const auto free_y = [&](std::uint32_t c) { return c > 0 && c < g.cols; };
    const auto free_z = [&](std::uint32_t r) { return r > 0 && r < g.rows; };

    Image res(n);
    double rms = misfit(m, res);
    for (int step = 0; step < kAreaNewtonSteps && rms > kAreaTolerance; ++step) {
        // ∂A_k/∂corner for the four corners of every bin: A = ½ d1 × d2 with
        // d1 = p11 − p00, d2 = p10 − p01.
        std::vector<std::array<Point, 4>> grad(n);
        for (std::uint32_t r = 0; r < g.rows; ++r) {
            for (std::uint32_t c = 0; c < g.cols; ++c) {
                const Point d1 = m.xi[m.at(r + 1, c + 1)] - m.xi[m.at(r, c)];
                const Point d2 = m.xi[m.at(r + 1, c)] - m.xi[m.at(r, c + 1)];
                const Point a{0.5 * d2.z, -0.5 * d2.y}, b{-0.5 * d1.z, 0.5 * d1.y};
                grad[g.at(r, c)] = {Point{-a.y, -a.z}, Point{-b.y, -b.z}, b, a};  // p00, p01, p10, p11
            }
        }
        std::vector<Point> corner(m.xi.size());
        // v = Jᵀy on the free components.
        const auto transpose = [&](const Image& y, std::vector<Point>& v) {
            std::fill(v.begin(), v.end(), Point{0.0, 0.0});
            for (std::uint32_t r = 0; r < g.rows; ++r) {
                for (std::uint32_t c = 0; c < g.cols; ++c) {
                    const std::size_t i = g.at(r, c);
                    const std::size_t ids[4] = {m.at(r, c), m.at(r, c + 1), m.at(r + 1, c),
                                                m.at(r + 1, c + 1)};
                    for (int q = 0; q < 4; ++q) {
                        v[ids[q]].y += grad[i][q].y * y[i];
                        v[ids[q]].z += grad[i][q].z * y[i];
                    }
                }
            }
            for (std::uint32_t r = 0; r <= g.rows; ++r) {
                for (std::uint32_t c = 0; c <= g.cols; ++c) {
                    if (!free_y(c)) v[m.at(r, c)].y = 0.0;
                    if (!free_z(r)) v[m.at(r, c)].z = 0.0;
                }
            }
        };
        const auto forward = [&](const std::vector<Point>& v, Image& out) {
            for (std::uint32_t r = 0; r < g.rows; ++r) {
                for (std::uint32_t c = 0; c < g.cols; ++c) {
                    const std::size_t i = g.at(r, c);
                    const std::size_t ids[4] = {m.at(r, c), m.at(r, c + 1), m.at(r + 1, c),
                                                m.at(r + 1, c + 1)};
                    double sum = 0.0;
                    for (int q = 0; q < 4; ++q)
                        sum += grad[i][q].y * v[ids[q]].y + grad[i][q].z * v[ids[q]].z;
                    out[i] = sum;
                }
            }
        };
        // CG on (JJᵀ + μ)y = −R, preconditioned by its diagonal: the damping μ
        // leaves out the patterns of areas no motion of the corners can change
        // (a checkerboard).
        const double damping = kAreaDamping * cell * cell;
        Image diagonal(n, damping);
        for (std::uint32_t r = 0; r < g.rows; ++r) {
            for (std::uint32_t c = 0; c < g.cols; ++c) {
                const std::size_t i = g.at(r, c);
                const bool fy[4] = {free_y(c), free_y(c + 1), free_y(c), free_y(c + 1)};
                const bool fz[4] = {free_z(r), free_z(r), free_z(r + 1), free_z(r + 1)};
                for (int q = 0; q < 4; ++q) {
                    if (fy[q]) diagonal[i] += grad[i][q].y * grad[i][q].y;
                    if (fz[q]) diagonal[i] += grad[i][q].z * grad[i][q].z;
                }
            }
        }
        Image y(n, 0.0), rr(n), p(n), ap(n), z(n);
        double rho = 0.0, norm0 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            rr[i] = -res[i];
            z[i] = rr[i] / diagonal[i];
            rho += rr[i] * z[i];
            norm0 += rr[i] * rr[i];
        }
        p = z;
        for (int it = 0; it < kAreaCgIterations && rho > 0.0; ++it) {
            transpose(p, corner);
            forward(corner, ap);
            double pap = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                ap[i] += damping * p[i];
                pap += p[i] * ap[i];
            }
            if (!(pap > 0.0)) break;
            const double alpha = rho / pap;
            double next = 0.0, norm = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                y[i] += alpha * p[i];
                rr[i] -= alpha * ap[i];
                z[i] = rr[i] / diagonal[i];
                next += rr[i] * z[i];
                norm += rr[i] * rr[i];
            }
            if (norm <= kAreaCgTolerance * kAreaCgTolerance * norm0) break;
            for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + (next / rho) * p[i];
            rho = next;
        }
        transpose(y, corner);
        // The step, halved until no bin turns inside out and the misfit falls.
        bool taken = false;
        for (double lambda = 1.0; lambda > 1e-3 && !taken; lambda *= 0.5) {
            CornerMap trial = m;
            for (std::size_t j = 0; j < trial.xi.size(); ++j) {
                trial.xi[j].y += lambda * corner[j].y;
                trial.xi[j].z += lambda * corner[j].z;
            }
            bool monotone = true;
            for (std::uint32_t r = 0; r < g.rows && monotone; ++r)
                for (std::uint32_t c = 0; c < g.cols && monotone; ++c)
                    monotone = mapped_monotone(trial, r, c);
            if (!monotone) continue;
            Image trial_res(n);
            const double trial_rms = misfit(trial, trial_res);
            if (!(trial_rms < rms)) continue;
            m.xi = std::move(trial.xi);
            res = std::move(trial_res);
            rms = trial_rms;
            taken = true;
        }
        if (!taken) break;
    }
    // The deflection follows the corners: α = −(ξ − x)·M/l_d.
    const double to_mrad = 1000.0 * k.magnification / k.object_detector_mm;
    for (std::uint32_t r = 0; r <= g.rows; ++r) {
        for (std::uint32_t c = 0; c <= g.cols; ++c) {
            const std::size_t i = m.at(r, c);
            m.values[0][i] = -(m.xi[i].y - g.y(c - 0.5)) * to_mrad;
            m.values[1][i] = -(m.xi[i].z - g.z(r - 0.5)) * to_mrad;
        }
    }
}

// The corner map's values at the points of `target` (the bin centres of a
// grid on the object plane), each found in the mapped bin that covers it and
// interpolated bilinearly there; `bin_fold` (per image bin, may be empty)
// becomes the point's flags. Points no mapped bin covers stay uncovered.
struct Resampled {
    std::array<Image, 3> values;
    std::vector<std::uint8_t> covered, fold;
};

Resampled resample(const CornerMap& m, const Grid& target, const std::vector<std::uint8_t>& bin_fold) {
    const std::size_t n = target.size();
    Resampled out{{Image(n, 0.0), Image(n, 0.0), Image(n, 0.0)},
                  std::vector<std::uint8_t>(n, 0),
                  std::vector<std::uint8_t>(n, 0)};
    for (std::uint32_t r = 0; r < m.rows; ++r) {
        for (std::uint32_t c = 0; c < m.cols; ++c) {
            const std::size_t ids[4] = {m.at(r, c), m.at(r, c + 1), m.at(r + 1, c), m.at(r + 1, c + 1)};
            double ylo = m.xi[ids[0]].y, yhi = ylo, zlo = m.xi[ids[0]].z, zhi = zlo;
            for (std::size_t id : ids) {
                ylo = std::min(ylo, m.xi[id].y);
                yhi = std::max(yhi, m.xi[id].y);
                zlo = std::min(zlo, m.xi[id].z);
                zhi = std::max(zhi, m.xi[id].z);
            }
            const std::uint8_t flags = bin_fold.empty() ? 0 : bin_fold[std::size_t{r} * m.cols + c];
            const long c0 = std::max(0L, long(std::ceil((ylo - target.y0) / target.hy - 1e-9)));
            const long c1 =
                std::min(long(target.cols) - 1, long(std::floor((yhi - target.y0) / target.hy + 1e-9)));
            const long r0 = std::max(0L, long(std::ceil((zlo - target.z0) / target.hz - 1e-9)));
            const long r1 =
                std::min(long(target.rows) - 1, long(std::floor((zhi - target.z0) / target.hz + 1e-9)));
            for (long rr = r0; rr <= r1; ++rr) {
                for (long cc = c0; cc <= c1; ++cc) {
                    const std::size_t t = target.at(std::uint32_t(rr), std::uint32_t(cc));
                    if (out.covered[t]) continue;
                    const auto st = inverse_bilinear(m.xi[ids[0]], m.xi[ids[1]], m.xi[ids[2]], m.xi[ids[3]],
                                                     {target.y(double(cc)), target.z(double(rr))});
                    if (!st) continue;
                    const auto [s, u] = *st;
                    const double w[4] = {(1 - s) * (1 - u), s * (1 - u), (1 - s) * u, s * u};
                    for (int f = 0; f < 3; ++f) {
                        double v = 0.0;
                        for (int q = 0; q < 4; ++q) v += w[q] * m.values[f][ids[q]];
                        out.values[f][t] = v;
                    }
                    out.covered[t] = 1;
                    out.fold[t] = flags;
                }
            }
        }
    }
    return out;
}

}  // namespace

Result<FieldMaps> field_maps(const Grid& g, const Image& phi, const Conversion& k) {
    const std::size_t n = g.size();
    if (!(k.object_detector_mm > 0.0) || !(k.magnification > 0.0) || !(k.brho_Tm > 0.0)) {
        return fail("the geometry has no object-detector distance, magnification or proton momentum");
    }
    const CornerMap m = corner_map(g, phi, k);
    // Per bin: convexity and compression of D²ψ* from the solver's stencil, and
    // the orientation of the mapped bin at all four corners.
    std::vector<std::uint8_t> bin_fold(n, 0);
    double min_lambda = 1.0;
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            const std::size_t i = g.at(r, c);
            const LocalShape s = local_shape(g, phi, r, c);
            if (!s.convex()) {
                bin_fold[i] |= kFoldNotConvex;
                min_lambda = std::min(min_lambda, 0.0);
            } else {
                const double compression = s.max_eigenvalue();
                min_lambda = std::min(min_lambda, 1.0 / compression);
                if (compression >= kFoldCompression) bin_fold[i] |= kFoldCompressed;
            }
            const Point p00 = m.xi[m.at(r, c)], p01 = m.xi[m.at(r, c + 1)], p10 = m.xi[m.at(r + 1, c)],
                        p11 = m.xi[m.at(r + 1, c + 1)];
            const bool monotone = cross(p01 - p00, p10 - p00) > 0.0 && cross(p11 - p01, p00 - p01) > 0.0 &&
                                  cross(p00 - p10, p11 - p10) > 0.0 && cross(p10 - p11, p01 - p11) > 0.0;
            if (!monotone) bin_fold[i] |= kFoldNotMonotone;
        }
    }

    // Back to the regular grid through the mapped bins.
    Resampled back = resample(m, g, bin_fold);
    auto& regular = back.values;
    auto& covered = back.covered;
    auto& fold = back.fold;
    std::vector<std::uint8_t> unknown(n);
    for (std::size_t i = 0; i < n; ++i) unknown[i] = covered[i] ? 0 : 1;
    for (auto& f : regular) {
        if (auto r = laplace_fill(g, f, unknown); !r) {
            return fail(std::move(r.error()).context("The mapped cells cover no point of the object grid"));
        }
    }
    // Uncovered points along the edges take the flags of their covered neighbours.
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            if (covered[g.at(r, c)]) continue;
            std::uint8_t flags = 0;
            if (c > 0 && covered[g.at(r, c - 1)]) flags |= fold[g.at(r, c - 1)];
            if (c + 1 < g.cols && covered[g.at(r, c + 1)]) flags |= fold[g.at(r, c + 1)];
            if (r > 0 && covered[g.at(r - 1, c)]) flags |= fold[g.at(r - 1, c)];
            if (r + 1 < g.rows && covered[g.at(r + 1, c)]) flags |= fold[g.at(r + 1, c)];
            fold[g.at(r, c)] = flags;
        }
    }

    FieldMaps out;
    out.deflection_y = std::move(regular[0]);
    out.deflection_z = std::move(regular[1]);
    out.psi.resize(n);
    out.int_b_y.resize(n);
    out.int_b_z.resize(n);
    out.int_b_magnitude.resize(n);
    // mrad → rad, T·m → T·mm: the two factors of 1000 cancel.
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            const std::size_t i = g.at(r, c);
            const double y = g.y(c), z = g.z(r);
            out.psi[i] = regular[2][i] + 0.5 * (y * y + z * z);
            out.int_b_y[i] = k.brho_Tm * out.deflection_z[i];
            out.int_b_z[i] = -k.brho_Tm * out.deflection_y[i];
            out.int_b_magnitude[i] = std::hypot(out.int_b_y[i], out.int_b_z[i]);
        }
    }
    // The forward map x(ξ) = ξ + d(ξ) on the object grid, d the displacement
    // (l_d/M)·α: where one image bin gathers the protons of a strip many bins
    // wide, the compression shows here, resolved, even when the image's own
    // grid sees it in a single bin.
    // It reads the map from averaged gradients, smooth over a bin or two: the
    // area-conserving corners sharpen a ring one bin wide beyond what central
    // differences over two bins can follow, and would show it as a fold.
    Resampled plain = resample(corner_map(g, phi, k, false), g, {});
    for (std::size_t i = 0; i < n; ++i) unknown[i] = plain.covered[i] ? 0 : 1;
    for (int f = 0; f < 2; ++f) {
        if (auto r = laplace_fill(g, plain.values[f], unknown); !r) {
            return fail(std::move(r.error()).context("The mapped cells cover no point of the object grid"));
        }
    }
    const Image& smooth_y = plain.values[0];
    const Image& smooth_z = plain.values[1];
    const double to_mm = k.object_detector_mm / (1000.0 * k.magnification);
    const auto d = [&](const Image& alpha, std::uint32_t r, std::uint32_t c) {
        return alpha[g.at(r, c)] * to_mm;
    };
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        const std::uint32_t rm = r > 0 ? r - 1 : r, rp = r + 1 < g.rows ? r + 1 : r;
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            const std::uint32_t cm = c > 0 ? c - 1 : c, cp = c + 1 < g.cols ? c + 1 : c;
            const double j11 = 1.0 + (d(smooth_y, r, cp) - d(smooth_y, r, cm)) / ((cp - cm) * g.hy);
            const double j12 = (d(smooth_y, rp, c) - d(smooth_y, rm, c)) / ((rp - rm) * g.hz);
            const double j21 = (d(smooth_z, r, cp) - d(smooth_z, r, cm)) / ((cp - cm) * g.hy);
            const double j22 = 1.0 + (d(smooth_z, rp, c) - d(smooth_z, rm, c)) / ((rp - rm) * g.hz);
            const double det = j11 * j22 - j12 * j21;
            // The smaller eigenvalue of the symmetric part (the map is a gradient).
            const double s12 = 0.5 * (j12 + j21);
            const double lambda = 0.5 * (j11 + j22) - std::sqrt(0.25 * (j11 - j22) * (j11 - j22) + s12 * s12);
            min_lambda = std::min(min_lambda, det > 0.0 ? lambda : std::min(lambda, 0.0));
            std::uint8_t& flags = fold[g.at(r, c)];
            if (!(det > 0.0)) flags |= kFoldNotConvex;
            if (lambda * kFoldCompression < 1.0) flags |= kFoldCompressed;
        }
    }
    std::size_t folded = 0;
    for (std::uint8_t f : fold) folded += f ? 1 : 0;
    out.fold = std::move(fold);
    out.fold_share = static_cast<double>(folded) / static_cast<double>(n);
    out.contrast_parameter = 1.0 - min_lambda;
    return out;
}

std::size_t mark_caustic_edges(const Grid& g, const Image& counts, const Image& reference,
                               const std::vector<std::uint8_t>& mask, FieldMaps& maps) {
    std::vector<std::uint8_t> edge(g.size(), 0);
    const auto test = [&](std::size_t i, std::size_t j) {
        if (mask[i] || mask[j] || !(reference[i] > 0.0) || !(reference[j] > 0.0)) return;
        const double qi = counts[i] / reference[i], qj = counts[j] / reference[j];
        const double lo = std::min(qi, qj), hi = std::max(qi, qj);
        const double sum = counts[i] + counts[j];
        if (!(sum > 0.0) || std::fabs(counts[i] - counts[j]) < kCausticSigmas * std::sqrt(sum)) return;
        if (hi >= kCausticJump * lo) edge[i] = edge[j] = 1;
    };
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            if (c + 1 < g.cols) test(g.at(r, c), g.at(r, c + 1));
            if (r + 1 < g.rows) test(g.at(r, c), g.at(r + 1, c));
        }
    }
    std::size_t marked = 0, folded = 0;
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (edge[i]) {
            maps.fold[i] |= kFoldCausticEdge;
            ++marked;
        }
        folded += maps.fold[i] ? 1 : 0;
    }
    maps.fold_share = static_cast<double>(folded) / static_cast<double>(g.size());
    return marked;
}

std::pair<Image, Image> integrals_on(const Grid& grid, const Image& phi, const Conversion& k,
                                     const Grid& target) {
    const Resampled r = resample(corner_map(grid, phi, k), target, {});
    std::pair<Image, Image> out{Image(target.size(), 0.0), Image(target.size(), 0.0)};
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (!r.covered[i]) continue;
        out.first[i] = k.brho_Tm * r.values[1][i];
        out.second[i] = -k.brho_Tm * r.values[0][i];
    }
    return out;
}

}  // namespace tarvosk::inversion
