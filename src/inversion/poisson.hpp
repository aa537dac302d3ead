// Poisson's equation on a rectangle with a zero normal gradient on its edges
// (Neumann), on the cell-centred grid, solved exactly by the discrete cosine
// transform: the 5-point Laplacian with mirrored ghost cells is diagonal in
// the DCT-II basis cos(πk(i + ½)/n), eigenvalues (2cos(πk/n) − 2)/h² per axis
// (Press et al., Numerical Recipes, 3rd ed., §20.4).
#pragma once

#include <memory>
#include <span>

#include "common/error.hpp"
#include "inversion/grid.hpp"

namespace tarvosk::inversion {

class NeumannPoisson {
public:
    static Result<NeumannPoisson> create(const Grid& grid);
    NeumannPoisson(NeumannPoisson&&) noexcept;
    NeumannPoisson& operator=(NeumannPoisson&&) noexcept;
    ~NeumannPoisson();

    // u with Δu = f − mean(f) and mean(u) = 0 (the Neumann problem is solvable
    // only for a zero-mean source; the mean is its one null direction).
    void solve(std::span<const double> f, std::span<double> u) const;

    const Grid& grid() const;

private:
    struct Impl;
    explicit NeumannPoisson(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The 5-point Laplacian with mirrored ghost cells (the operator `solve` inverts).
void neumann_laplacian(const Grid& grid, std::span<const double> u, std::span<double> out);

}  // namespace tarvosk::inversion
