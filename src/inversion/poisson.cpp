/*
 * Implements `NeumannPoisson`. `create` allocates one FFTW buffer, plans an in-place 2-D cosine
 * transform pair on it and tabulates the Laplacian's eigenvalue for each mode. `solve` copies f
 * into the buffer, transforms it, divides by the eigenvalues and transforms back. Every call
 * writes that one buffer, so concurrent `solve` calls on the same object would overwrite each
 * other's data. `neumann_laplacian` applies the finite-difference operator directly, independent
 * of the transforms.
 */
#include "inversion/poisson.hpp"

#include <fftw3.h>

#include <cmath>
#include <numbers>

namespace tarvosk::inversion {

// Owns the buffer and both plans; the plans act only on this buffer, which is why `solve` always
// copies through it.
struct NeumannPoisson::Impl {
    Grid grid;
    double* buffer = nullptr;
    fftw_plan forward = nullptr;   // DCT-II (REDFT10) along both axes
    fftw_plan backward = nullptr;  // DCT-III (REDFT01), its inverse up to 4·rows·cols
    std::vector<double> eigen;     // eigenvalue of the Laplacian per (row, col) mode

    ~Impl() {
        if (forward) fftw_destroy_plan(forward);
        if (backward) fftw_destroy_plan(backward);
        if (buffer) fftw_free(buffer);
    }
};

NeumannPoisson::NeumannPoisson(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NeumannPoisson::NeumannPoisson(NeumannPoisson&&) noexcept = default;
NeumannPoisson& NeumannPoisson::operator=(NeumannPoisson&&) noexcept = default;
NeumannPoisson::~NeumannPoisson() = default;

const Grid& NeumannPoisson::grid() const { return impl_->grid; }

Result<NeumannPoisson> NeumannPoisson::create(const Grid& grid) {
    // Fewer than two bins on an axis would leave that axis with no mode besides the mean.
    if (grid.rows < 2 || grid.cols < 2) return fail("the Poisson grid needs at least 2 × 2 bins");
    auto impl = std::make_unique<Impl>();
    impl->grid = grid;
    impl->buffer = static_cast<double*>(fftw_malloc(sizeof(double) * grid.size()));
    if (!impl->buffer) return fail("cannot allocate the transform buffer");
    const int n0 = static_cast<int>(grid.rows), n1 = static_cast<int>(grid.cols);
    impl->forward =
        fftw_plan_r2r_2d(n0, n1, impl->buffer, impl->buffer, FFTW_REDFT10, FFTW_REDFT10, FFTW_ESTIMATE);
    impl->backward =
        fftw_plan_r2r_2d(n0, n1, impl->buffer, impl->buffer, FFTW_REDFT01, FFTW_REDFT01, FFTW_ESTIMATE);
    if (!impl->forward || !impl->backward) return fail("FFTW could not plan the cosine transforms");
    impl->eigen.resize(grid.size());
    for (std::uint32_t r = 0; r < grid.rows; ++r) {
        // Row modes belong to z and column modes to y. For example, with rows = 4 and r = 2,
        // cos(π/2) = 0, giving −2/hz². Only mode (0, 0) has the eigenvalue 0; all others are
        // negative.
        const double lz = (2.0 * std::cos(std::numbers::pi * r / grid.rows) - 2.0) / (grid.hz * grid.hz);
        for (std::uint32_t c = 0; c < grid.cols; ++c) {
            const double ly = (2.0 * std::cos(std::numbers::pi * c / grid.cols) - 2.0) / (grid.hy * grid.hy);
            impl->eigen[grid.at(r, c)] = lz + ly;
        }
    }
    return NeumannPoisson(std::move(impl));
}

void NeumannPoisson::solve(std::span<const double> f, std::span<double> u) const {
    const Grid& g = impl_->grid;
    const std::size_t n = g.size();
    double* b = impl_->buffer;
    for (std::size_t i = 0; i < n; ++i) b[i] = f[i];
    fftw_execute(impl_->forward);
    // FFTW's unnormalised pair multiplies by (2·rows)·(2·cols).
    const double scale = 1.0 / (4.0 * g.rows * g.cols);
    // Zeroing the constant mode both removes f's mean and avoids dividing by its zero eigenvalue.
    b[0] = 0.0;  // the mean: removed from f, zero in u
    for (std::size_t i = 1; i < n; ++i) b[i] *= scale / impl_->eigen[i];
    fftw_execute(impl_->backward);
    // Since f is copied into the buffer before u is written, f and u may be the same span; both
    // must hold `rows·cols` values.
    for (std::size_t i = 0; i < n; ++i) u[i] = b[i];
}

void neumann_laplacian(const Grid& g, std::span<const double> u, std::span<double> out) {
    const double iy = 1.0 / (g.hy * g.hy), iz = 1.0 / (g.hz * g.hz);
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        // `mirror` maps the neighbours beyond the edge back inside, which gives the zero-gradient
        // boundary that `solve` inverts.
        const std::uint32_t rm = mirror(long(r) - 1, g.rows), rp = mirror(long(r) + 1, g.rows);
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            const std::uint32_t cm = mirror(long(c) - 1, g.cols), cp = mirror(long(c) + 1, g.cols);
            const double v = u[g.at(r, c)];
            out[g.at(r, c)] = (u[g.at(r, cp)] - 2.0 * v + u[g.at(r, cm)]) * iy +
                              (u[g.at(rp, c)] - 2.0 * v + u[g.at(rm, c)]) * iz;
        }
    }
}

}  // namespace tarvosk::inversion
