/*
 * Picks a reproducible sample of detector-plane crossings. Each proton id is hashed with the run
 * seed, and a single pass keeps the max_hits smallest (hash, id) keys in a max-heap. The heap's
 * top becomes the cut that keep() compares against. Without a cap, or when the crossings do not
 * exceed it, no cut is set and every crossing is kept.
 */
#include "imaging/hit_sample.hpp"

#include <array>
#include <queue>
#include <vector>

#include "random/siphash.hpp"

namespace tarvosk::imaging {

namespace {

// The second key word of the sampling hash: keeps it apart from other uses of
// the seed ("hitsampl" in ASCII).
constexpr std::uint64_t kSampleKey = 0x68697473616d706cULL;

}  // namespace

// The id is widened to 64 bits and written least significant byte first, so id 1 hashes the bytes
// 01 00 00 00 00 00 00 00 on any host.
std::uint64_t sample_hash(std::uint64_t seed, std::uint32_t id) {
    std::array<std::uint8_t, 8> bytes{};
    const std::uint64_t v = id;
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return random::siphash13(seed, kSampleKey, bytes);
}

bool HitSample::keep(std::uint32_t id) const {
    if (!cut) return true;
    // Pairs compare hash first and id second, so equal hashes are ordered by id.
    return std::pair{sample_hash(seed, id), id} <= *cut;
}

double HitSample::fraction() const {
    // For example, 1000 rows from 4000 crossings gives 0.25.
    return crossings == 0 ? 1.0 : static_cast<double>(rows) / static_cast<double>(crossings);
}

Result<HitSample> plan_hit_sample(const physics::CrossingSource& crossings,
                                  std::optional<std::uint64_t> max_hits, std::uint64_t seed) {
    if (max_hits && *max_hits == 0) return fail("output.max_hits must be at least 1, got 0");
    HitSample s;
    s.seed = seed;
    using Key = std::pair<std::uint64_t, std::uint32_t>;
    // The max_hits smallest keys seen so far, the largest on top.
    std::priority_queue<Key> smallest;
    auto counted = crossings.for_each([&](const physics::PlaneCrossing& c) -> Result<void> {
        s.crossings += 1;
        if (c.on_detector) s.on_detector += 1;
        if (!max_hits) return {};
        const Key key{sample_hash(seed, c.particle_id), c.particle_id};
        // With max_hits 3 over five crossings, the heap ends holding the three smallest keys, and
        // its top, the largest of those three, becomes the cut.
        if (smallest.size() < *max_hits) {
            smallest.push(key);
        } else if (key < smallest.top()) {
            smallest.pop();
            smallest.push(key);
        }
        return {};
    });
    if (!counted) return fail(std::move(counted.error()));
    // When the crossings equal max_hits, nothing is cut.
    if (max_hits && s.crossings > *max_hits) {
        s.cut = smallest.top();
        s.rows = *max_hits;
    } else {
        s.rows = s.crossings;
    }
    return s;
}

}  // namespace tarvosk::imaging
