// Image operations the inversion needs before it solves: masked bins filled
// with the harmonic interpolant of their surroundings, Gaussian smoothing, and
// binning by whole blocks.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "inversion/grid.hpp"

namespace tarvosk::inversion {

// Replaces the values of the bins where `unknown` is non-zero by the solution of
// Laplace's equation Δu = 0 inside them (5-point stencil, pitches hy, hz), with
// the other bins as boundary values and a zero normal gradient at the image's
// edges: the smoothest surface that meets the known values, never a constant
// guess. Conjugate gradients, to a relative residual of 1e-10. Fails when no bin
// is known.
Result<void> laplace_fill(const Grid& grid, std::span<double> values, std::span<const std::uint8_t> unknown);

// Convolves with a Gaussian of standard deviations sigma_y, sigma_z (mm), the
// image mirrored at its edges so that the total is kept. A zero sigma leaves
// that axis alone.
void gaussian_smooth(const Grid& grid, std::span<double> values, double sigma_y_mm, double sigma_z_mm);

// Counts on one grid of a rectangle moved onto bins of another, each source
// pixel shared among the bins it overlaps in proportion to the overlap (its
// counts taken as spread evenly over it). The source spans [−width/2, width/2]
// × [−height/2, height/2] in rows × cols pixels; the bins are bounded by the
// ascending edges `y_edges` (cols + 1) and `z_edges` (rows + 1), in the same
// coordinates. Counts outside every bin are dropped.
Image rebin_area(std::span<const double> values, std::uint32_t rows, std::uint32_t cols, double width,
                 double height, std::span<const double> y_edges, std::span<const double> z_edges);

// Sums of factor × factor blocks: (rows / factor) × (cols / factor) bins; the
// rows and columns left over at the high edges are dropped.
Image bin_blocks(std::span<const double> values, std::uint32_t rows, std::uint32_t cols,
                 std::uint32_t factor);

}  // namespace tarvosk::inversion
