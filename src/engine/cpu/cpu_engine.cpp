#include "engine/cpu/cpu_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <numeric>
#include <span>
#include <thread>

#include "common/format.hpp"
#include "common/log.hpp"
#include "engine/cpu/processor.hpp"

namespace tarvosk::engine::cpu {

namespace {

constexpr std::string_view kTarget = "tarvosk::cpu";
// Protons a worker takes at a time (a multiple of kLaneMultiple): small enough
// to balance the workers, large enough to keep the hand-out cheap.
constexpr std::size_t kBlock = 1024;

std::array<float, 3> xyz(const physics::Vec4& v) { return {v.x, v.y, v.z}; }

bool all_zero(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; });
}

}  // namespace

CpuEngine::CpuEngine(unsigned threads) : threads_(threads == 0 ? available_cores() : threads) {}

Result<void> CpuEngine::load(const engine::PushProblem& problem) {
    running_ = false;
    const auto& f = problem.field;
    const std::uint64_t samples = std::uint64_t{3} * f.nx * f.ny * f.nz;
    if (f.nx == 0 || f.ny == 0 || f.nz == 0 || f.b_field.size() != samples ||
        (!f.e_field.empty() && f.e_field.size() != samples)) {
        return fail(fmt::format("the field grid {}x{}x{} does not match its {} B samples", f.nx, f.ny, f.nz,
                                f.b_field.size()));
    }
    // Texel offsets are 32-bit integers in the kernel.
    if (samples > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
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

    b_field_.assign(f.b_field.begin(), f.b_field.end());
    if (all_zero(f.e_field)) {
        e_field_.clear();
    } else {
        e_field_.assign(f.e_field.begin(), f.e_field.end());
    }
    field_ = KernelField{b_field_.data(), e_field_.empty() ? nullptr : e_field_.data(), f.nx, f.ny, f.nz, {}};
    b_grid_ = physics::FieldGrid{b_field_, f.nx, f.ny, f.nz};
    e_grid_ = physics::FieldGrid{e_field_, f.nx, f.ny, f.nz};
    field_.scalar = physics::PushFields{b_grid_, e_field_.empty() ? nullptr : &e_grid_};

    const std::size_t n = problem.particles.size();
    padded_ = (n + kLaneMultiple - 1) / kLaneMultiple * kLaneMultiple;
    // A fresh proton carries no rounding error yet.
    for (auto* v : {&x_, &y_, &z_, &ux_, &uy_, &uz_, &cx_, &cy_, &cz_, &cux_, &cuy_, &cuz_})
        v->assign(padded_, 0.0f);
    steps_.assign(padded_, 0);
    active_.assign(padded_, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const physics::Particle& p = problem.particles[i];
        x_[i] = p.position.x;
        y_[i] = p.position.y;
        z_[i] = p.position.z;
        ux_[i] = p.velocity.x;
        uy_[i] = p.velocity.y;
        uz_[i] = p.velocity.z;
        steps_[i] = p.step_count;
        active_[i] = p.is_active;
    }

    // Every worker starts from an empty image, hit list and counters.
    tallies_.assign(threads_, physics::DetectorTally{});
    for (auto& t : tallies_) {
        t.capacity = std::numeric_limits<std::size_t>::max();
        t.width = static_cast<std::int32_t>(image_.width);
        t.height = static_cast<std::int32_t>(image_.height);
        t.image.assign(image_.pixels(), 0);
    }
    frame_count_ = 0;
    log::info(kTarget, "Loaded {} particles and a {}x{}x{} field (CPU, {} threads, {})", n, f.nx, f.ny, f.nz,
              threads_, instruction_set());
    return {};
}

void CpuEngine::start_simulation() {
    running_ = true;
    frame_count_ = 0;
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
    const ProtonArrays arrays{x_.data(),  y_.data(),   z_.data(),     ux_.data(),    uy_.data(),
                              uz_.data(), cux_.data(), cuy_.data(),   cuz_.data(),   cx_.data(),
                              cy_.data(), cz_.data(),  steps_.data(), active_.data()};
    const std::size_t blocks = (padded_ + kBlock - 1) / kBlock;
    std::atomic<std::size_t> next{0};
    auto work = [&](unsigned worker) {
        for (;;) {
            const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
            if (b >= blocks) return;
            const std::size_t begin = b * kBlock;
            push_range(arrays, begin, std::min(begin + kBlock, padded_), params_, field_, tallies_[worker]);
        }
    };
    const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(threads_, blocks)) - 1;
    std::vector<std::jthread> pool;
    pool.reserve(helpers);
    for (unsigned w = 1; w <= helpers; ++w) pool.emplace_back(work, w);
    work(0);
}

Result<bool> CpuEngine::run_compute_step() {
    if (!running_) return true;
    if (padded_ > 0) dispatch();
    frame_count_ += 1;
    // Done once no proton is left to push.
    const bool any_active =
        std::any_of(active_.begin(), active_.end(), [](std::uint32_t a) { return a != 0; });
    return !any_active;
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

Result<std::vector<physics::DetectorHit>> CpuEngine::read_hits() const {
    std::vector<physics::DetectorHit> out;
    std::size_t total = 0;
    for (const auto& t : tallies_) total += t.hits.size();
    out.reserve(total);
    for (const auto& t : tallies_) out.insert(out.end(), t.hits.begin(), t.hits.end());
    std::sort(out.begin(), out.end(), [](const physics::DetectorHit& a, const physics::DetectorHit& b) {
        return a.particle_id < b.particle_id;
    });
    if (out.size() > physics::kHitListCapacity) out.resize(physics::kHitListCapacity);
    return out;
}

Result<std::vector<physics::Particle>> CpuEngine::read_particles() const {
    std::vector<physics::Particle> out(params_.n_particles);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = physics::Particle{{x_[i], y_[i], z_[i]}, steps_[i], {ux_[i], uy_[i], uz_[i]}, active_[i]};
    }
    return out;
}

engine::EngineDescription CpuEngine::describe() const {
    engine::EngineDescription d;
    d.backend = "CPU";
    d.device = processor_name();
    d.instruction_set = instruction_set();
    d.threads = threads_;
    return d;
}

}  // namespace tarvosk::engine::cpu
