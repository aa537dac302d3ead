// The native CPU push engine: the protons in structure-of-arrays form, pushed by
// the vectorised kernel (push_kernel) on a pool of workers, one per core, that
// lives as long as the engine. Each worker keeps
// its own count image, hit list and exit counter; they are merged when read, so
// the count image, the hit list (ordered by particle id) and the counters are the
// same for any number of workers and any SIMD width.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "engine/cpu/push_kernel.hpp"
#include "engine/cpu/worker_pool.hpp"
#include "engine/push_engine.hpp"
#include "physics/push.hpp"

namespace tarvosk::engine::cpu {

class CpuEngine final : public engine::PushEngine {
public:
    // `threads` workers; 0 takes one per available core.
    explicit CpuEngine(unsigned threads = 0);

    Result<void> load(const engine::PushProblem& problem) override;
    void start_simulation() override;
    void stop_simulation() override;
    Result<bool> run_compute_step() override;
    bool running() const override { return running_; }
    std::uint32_t frame_count() const override { return frame_count_; }
    std::uint32_t particle_count() const override { return params_.n_particles; }
    engine::PushCounters counters() const override;
    Result<std::vector<std::uint32_t>> read_counts() override;
    Result<std::vector<std::uint64_t>> read_stack_images() override;
    engine::ImageSize image_size() const override { return image_; }
    // The crossings of the protons that ended on the detector plane, made from
    // their entries, in particle id order: at most kHitListCapacity, the lowest ids.
    Result<std::vector<physics::DetectorHit>> read_hits() const override;
    Result<std::vector<physics::Particle>> read_particles() const override;
    Result<std::vector<physics::Particle>> read_particles(std::uint64_t first,
                                                          std::uint64_t count) const override;
    Result<engine::TrackRecords> read_tracks() const override;
    engine::EngineDescription describe() const override;

    unsigned threads() const { return pool_.size(); }
    const physics::SimParams& params() const { return params_; }

private:
    // One dispatch over every block, shared among the workers.
    void dispatch();
    // The sampled protons' records as they stand, as the next record of each track.
    void record_tracks();

    WorkerPool pool_;
    physics::SimParams params_;
    engine::ImageSize image_;
    std::vector<float> b_field_;  // four floats per grid point (KernelField)
    std::vector<float> e_field_;  // empty when E = 0 everywhere
    KernelField field_;
    // Structure-of-arrays state, one entry per proton.
    std::size_t count_ = 0;
    std::vector<float> x_, y_, z_, ux_, uy_, uz_;
    std::vector<float> cx_, cy_, cz_, cux_, cuy_, cuz_;  // compensations of the sums
    std::vector<std::uint32_t> steps_, active_;
    std::vector<std::uint32_t> id_;  // particle index of each entry (the workers' order)
    // The entry of each particle index (the inverse of id_), made by the first
    // read by index range after a load, so that the push does not hold it.
    mutable std::mutex entry_mutex_;
    mutable std::vector<std::uint32_t> entry_;
    std::vector<physics::DetectorTally> tallies_;  // one per worker
    // The stack the tallies score into: the engine's own copy of its kernel data.
    std::vector<matter::KernelSlab> stack_slabs_;
    std::vector<matter::FlatRangeTable> stack_tables_;
    std::vector<float> stack_data_;
    std::optional<matter::StackScoring> stack_;
    std::uint32_t frame_count_ = 0;
    bool running_ = false;
    engine::TrackRecords tracks_;
    std::vector<std::uint32_t> track_entry_;  // the entry of each track's proton
    std::uint32_t dispatches_ = 0;            // since the load
};

}  // namespace tarvosk::engine::cpu
