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

}  // namespace

Result<FieldMaps> field_maps(const Grid& g, const Image& phi, const Conversion& k) {
    const std::size_t n = g.size();
    if (!(k.object_detector_mm > 0.0) || !(k.magnification > 0.0) || !(k.brho_Tm > 0.0)) {
        return fail("the geometry has no object-detector distance, magnification or proton momentum");
    }
    // Scattered values at ξ(r, c): deflection (mrad), the forward potential's
    // deflection part ψ(ξ) − |ξ|²/2 (mm²), and the fold flags of the cell.
    std::vector<Point> xi(n);
    std::array<Image, 3> scattered{Image(n), Image(n), Image(n)};  // α_y, α_z, ψ − |ξ|²/2
    std::vector<std::uint8_t> cell_fold(n, 0);
    double min_lambda = 1.0;
    const double to_mrad = 1000.0 * k.magnification / k.object_detector_mm;
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            const std::size_t i = g.at(r, c);
            const LocalShape s = local_shape(g, phi, r, c);
            const Point x{g.y(c), g.z(r)};
            xi[i] = {x.y + s.gy, x.z + s.gz};
            scattered[0][i] = -s.gy * to_mrad;
            scattered[1][i] = -s.gz * to_mrad;
            // ψ(ξ) = ξ·x − |x|²/2 − φ(x); minus |ξ|²/2 that is −|∇φ|²/2 − φ(x).
            scattered[2][i] = -0.5 * (s.gy * s.gy + s.gz * s.gz) - phi[i];
            if (!s.convex()) {
                cell_fold[i] |= kFoldNotConvex;
                min_lambda = std::min(min_lambda, 0.0);
            } else {
                const double compression = s.max_eigenvalue();
                min_lambda = std::min(min_lambda, 1.0 / compression);
                if (compression >= kFoldCompression) cell_fold[i] |= kFoldCompressed;
            }
        }
    }
    // A mapped cell must keep its orientation at all four corners.
    for (std::uint32_t r = 0; r + 1 < g.rows; ++r) {
        for (std::uint32_t c = 0; c + 1 < g.cols; ++c) {
            const std::size_t i00 = g.at(r, c), i01 = g.at(r, c + 1), i10 = g.at(r + 1, c),
                              i11 = g.at(r + 1, c + 1);
            const Point p00 = xi[i00], p01 = xi[i01], p10 = xi[i10], p11 = xi[i11];
            const bool monotone = cross(p01 - p00, p10 - p00) > 0.0 && cross(p11 - p01, p00 - p01) > 0.0 &&
                                  cross(p00 - p10, p11 - p10) > 0.0 && cross(p10 - p11, p01 - p11) > 0.0;
            if (!monotone) {
                for (std::size_t i : {i00, i01, i10, i11}) cell_fold[i] |= kFoldNotMonotone;
            }
        }
    }

    // Back to the regular grid through the mapped cells.
    std::array<Image, 3> regular{Image(n, 0.0), Image(n, 0.0), Image(n, 0.0)};
    std::vector<std::uint8_t> covered(n, 0), fold(n, 0);
    for (std::uint32_t r = 0; r + 1 < g.rows; ++r) {
        for (std::uint32_t c = 0; c + 1 < g.cols; ++c) {
            const std::size_t ids[4] = {g.at(r, c), g.at(r, c + 1), g.at(r + 1, c), g.at(r + 1, c + 1)};
            double ylo = xi[ids[0]].y, yhi = ylo, zlo = xi[ids[0]].z, zhi = zlo;
            std::uint8_t flags = 0;
            for (std::size_t id : ids) {
                ylo = std::min(ylo, xi[id].y);
                yhi = std::max(yhi, xi[id].y);
                zlo = std::min(zlo, xi[id].z);
                zhi = std::max(zhi, xi[id].z);
                flags |= cell_fold[id];
            }
            const long c0 = std::max(0L, long(std::ceil((ylo - g.y0) / g.hy - 1e-9)));
            const long c1 = std::min(long(g.cols) - 1, long(std::floor((yhi - g.y0) / g.hy + 1e-9)));
            const long r0 = std::max(0L, long(std::ceil((zlo - g.z0) / g.hz - 1e-9)));
            const long r1 = std::min(long(g.rows) - 1, long(std::floor((zhi - g.z0) / g.hz + 1e-9)));
            for (long rr = r0; rr <= r1; ++rr) {
                for (long cc = c0; cc <= c1; ++cc) {
                    const std::size_t t = g.at(std::uint32_t(rr), std::uint32_t(cc));
                    if (covered[t]) continue;
                    const auto st = inverse_bilinear(xi[ids[0]], xi[ids[1]], xi[ids[2]], xi[ids[3]],
                                                     {g.y(double(cc)), g.z(double(rr))});
                    if (!st) continue;
                    const auto [s, u] = *st;
                    const double w[4] = {(1 - s) * (1 - u), s * (1 - u), (1 - s) * u, s * u};
                    for (int f = 0; f < 3; ++f) {
                        double v = 0.0;
                        for (int q = 0; q < 4; ++q) v += w[q] * scattered[f][ids[q]];
                        regular[f][t] = v;
                    }
                    covered[t] = 1;
                    fold[t] = flags;
                }
            }
        }
    }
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
    const double to_mm = k.object_detector_mm / (1000.0 * k.magnification);
    const auto d = [&](const Image& alpha, std::uint32_t r, std::uint32_t c) {
        return alpha[g.at(r, c)] * to_mm;
    };
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        const std::uint32_t rm = r > 0 ? r - 1 : r, rp = r + 1 < g.rows ? r + 1 : r;
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            const std::uint32_t cm = c > 0 ? c - 1 : c, cp = c + 1 < g.cols ? c + 1 : c;
            const double j11 =
                1.0 + (d(out.deflection_y, r, cp) - d(out.deflection_y, r, cm)) / ((cp - cm) * g.hy);
            const double j12 = (d(out.deflection_y, rp, c) - d(out.deflection_y, rm, c)) / ((rp - rm) * g.hz);
            const double j21 = (d(out.deflection_z, r, cp) - d(out.deflection_z, r, cm)) / ((cp - cm) * g.hy);
            const double j22 =
                1.0 + (d(out.deflection_z, rp, c) - d(out.deflection_z, rm, c)) / ((rp - rm) * g.hz);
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

}  // namespace tarvosk::inversion
