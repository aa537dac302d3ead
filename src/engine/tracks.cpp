#include <algorithm>
#include <utility>
#include <vector>

#include "engine/push_engine.hpp"

namespace tarvosk::engine {

TrackRecords track_layout(std::uint32_t count, std::uint32_t n_particles, std::uint32_t max_steps,
                          std::uint32_t steps_per_dispatch) {
    TrackRecords t;
    count = std::min(count, n_particles);
    if (count == 0) return t;
    t.tracks = count;
    t.stride = n_particles / count;
    t.capacity = kTrackCapacity;
    steps_per_dispatch = std::max(steps_per_dispatch, 1u);
    // Record 0 is the start; the other capacity − 1 records cover every dispatch
    // a proton can need, a whole number of dispatches apart.
    const std::uint64_t dispatches = (std::uint64_t{max_steps} + steps_per_dispatch - 1) / steps_per_dispatch;
    const std::uint64_t every =
        std::max<std::uint64_t>(1, (dispatches + kTrackCapacity - 2) / (kTrackCapacity - 1));
    t.steps_per_record =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(every * steps_per_dispatch, UINT32_MAX));
    t.points.resize(std::size_t{count} * t.capacity);
    return t;
}

void add_end_records(TrackRecords& t, const std::function<physics::Particle(std::uint32_t)>& state) {
    if (t.tracks == 0 || t.records == 0) return;
    // The ends that are not recorded yet, by track.
    std::vector<std::pair<std::uint32_t, physics::Particle>> ends;
    for (std::uint32_t i = 0; i < t.tracks; ++i) {
        if (t.points[std::size_t{i} * t.capacity + t.records - 1].is_active != physics::kParticleActive)
            continue;
        const physics::Particle now = state(i * t.stride);
        if (now.is_active != physics::kParticleActive) ends.emplace_back(i, now);
    }
    if (ends.empty()) return;
    // One more record (the last one again when the buffer is full): the others repeat their last.
    const std::uint32_t slot = std::min(t.records, t.capacity - 1);
    for (std::uint32_t i = 0; i < t.tracks; ++i) {
        physics::Particle* track = t.points.data() + std::size_t{i} * t.capacity;
        track[slot] = track[t.records - 1];
    }
    for (const auto& [i, end] : ends) t.points[std::size_t{i} * t.capacity + slot] = end;
    t.records = slot + 1;
}

}  // namespace tarvosk::engine
