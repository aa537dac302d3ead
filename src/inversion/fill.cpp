/*
 * Fills unknown bins with the discrete harmonic interpolation of their known neighbours, smooths
 * an image with a separable Gaussian mirrored at the edges, redistributes a centred image onto
 * arbitrary bin edges by overlap area, and sums factor × factor blocks. All four read and write
 * images row-major, index r·cols + c. laplace_fill solves its linear system with preconditioned
 * conjugate gradients and writes only the unknown bins, leaving the known ones as they were.
 */
#include "inversion/fill.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tarvosk::inversion {

// `values` and `unknown` need g.size() entries each. With no unknown bins the call succeeds and
// changes nothing.
Result<void> laplace_fill(const Grid& g, std::span<double> values, std::span<const std::uint8_t> unknown) {
    // Unknowns in order; index[i] is the unknown's number or −1 for a known bin.
    std::vector<long> index(g.size(), -1);
    std::vector<std::size_t> cells;
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (unknown[i]) {
            index[i] = static_cast<long>(cells.size());
            cells.push_back(i);
        }
    }
    if (cells.empty()) return {};
    // Because at least one bin is known and the grid is connected, every connected group of
    // unknown bins borders a known one. That makes A positive definite and gives every diagonal
    // entry at least one neighbour weight.
    if (cells.size() == g.size()) return fail("every bin is masked: there is nothing to fill from");

    // Weights per axis follow the bin spacing: hy = 2 and hz = 1 give wy = 0.25 and wz = 1, so the
    // closer neighbours along z count four times as much.
    const double wy = 1.0 / (g.hy * g.hy), wz = 1.0 / (g.hz * g.hz);
    const std::size_t n = cells.size();
    // A x = b with A = −Δ on the unknowns: Σ w (x_i − x_j) over the in-grid
    // neighbours (a mirrored ghost equals the bin itself and adds nothing).
    std::vector<double> diag(n, 0.0), b(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t r = static_cast<std::uint32_t>(cells[k] / g.cols);
        const std::uint32_t c = static_cast<std::uint32_t>(cells[k] % g.cols);
        // Neighbours outside the grid are skipped, which is a zero-flux edge. Every in-grid
        // neighbour adds to the diagonal, and a known neighbour's value also moves into the
        // right-hand side b.
        const auto link = [&](long rr, long cc, double w) {
            if (rr < 0 || cc < 0 || rr >= long(g.rows) || cc >= long(g.cols)) return;
            diag[k] += w;
            const std::size_t j = g.at(std::uint32_t(rr), std::uint32_t(cc));
            if (index[j] < 0) b[k] += w * values[j];
        };
        link(r, long(c) - 1, wy);
        link(r, long(c) + 1, wy);
        link(long(r) - 1, c, wz);
        link(long(r) + 1, c, wz);
    }
    // Computes A·x over the unknowns only: the bin's own diagonal term minus the weighted values
    // of its unknown neighbours. Known neighbours are already folded into b.
    const auto apply = [&](const std::vector<double>& x, std::vector<double>& out) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t r = static_cast<std::uint32_t>(cells[k] / g.cols);
            const std::uint32_t c = static_cast<std::uint32_t>(cells[k] % g.cols);
            double s = diag[k] * x[k];
            const auto link = [&](long rr, long cc, double w) {
                if (rr < 0 || cc < 0 || rr >= long(g.rows) || cc >= long(g.cols)) return;
                const long j = index[g.at(std::uint32_t(rr), std::uint32_t(cc))];
                if (j >= 0) s -= w * x[std::size_t(j)];
            };
            link(r, long(c) - 1, wy);
            link(r, long(c) + 1, wy);
            link(long(r) - 1, c, wz);
            link(long(r) + 1, c, wz);
            out[k] = s;
        }
    };

    // Jacobi-preconditioned conjugate gradients (Saad, Iterative Methods for
    // Sparse Linear Systems, 2nd ed., Alg. 9.1), started from zero.
    std::vector<double> x(n, 0.0);
    std::vector<double> r(n), z(n), p(n), q(n);
    apply(x, q);
    double bnorm = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        r[k] = b[k] - q[k];
        bnorm += b[k] * b[k];
    }
    bnorm = std::sqrt(bnorm);
    // A zero b means every known bin bordering the unknowns is zero, so the solution is exactly
    // zero and the iteration is skipped.
    if (bnorm == 0.0) {
        for (std::size_t k = 0; k < n; ++k) values[cells[k]] = 0.0;
        return {};
    }
    double rz = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        z[k] = r[k] / diag[k];
        p[k] = z[k];
        rz += r[k] * z[k];
    }
    // The iteration cap grows with the square root of the unknown count: n = 10000 gives 20·100 +
    // 1000 = 3000 iterations.
    const std::size_t max_iterations = 20 * static_cast<std::size_t>(std::sqrt(double(n))) + 1000;
    for (std::size_t it = 0; it < max_iterations; ++it) {
        apply(p, q);
        double pq = 0.0;
        for (std::size_t k = 0; k < n; ++k) pq += p[k] * q[k];
        const double alpha = rz / pq;
        double rnorm = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            x[k] += alpha * p[k];
            r[k] -= alpha * q[k];
            rnorm += r[k] * r[k];
        }
        // Stops at a residual of 1e-10 relative to b. If the cap is reached first, the current x
        // is written back unchanged.
        if (std::sqrt(rnorm) <= 1e-10 * bnorm) break;
        double rz_next = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            z[k] = r[k] / diag[k];
            rz_next += r[k] * z[k];
        }
        const double beta = rz_next / rz;
        rz = rz_next;
        for (std::size_t k = 0; k < n; ++k) p[k] = z[k] + beta * p[k];
    }
    for (std::size_t k = 0; k < n; ++k) values[cells[k]] = x[k];
    return {};
}

namespace {

// One axis of the separable convolution: `count` lines of `length` values,
// `stride` apart along the line and `step` between lines.
void smooth_axis(std::span<double> v, std::size_t length, std::size_t count, std::size_t stride,
                 std::size_t step, double sigma_bins) {
    // A sigma that is zero, negative or NaN, or a line shorter than two values, leaves the data
    // untouched.
    if (!(sigma_bins > 0.0) || length < 2) return;
    // The kernel reaches four sigmas and at least one bin: sigma 1.2 gives radius ceil(4.8) = 5,
    // which is 11 taps.
    const long radius = std::max(1L, static_cast<long>(std::ceil(4.0 * sigma_bins)));
    std::vector<double> kernel(std::size_t(2 * radius + 1));
    double sum = 0.0;
    for (long k = -radius; k <= radius; ++k) {
        kernel[std::size_t(k + radius)] = std::exp(-0.5 * (k * k) / (sigma_bins * sigma_bins));
        sum += kernel[std::size_t(k + radius)];
    }
    // The weights are normalised to sum to one, so a constant line stays constant.
    for (double& w : kernel) w /= sum;
    std::vector<double> line(length), out(length);
    for (std::size_t l = 0; l < count; ++l) {
        // Each line is copied out first so the convolution reads only unsmoothed values.
        for (std::size_t i = 0; i < length; ++i) line[i] = v[l * step + i * stride];
        for (std::size_t i = 0; i < length; ++i) {
            double s = 0.0;
            for (long k = -radius; k <= radius; ++k) {
                // Mirror about the edges (repeatedly for kernels wider than the line).
                long j = long(i) + k;
                const long period = 2 * long(length);
                // Reflects about the half-bin edges. With length 4 the period is 8, so j = −1 maps
                // to 7 and then to 0, and j = 4 maps to 3. The edge value is therefore repeated.
                j = ((j % period) + period) % period;
                if (j >= long(length)) j = period - 1 - j;
                s += kernel[std::size_t(k + radius)] * line[std::size_t(j)];
            }
            out[i] = s;
        }
        for (std::size_t i = 0; i < length; ++i) v[l * step + i * stride] = out[i];
    }
}

}  // namespace

void gaussian_smooth(const Grid& g, std::span<double> values, double sigma_y_mm, double sigma_z_mm) {
    // The y pass runs along each row and the z pass along each column, each with its own sigma in
    // bins.
    smooth_axis(values, g.cols, g.rows, 1, g.cols, sigma_y_mm / g.hy);
    smooth_axis(values, g.rows, g.cols, g.cols, 1, sigma_z_mm / g.hz);
}

namespace {

// For each source interval i of [lo, lo + n·step], the destination intervals
// it overlaps and the share of it that falls into each.
std::vector<std::vector<std::pair<std::uint32_t, double>>> overlaps(std::uint32_t n, double lo, double step,
                                                                    std::span<const double> edges) {
    std::vector<std::vector<std::pair<std::uint32_t, double>>> out(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const double a = lo + i * step, b = a + step;
        // The first destination interval whose upper edge lies above a.
        auto it = std::upper_bound(edges.begin(), edges.end(), a);
        // upper_bound returns the first edge above a, and the index before it is the destination
        // interval that holds a. When a lies below every edge, the scan starts at interval 0.
        std::size_t j = it == edges.begin() ? 0 : std::size_t(it - edges.begin()) - 1;
        for (; j + 1 < edges.size() && edges[j] < b; ++j) {
            const double overlap = std::min(b, edges[j + 1]) - std::max(a, edges[j]);
            // Each share is the overlap as a fraction of the source width, so the shares sum to 1
            // where the edges cover the whole source interval.
            if (overlap > 0.0) out[i].emplace_back(static_cast<std::uint32_t>(j), overlap / step);
        }
    }
    return out;
}

}  // namespace

// The source spans width × height centred on zero. The edges must be ascending, with at least two
// of each. Values are split in proportion to overlap area, so the total is conserved where the
// edges cover the source.
Image rebin_area(std::span<const double> values, std::uint32_t rows, std::uint32_t cols, double width,
                 double height, std::span<const double> y_edges, std::span<const double> z_edges) {
    const std::size_t out_cols = y_edges.size() - 1, out_rows = z_edges.size() - 1;
    Image out(out_rows * out_cols, 0.0);
    const auto wy = overlaps(cols, -0.5 * width, width / cols, y_edges);
    const auto wz = overlaps(rows, -0.5 * height, height / rows, z_edges);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (const auto& [rr, fz] : wz[r]) {
            for (std::uint32_t c = 0; c < cols; ++c) {
                const double v = values[std::size_t{r} * cols + c] * fz;
                if (v == 0.0) continue;
                for (const auto& [cc, fy] : wy[c]) out[std::size_t{rr} * out_cols + cc] += v * fy;
            }
        }
    }
    return out;
}

Image bin_blocks(std::span<const double> values, std::uint32_t rows, std::uint32_t cols,
                 std::uint32_t factor) {
    // `factor` must be nonzero. Rows and columns left over past the last full block are dropped:
    // 10 rows with factor 3 give 3 rows, and row 9 is discarded.
    const std::uint32_t br = rows / factor, bc = cols / factor;
    Image out(std::size_t{br} * bc, 0.0);
    for (std::uint32_t r = 0; r < br * factor; ++r) {
        for (std::uint32_t c = 0; c < bc * factor; ++c) {
            out[std::size_t{r / factor} * bc + c / factor] += values[std::size_t{r} * cols + c];
        }
    }
    return out;
}

}  // namespace tarvosk::inversion
