#include "engine/cpu/cpu_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <span>
#include <thread>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/morton.hpp"
#include "engine/cpu/processor.hpp"
#include "physics/straight_flight.hpp"

namespace tarvosk::engine::cpu {

namespace {

constexpr std::string_view kTarget = "tarvosk::cpu";
// Protons a worker takes at a time: small enough to balance the workers, large
// enough to keep the hand-out cheap. A worker's lanes move on to the next block
// without waiting for the last protons of the previous one.
constexpr std::size_t kBlock = 4096;

std::array<float, 3> xyz(const physics::Vec4& v) { return {v.x, v.y, v.z}; }

bool all_zero(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; });
}

// Sorts (key, index) pairs by their 30-bit keys, stably: least significant
// digit first, three passes of 10 bits.
void radix_sort_30(std::vector<std::uint64_t>& items) {
    std::vector<std::uint64_t> scratch(items.size());
    for (int shift = 32; shift < 62; shift += 10) {
        std::array<std::size_t, 1025> start{};
        for (std::uint64_t v : items) start[((v >> shift) & 1023) + 1] += 1;
        for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
        for (std::uint64_t v : items) scratch[start[(v >> shift) & 1023]++] = v;
        items.swap(scratch);
    }
}

// The order the workers take the protons in: by the Morton code of the point
// where a proton's straight line first meets the field box (its position when it
// is inside, or when the line misses the box). Protons that fly close together
// then fill a worker's lanes together: they read the same cells of the field and
// hit neighbouring pixels of the image. The order changes no proton's path.
std::vector<std::uint32_t> processing_order(std::span<const physics::Particle> particles,
                                            physics::Vec3 box_min, physics::Vec3 box_max) {
    std::vector<std::uint64_t> items(particles.size());
    for (std::size_t i = 0; i < particles.size(); ++i) {
        const physics::Particle& p = particles[i];
        physics::Vec3 at = p.position;
        if (physics::outside_box(at, box_min, box_max)) {
            const float s = physics::box_entry(at, p.velocity, box_min, box_max);
            if (std::isfinite(s)) at = at + s * p.velocity;
        }
        std::uint32_t q[3];
        for (int a = 0; a < 3; ++a) {
            const float span = box_max[a] - box_min[a];
            const float t = span > 0.0f ? (at[a] - box_min[a]) / span : 0.0f;
            q[a] = static_cast<std::uint32_t>(std::clamp(t, 0.0f, 1.0f) * 1023.0f);  // NaN compares false: 0
        }
        items[i] = (std::uint64_t{morton_code_3d(q[0], q[1], q[2])} << 32) | i;
    }
    radix_sort_30(items);
    std::vector<std::uint32_t> order(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) order[i] = static_cast<std::uint32_t>(items[i]);
    return order;
}

}  // namespace

CpuEngine::CpuEngine(unsigned threads) : pool_(threads == 0 ? available_cores() : threads) {}

Result<void> CpuEngine::load(const engine::PushProblem& problem) {
    running_ = false;
    const auto& f = problem.field;
    const std::uint64_t samples = std::uint64_t{3} * f.nx * f.ny * f.nz;
    if (f.nx == 0 || f.ny == 0 || f.nz == 0 || f.b_field.size() != samples ||
        (!f.e_field.empty() && f.e_field.size() != samples)) {
        return fail(fmt::format("the field grid {}x{}x{} does not match its {} B samples", f.nx, f.ny, f.nz,
                                f.b_field.size()));
    }
    // Grid point indices are 32-bit integers in the kernel.
    if (samples / 3 > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return fail(fmt::format("the field grid {}x{}x{} is too large for the CPU engine", f.nx, f.ny, f.nz));
    }
    if (problem.particles.size() > std::numeric_limits<std::uint32_t>::max() - kLaneMultiple) {
        return fail(fmt::format("{} particles exceed the engine's limit of {}", problem.particles.size(),
                                std::numeric_limits<std::uint32_t>::max() - kLaneMultiple));
    }

    params_ = problem.params;
    image_ = problem.image;
    params_.steps_per_dispatch = engine::kStepsPerDispatch;
    params_.n_particles = static_cast<std::uint32_t>(problem.particles.size());
    const auto& bd = f.bounds;
    params_.field_min = {bd[0], bd[2], bd[4], 0.0f};
    params_.field_max = {bd[1], bd[3], bd[5], 0.0f};

    b_field_ = padded_points(f.b_field);
    if (all_zero(f.e_field)) {
        e_field_.clear();
    } else {
        e_field_ = padded_points(f.e_field);
    }
    field_ = KernelField{b_field_.data(), e_field_.empty() ? nullptr : e_field_.data(), f.nx, f.ny, f.nz};

    const std::size_t n = problem.particles.size();
    count_ = n;
    // A fresh proton carries no rounding error yet.
    for (auto* v : {&x_, &y_, &z_, &ux_, &uy_, &uz_, &cx_, &cy_, &cz_, &cux_, &cuy_, &cuz_})
        v->assign(n, 0.0f);
    steps_.assign(n, 0);
    active_.assign(n, 0);
    id_ = processing_order(problem.particles, params_.field_min.xyz(), params_.field_max.xyz());
    {
        // Made again by the first read that needs it (none does while pushing).
        const std::lock_guard lock(entry_mutex_);
        entry_ = {};
    }
    for (std::size_t i = 0; i < n; ++i) {
        const physics::Particle& p = problem.particles[id_[i]];
        x_[i] = p.position.x;
        y_[i] = p.position.y;
        z_[i] = p.position.z;
        ux_[i] = p.velocity.x;
        uy_[i] = p.velocity.y;
        uz_[i] = p.velocity.z;
        steps_[i] = p.step_count;
        active_[i] = p.is_active;
    }

    stack_.reset();
    if (problem.stack) {
        const matter::StackView& v = problem.stack->view;
        if (v.slabs.size() > matter::kMaxStackSlabs)
            return fail(fmt::format("a stack of {} slabs exceeds the engine's limit of {}", v.slabs.size(),
                                    matter::kMaxStackSlabs));
        stack_slabs_.assign(v.slabs.begin(), v.slabs.end());
        stack_tables_.assign(v.tables.begin(), v.tables.end());
        std::size_t floats = 0;
        for (const matter::FlatRangeTable& t : stack_tables_) {
            floats = std::max<std::size_t>({floats, std::size_t{t.range_offset} + t.energy_points,
                                            std::size_t{t.energy_offset} + t.range_points});
        }
        stack_data_.assign(v.data, v.data + floats);
        stack_ = *problem.stack;
        stack_->view = matter::StackView{stack_slabs_, stack_tables_, stack_data_.data(), v.records};
    }

    // Every worker starts from an empty image and counters. The workers keep no hit
    // list: a proton that crossed the plane keeps its crossing in its own entry,
    // from which read_hits makes the list (capacity 0: record_hit only bins).
    tallies_.assign(pool_.size(), physics::DetectorTally{});
    for (auto& t : tallies_) {
        t.capacity = 0;
        t.width = static_cast<std::int32_t>(image_.width);
        t.height = static_cast<std::int32_t>(image_.height);
        t.image.assign(image_.pixels(), 0);
        if (stack_) {
            t.stack = &*stack_;
            t.stack_images.assign(std::size_t{stack_->view.records} * image_.pixels(), 0);
        }
    }
    frame_count_ = 0;
    dispatches_ = 0;
    tracks_ =
        engine::track_layout(track_count_, params_.n_particles, params_.max_steps, engine::kStepsPerDispatch);
    track_entry_.assign(tracks_.tracks, 0);
    for (std::size_t e = 0; e < n && tracks_.tracks > 0; ++e) {
        const std::uint32_t id = id_[e];
        if (id % tracks_.stride == 0 && id / tracks_.stride < tracks_.tracks)
            track_entry_[id / tracks_.stride] = e;
    }
    record_tracks();
    log::info(kTarget, "Loaded {} particles and a {}x{}x{} field (CPU, {} threads, {})", n, f.nx, f.ny, f.nz,
              pool_.size(), instruction_set());
    return {};
}

void CpuEngine::start_simulation() {
    running_ = true;
    log::info(kTarget, "Simulation started");
    log::info(kTarget, "  Particles: {}", params_.n_particles);
    log::info(kTarget, "  Steps per frame: {}", engine::kStepsPerDispatch);
    log::info(kTarget, "  Field bounds: {} to {}", debug(xyz(params_.field_min)),
              debug(xyz(params_.field_max)));
    log::info(kTarget, "  Detector: pos={}, normal={}, extent={}", debug(xyz(params_.detector_pos)),
              debug(xyz(params_.detector_normal)),
              debug(std::array<float, 2>{params_.detector_extent.x, params_.detector_extent.y}));
}

void CpuEngine::stop_simulation() {
    running_ = false;
    log::info(kTarget, "Simulation stopped - total hits: {}", counters().hits);
}

void CpuEngine::dispatch() {
    const ProtonArrays arrays{x_.data(),  y_.data(),   z_.data(),     ux_.data(),     uy_.data(),
                              uz_.data(), cux_.data(), cuy_.data(),   cuz_.data(),    cx_.data(),
                              cy_.data(), cz_.data(),  steps_.data(), active_.data(), id_.data()};
    BlockQueue queue;
    queue.block = kBlock;
    queue.end = count_;
    pool_.run([&](unsigned worker) { push_blocks(arrays, queue, params_, field_, tallies_[worker]); });
}

Result<bool> CpuEngine::run_compute_step() {
    if (!running_) return true;
    if (count_ > 0) dispatch();
    frame_count_ += 1;
    dispatches_ += 1;
    if (tracks_.tracks > 0 && dispatches_ % (tracks_.steps_per_record / engine::kStepsPerDispatch) == 0) {
        record_tracks();
    }
    // Done once no proton is left to push.
    const bool any_active = std::any_of(active_.begin(), active_.end(),
                                        [](std::uint32_t a) { return a == physics::kParticleActive; });
    return !any_active;
}

void CpuEngine::record_tracks() {
    if (tracks_.tracks == 0 || tracks_.records >= tracks_.capacity) return;
    for (std::uint32_t i = 0; i < tracks_.tracks; ++i) {
        const std::size_t e = track_entry_[i];
        tracks_.points[std::size_t{i} * tracks_.capacity + tracks_.records] =
            physics::Particle{{x_[e], y_[e], z_[e]}, steps_[e], {ux_[e], uy_[e], uz_[e]}, active_[e]};
    }
    tracks_.records += 1;
}

Result<engine::TrackRecords> CpuEngine::read_tracks() const {
    engine::TrackRecords out = tracks_;
    engine::add_end_records(out, [&](std::uint32_t id) {
        const std::size_t e = track_entry_[id / tracks_.stride];
        return physics::Particle{{x_[e], y_[e], z_[e]}, steps_[e], {ux_[e], uy_[e], uz_[e]}, active_[e]};
    });
    return out;
}

engine::PushCounters CpuEngine::counters() const {
    engine::PushCounters c;
    for (const auto& t : tallies_) {
        c.hits += t.hit_count;
        c.exits += t.exit_count;
        c.out_of_steps += t.budget_count;
    }
    return c;
}

Result<std::vector<std::uint32_t>> CpuEngine::read_counts() {
    std::vector<std::uint32_t> out(image_.pixels(), 0);
    for (const auto& t : tallies_) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] += t.image[i];
    }
    return out;
}

Result<std::vector<std::uint64_t>> CpuEngine::read_stack_images() {
    std::vector<std::uint64_t> out(stack_ ? std::size_t{stack_->view.records} * image_.pixels() : 0, 0);
    for (const auto& t : tallies_) {
        for (std::size_t i = 0; i < t.stack_images.size() && i < out.size(); ++i) out[i] += t.stack_images[i];
    }
    return out;
}

Result<std::vector<physics::DetectorHit>> CpuEngine::read_hits() const {
    // The hit record_hit would have listed, from the entry of a proton that ended on
    // the plane: its position is the crossing point, its compensated proper
    // velocity the one there.
    const physics::DetectorBasis basis =
        physics::detector_basis(params_.detector_normal.xyz(), params_.detector_up.xyz());
    // The entries in their own order (sequential reads), each hit scattered to its
    // id's slot, then the slots gathered in id order.
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<physics::DetectorHit> by_id(count_, physics::DetectorHit{{}, 0.0f, kNone});
    for (std::size_t i = 0; i < count_; ++i) {
        if (active_[i] != physics::kParticleCrossed) continue;
        const physics::Vec3 u{ux_[i] + cux_[i], uy_[i] + cuy_[i], uz_[i] + cuz_[i]};
        by_id[id_[i]] = {physics::detector_local({x_[i], y_[i], z_[i]}, params_.detector_pos.xyz(), basis),
                         physics::kinetic_energy_per_mass(u), id_[i]};
    }
    std::size_t kept = 0;
    for (const physics::DetectorHit& h : by_id) {
        if (kept == physics::kHitListCapacity) break;
        if (h.particle_id != kNone) by_id[kept++] = h;
    }
    by_id.resize(kept);
    by_id.shrink_to_fit();
    return by_id;
}

Result<std::vector<physics::Particle>> CpuEngine::read_particles() const {
    std::vector<physics::Particle> out(params_.n_particles);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[id_[i]] =
            physics::Particle{{x_[i], y_[i], z_[i]}, steps_[i], {ux_[i], uy_[i], uz_[i]}, active_[i]};
    }
    return out;
}

Result<std::vector<physics::Particle>> CpuEngine::read_particles(std::uint64_t first,
                                                                 std::uint64_t count) const {
    if (first > count_ || count > count_ - first) {
        return fail(fmt::format("particles {} to {} are beyond the {} loaded", first, first + count, count_));
    }
    const std::lock_guard lock(entry_mutex_);
    if (entry_.size() != count_) {
        entry_.assign(count_, 0);
        for (std::size_t i = 0; i < count_; ++i) entry_[id_[i]] = static_cast<std::uint32_t>(i);
    }
    std::vector<physics::Particle> out(count);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const std::size_t i = entry_[first + k];
        out[k] = physics::Particle{{x_[i], y_[i], z_[i]},
                                   steps_[i],
                                   {ux_[i] + cux_[i], uy_[i] + cuy_[i], uz_[i] + cuz_[i]},
                                   active_[i]};
    }
    return out;
}

engine::EngineDescription CpuEngine::describe() const {
    engine::EngineDescription d;
    d.backend = "CPU";
    d.device = processor_name();
    d.instruction_set = instruction_set();
    d.threads = pool_.size();
    return d;
}

}  // namespace tarvosk::engine::cpu
