// From the detector's pixels to the solver's bins: the region used, the
// binning, I₀ normalised to the image's total, masked bins filled, optional
// smoothing, and the checks that refuse data no inversion can use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "inversion/grid.hpp"
#include "inversion/input.hpp"

namespace tarvosk::inversion {

// A rectangle of the object plane, mm.
struct Region {
    double y_lo, y_hi, z_lo, z_hi;
};

struct PrepareOptions {
    std::optional<std::uint32_t> bin;  // detector pixels per bin side; automatic when absent
    std::optional<Region> region;      // object-plane region; automatic when absent
    double smooth_mm = 0.0;            // Gaussian σ in the object plane (0: none)
};

// A bin count that sees at least this many protons on average (Poisson noise
// of about 3%) is what the automatic binning aims for.
inline constexpr double kTargetCountsPerBin = 1000.0;

struct Prepared {
    Grid grid;                       // object-plane bins
    Image measured;                  // I per bin: masked bins filled, smoothed when asked, voids raised
    Image reference;                 // I₀ per bin, the same total as `measured`
    Image counts;                    // the image's own counts per bin (before filling and smoothing)
    std::vector<std::uint8_t> mask;  // masked bins
    std::uint32_t bin = 1;           // detector pixels per bin side
    std::uint32_t first_row = 0;     // the region's first detector row and column
    std::uint32_t first_col = 0;
    double counts_per_bin_mean = 0.0;  // over the unmasked bins
    double counts_per_bin_min = 0.0;
    std::uint64_t empty_bins = 0;    // unmasked bins without a count
    std::vector<std::string> notes;  // what was chosen, for the log
    std::vector<std::string> warnings;
};

// `reference_name` and `mask_name` name the inputs in error messages.
Result<Prepared> prepare(const LoadedInput& input, const LoadedReference& reference,
                         const std::vector<std::uint8_t>* mask, const PrepareOptions& options,
                         const std::string& reference_name, const std::string& mask_name);

}  // namespace tarvosk::inversion
