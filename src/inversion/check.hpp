// The round trip: the recovered ∫B dl put back into a thin field slab on the
// object plane, the same source pushed through it by tarvosk's own engine (the
// running executable started as a `run` child), and the radiograph it makes
// compared with the one the inversion started from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "inversion/fields.hpp"
#include "inversion/input.hpp"
#include "inversion/prepare.hpp"
#include "inversion/solvers.hpp"
#include "loaders/field/field_data.hpp"

namespace tarvosk::inversion {

// A slab this thin, relative to the shorter of the source–object and
// object–detector distances, deflects like the object plane itself.
inline constexpr double kSlabThicknessShare = 0.005;
// Push steps across the slab.
inline constexpr double kSlabSteps = 8.0;

// The field slab whose straight-line ∫B dl over its thickness equals `maps`
// (T·mm) on the object plane: B = (J_y·y + J_z·z)/T on a box of thickness T
// centred on the object plane, sampled at up to four times the bins'
// resolution, zero outside the region. An
// oblique ray crosses the slab on a longer chord; B is scaled by the ray's
// cosine to the normal so that every ray sees its own ∫B dl. The slab must
// face along a lab axis (the box of a field file is axis-aligned).
struct Slab {
    loaders::field::FieldData field;
    double thickness_mm = 0.0;
};
// With the solution `phi` and a plane whose axes lie along lab axes, the
// samples take ∫B dl straight from the solution through the mapped bins (so
// the slab puts into every bin the protons the solution assigns to it);
// otherwise they interpolate `maps`.
Result<Slab> field_slab(const Geometry& geometry, const Grid& grid, const FieldMaps& maps,
                        const Image* phi = nullptr);

// The deck of the round trip: the input's source and detector (from its
// resolved configuration) with the slab as its field and a time step that
// crosses the slab in kSlabSteps steps.
Result<std::string> check_deck(const std::string& resolved_config, const std::string& name,
                               std::uint64_t protons, double thickness_mm, bool processed,
                               const std::string& field_file);

struct CheckResult {
    bool consistent = false;
    double chi2_per_dof = 0.0;
    std::uint64_t dof = 0;
    double chi2_limit = 0.0;   // 1 + 3·√(2/dof): the Poisson expectation's upper edge
    double relative_l2 = 0.0;  // ‖a − s·b‖/‖a‖ over the unmasked bins
    double scale = 1.0;        // s = Σa/Σb (1 for the same number of protons)
    std::uint64_t protons = 0;
    double thickness_mm = 0.0;
    Image check_counts;  // the round trip's counts per bin
    Image difference;    // (s·b − a)/σ per bin (NaN where masked or without counts)
};

// χ² of the input's counts a against the round trip's b per bin, s = Σa/Σb:
// Σ (a − s·b)²/(s·(a + b)) over the unmasked bins with counts, dof = bins − 1.
// Under the hypothesis that both image the same fluence, a − s·b has the
// variance m(1 + s) with m = s(a + b)/(1 + s) estimated from both counts (the
// pooled estimate keeps χ² unbiased even where the round trip counts few
// protons per bin); for s = 1 this is Σ (a − b)²/(a + b).
CheckResult compare_counts(const Image& input_counts, const Image& check_counts,
                           const std::vector<std::uint8_t>& mask);

struct CheckRequest {
    const LoadedInput* input;
    const Prepared* prepared;
    const FieldMaps* maps;
    const Image* phi = nullptr;  // the solution, for the slab's exact samples
    bool processed = false;
    std::uint64_t protons = 0;        // 0: the input run's own number
    std::filesystem::path directory;  // where the slab, the deck and the run `check/` go
};

Result<CheckResult> round_trip(const CheckRequest& request, const ProgressSink& progress);

}  // namespace tarvosk::inversion
