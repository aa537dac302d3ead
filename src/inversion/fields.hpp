// From the solved potential to what a physicist reads: the deflection angles
// and ∫B dl on the object plane's regular grid, the potential ψ, and where the
// map folds.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "inversion/grid.hpp"

namespace tarvosk::inversion {

// Why a bin is in the fold map (bit flags).
enum FoldFlag : std::uint8_t {
    kFoldNotConvex = 1,    // det D²ψ ≤ 0 (or D²ψ not positive definite)
    kFoldNotMonotone = 2,  // the map turns a cell inside out
    kFoldCompressed = 4,   // compressed kFoldCompression times or more along one direction
    kFoldCausticEdge = 8,  // the image jumps kCausticJump-fold from one bin to the next
};

// A forward map that compresses this much along one direction is at a fold
// for all the image can tell. Beyond a fold (a caustic) the fluence grows
// without bound along a line; binned, the line looks like a strong
// compression, and the convex map that explains it squeezes a strip of the
// object plane many bins wide into one bin of the image. An unfolded map of
// contrast μ compresses at most 1/(1 − μ) times (10 at μ = 0.9).
inline constexpr double kFoldCompression = 20.0;

// Across a fold caustic the fluence steps from its singular peak down to the
// single-sheet level within a bin; a smooth map the bins resolve changes its
// compression little from one bin to the next. An image whose I/I₀ changes
// this many times between neighbouring bins, by at least kCausticSigmas
// standard deviations of the counts, shows a caustic or a feature finer than
// its bins: ∫B dl is not determined there.
inline constexpr double kCausticJump = 4.0;
inline constexpr double kCausticSigmas = 5.0;

struct Conversion {
    double magnification = 1.0;       // M
    double object_detector_mm = 0.0;  // l_d
    double brho_Tm = 0.0;             // p/e of the protons, T·m
};

// Everything on the regular object-plane grid (the grid of the image scaled to
// the object plane), row-major, rows along z.
struct FieldMaps {
    Image int_b_y;                   // ∫B_y dl, T·mm
    Image int_b_z;                   // ∫B_z dl, T·mm
    Image int_b_magnitude;           // |∫B⊥ dl|, T·mm
    Image deflection_y;              // α_y, mrad
    Image deflection_z;              // α_z, mrad
    Image psi;                       // ψ(ξ) = sup_x (ξ·x − ψ*(x)), the forward map's potential, mm²
    std::vector<std::uint8_t> fold;  // FoldFlag bits per bin
    double fold_share = 0.0;         // share of bins in the fold map
    // μ = 1 − min λ_min(D²ψ), the smallest eigenvalue of the forward map's
    // Jacobian over both grids: caustics form at μ ≥ 1.
    double contrast_parameter = 0.0;
};

// The proton that lands at x(r, c) crossed the object plane at ξ = x + ∇φ and
// was deflected by α = −∇φ·M/l_d (rad); α = (e/p) n × ∫B dl gives
// ∫B_y dl = (p/e) α_z and ∫B_z dl = −(p/e) α_y. The values known at the
// scattered points ξ are carried back to the regular grid through the mapped
// cells (each grid point found in the deformed cell that covers it and
// interpolated bilinearly there); grid points no mapped cell covers (along the
// edges) are filled harmonically from their neighbours. The fold map marks the
// bins where the map is not convex or not monotone on either grid, or where
// the forward map x(ξ), differentiated on the object grid, compresses
// kFoldCompression times or more.
Result<FieldMaps> field_maps(const Grid& grid, const Image& phi, const Conversion& conversion);

// ∫B_y dl and ∫B_z dl (T·mm) of the solution φ at the bin centres of
// `target`, another grid on the object plane (finer, for the round trip),
// carried through the mapped bins as field_maps carries them; zero at points
// no mapped bin covers.
std::pair<Image, Image> integrals_on(const Grid& grid, const Image& phi, const Conversion& conversion,
                                     const Grid& target);

// Marks kFoldCausticEdge in `fold` (on the same grid: the image's bins) where
// counts/reference jumps kCausticJump-fold between unmasked neighbours with a
// significance of kCausticSigmas; updates the share. The count of marked bins.
std::size_t mark_caustic_edges(const Grid& grid, const Image& counts, const Image& reference,
                               const std::vector<std::uint8_t>& mask, FieldMaps& maps);

}  // namespace tarvosk::inversion
