// Which crossings a hit table holds. By default every crossing of the detector
// plane; with a cap (output.max_hits) below the number of crossings, the
// crossings whose (hash, id) are the `max_hits` smallest, the hash a keyed
// SipHash of the run's seed and the proton's id. The sample is a uniform one
// without replacement: no region of the beam, range of ids or engine's
// recording order is favoured, and the same protons are kept on every engine
// and every repeat of the run.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "common/error.hpp"
#include "physics/crossing.hpp"

namespace tarvosk::imaging {

struct HitSample {
    std::uint64_t crossings = 0;    // protons that crossed the detector plane
    std::uint64_t on_detector = 0;  // of them, inside the detector (binned into the image)
    std::uint64_t rows = 0;         // rows of the table: every crossing, or the sample
    std::uint64_t seed = 0;
    // Kept: (hash, id) ≤ cut; none: every crossing.
    std::optional<std::pair<std::uint64_t, std::uint32_t>> cut;

    bool sampled() const { return cut.has_value(); }
    bool keep(std::uint32_t id) const;
    // rows / crossings (1 when there are none).
    double fraction() const;
};

// The sampling hash of proton `id`: SipHash-1-3 keyed by the seed of its eight
// little-endian bytes.
std::uint64_t sample_hash(std::uint64_t seed, std::uint32_t id);

// One pass over the crossings: counts them and, when `max_hits` is below their
// number, finds the cut that keeps exactly `max_hits` of them (at least 1).
Result<HitSample> plan_hit_sample(const physics::CrossingSource& crossings,
                                  std::optional<std::uint64_t> max_hits, std::uint64_t seed);

}  // namespace tarvosk::imaging
