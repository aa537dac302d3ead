// The inversion's grid: square-cornered bins in a plane, rows along z and
// columns along y, row 0 at the most negative z and column 0 at the most
// negative y (as the count files). Values are row-major, double precision.
// Lengths are millimetres.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvosk::inversion {

struct Grid {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    double hy = 1.0;  // bin pitch along y (columns), mm
    double hz = 1.0;  // bin pitch along z (rows), mm
    double y0 = 0.0;  // centre of column 0, mm
    double z0 = 0.0;  // centre of row 0, mm

    std::size_t size() const { return std::size_t{rows} * cols; }
    std::size_t at(std::uint32_t r, std::uint32_t c) const { return std::size_t{r} * cols + c; }
    double y(double c) const { return y0 + c * hy; }
    double z(double r) const { return z0 + r * hz; }
    // The grid with bins twice as large (rows and cols halved, both even).
    Grid coarser() const { return {rows / 2, cols / 2, 2.0 * hy, 2.0 * hz, y0 + 0.5 * hy, z0 + 0.5 * hz}; }
};

using Image = std::vector<double>;

// Mirror index of a cell-centred grid with a zero-gradient boundary: −1 → 0, n → n − 1.
inline std::uint32_t mirror(long i, std::uint32_t n) {
    if (i < 0) return static_cast<std::uint32_t>(-i - 1);
    if (i >= static_cast<long>(n)) return static_cast<std::uint32_t>(2 * static_cast<long>(n) - i - 1);
    return static_cast<std::uint32_t>(i);
}

}  // namespace tarvosk::inversion
