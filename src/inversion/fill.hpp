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

// Sums of factor × factor blocks: (rows / factor) × (cols / factor) bins; the
// rows and columns left over at the high edges are dropped.
Image bin_blocks(std::span<const double> values, std::uint32_t rows, std::uint32_t cols,
                 std::uint32_t factor);

}  // namespace tarvosk::inversion
