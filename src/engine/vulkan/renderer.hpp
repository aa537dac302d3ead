// The Vulkan push engine: owns the GPU resources of a run (allocator, field
// textures, particle and hit buffers, the detector count image, the compute
// pipeline, two frame records) and drives the particle push to completion. The
// viewer's display side (swapchain, scene pipelines, UI) lives in separate
// objects that borrow the count image and the field textures from here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "engine/push_engine.hpp"
#include "engine/vulkan/compute.hpp"
#include "engine/vulkan/timing.hpp"
#include "gpu/allocator.hpp"
#include "gpu/buffers.hpp"
#include "gpu/context.hpp"
#include "gpu/vk_fwd.hpp"
#include "physics/layouts.hpp"

namespace tarvosk::engine::vulkan {

using engine::kDetectorPixels;
using engine::kStepsPerDispatch;

// One of the two steps in flight: the batch loop's command buffer and fence
// (created signalled), and for the timing, when the step's work was recorded and
// the fence its submission signals (the batch loop's, or the viewer's frame fence).
struct FrameRecord {
    VkCommandBuffer command_buffer = nullptr;
    gpu::Owned<VkFence> fence;
    std::optional<std::chrono::steady_clock::time_point> recorded_at;
    VkFence submitted_with = nullptr;
};

class Renderer final : public engine::PushEngine {
public:
    static Result<std::unique_ptr<Renderer>> new_headless(gpu::context::SharedContext context);
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
    ~Renderer() override;  // runs cleanup() when it has not run

    // engine::PushEngine
    Result<void> load(const engine::PushProblem& problem) override;
    void start_simulation() override;
    void stop_simulation() override;
    // record() into the step's own command buffer, submitted to the compute queue,
    // then after_submit(); at most two steps in flight (each step first waits for
    // the fence of the one before last). True once every proton has ended, after
    // the device has gone idle.
    Result<bool> run_compute_step() override;
    // The same with a slice of the step (record_slice) in each submission.
    Result<bool> run_compute_slice(std::uint32_t max_particles);
    bool running() const override { return running_; }
    std::uint32_t frame_count() const override { return frame_count_; }
    std::uint32_t particle_count() const override { return params_.n_particles; }
    engine::PushCounters counters() const override;
    Result<std::vector<std::uint32_t>> read_counts() override { return read_detector_counts_from_gpu(); }
    Result<std::vector<std::uint64_t>> read_stack_images() override;
    engine::ImageSize image_size() const override {
        return {detector_texture_.width, detector_texture_.height};
    }

    Result<std::vector<physics::DetectorHit>> read_hits() const override;
    Result<std::vector<physics::Particle>> read_particles() const override;
    Result<std::vector<physics::Particle>> read_particles(std::uint64_t first,
                                                          std::uint64_t count) const override;
    // The records whose copies have finished on the device.
    Result<engine::TrackRecords> read_tracks() const override;
    engine::EngineDescription describe() const override;
    const BenchmarkResults* benchmark() const override { return &gpu_timing_.results(); }
    void end_benchmark() override { gpu_timing_.end_benchmark(); }

    // One step of the push with its barriers into `command_buffer` (nothing
    // without a loaded problem). The batch loop records into its own command
    // buffers; the viewer into each frame's, so the scene draws the count image
    // the step has just written.
    void record(VkCommandBuffer command_buffer);
    // Part of a step: the next `max_particles` protons (rounded up to whole
    // batches; see set_batch_limit) of the step under way, from where the last slice ended;
    // the slice that reaches the last proton completes the step. Every proton
    // still gets whole dispatches of kStepsPerDispatch steps, so where it ends does
    // not depend on the slicing. The viewer sizes its frames with it.
    void record_slice(VkCommandBuffer command_buffer, std::uint32_t max_particles);
    // The protons of the step under way that the slices so far have pushed.
    std::uint32_t step_protons_done() const { return slice_first_; }
    // The command buffer of the last record() was submitted and signals `fence`:
    // counts the step when the record completed one and, once a step's fence shows
    // its work finished, takes its timing sample. Call after every submission that
    // holds a record().
    void after_submit(VkFence fence);
    // The count image, row-major (row = second detector axis), width × height values.
    Result<std::vector<std::uint32_t>> read_detector_counts_from_gpu();

    const physics::SimParams& params() const { return params_; }
    // Whether the loaded pipeline samples the electric field (false for a field
    // whose E is zero everywhere).
    bool samples_e_field() const { return compute_pipeline_ && compute_pipeline_->samples_e_field; }
    // For the display side: the count image and the B-field texture it borrows.
    const gpu::buffers::DetectorTexture& detector_texture() const { return detector_texture_; }
    const gpu::buffers::FieldTexture* b_field_texture() const {
        return b_field_texture_ ? &*b_field_texture_ : nullptr;
    }
    const gpu::context::SharedContext& context() const { return context_; }
    // The memory allocator, shared with the display side.
    const gpu::allocator::SharedAllocator& allocator() const { return allocator_; }
    // The push timing of the simulation so far.
    const BenchmarkResults& benchmark_results() const { return gpu_timing_.results(); }

    // Caps the protons of one dispatch below what the device allows, from the next
    // load (the viewer uses it so a frame can push a slice of a step; tests, to run
    // several batches on a device whose limits would allow one).
    void set_batch_limit(std::uint32_t particles) { batch_limit_ = particles; }
    // Caps the bytes of one buffer below the device's maxBufferSize (tests use it
    // to reach the refusal of runs too large for one buffer with a few protons).
    void set_buffer_limit(std::uint64_t bytes) { buffer_limit_ = bytes; }

    // Waits for the device and releases every GPU resource in order; safe to call twice.
    void cleanup();

private:
    Renderer() = default;
    Result<void> wait_idle() const;
    Result<void> upload_field(const engine::FieldSamples& field);
    Result<void> upload_particles(std::span<const physics::Particle> particles);
    // The stack's slabs and tables, and zeroed stack images (a header with no slabs
    // and a one-sum image buffer for a run without a stack).
    Result<void> upload_stack(const std::optional<matter::StackScoring>& stack);
    Result<void> load_compute_pipeline();
    Result<void> update_descriptors();
    // Takes the timing samples of the steps whose fences show their work finished.
    void sample_finished_steps();
    // The track buffer for the loaded protons (none when no tracks are asked), record 0 written.
    Result<void> prepare_tracks(std::span<const physics::Particle> particles);
    // After a dispatch: copies of the sampled protons into their next record, when one is due.
    void record_tracks(VkCommandBuffer cmd);

    gpu::context::SharedContext context_;
    gpu::allocator::SharedAllocator allocator_;
    physics::SimParams params_;
    std::optional<engine::vulkan::ComputePipeline> compute_pipeline_;
    std::optional<gpu::buffers::GpuBuffer> particle_buffer_;
    std::optional<gpu::buffers::GpuBuffer> compensation_buffer_;
    std::optional<gpu::buffers::GpuBuffer> detector_buffer_;
    std::optional<gpu::buffers::GpuBuffer> stack_buffer_;
    std::optional<gpu::buffers::GpuBuffer> stack_image_buffer_;
    std::uint32_t stack_records_ = 0;
    std::optional<gpu::buffers::FieldTexture> b_field_texture_;
    std::optional<gpu::buffers::FieldTexture> e_field_texture_;
    gpu::buffers::DetectorTexture detector_texture_;
    std::array<FrameRecord, 2> frames_{};
    std::uint32_t current_frame_ = 0;
    std::uint32_t frame_count_ = 0;
    // The step under way in slices: its first unpushed proton, when its first
    // slice was recorded, and whether the last record completed it.
    std::uint32_t slice_first_ = 0;
    std::chrono::steady_clock::time_point step_recorded_at_{};
    bool step_completed_ = false;
    bool running_ = false;
    bool cleaned_up_ = false;
    GpuTiming gpu_timing_;
    // Protons per dispatch: all of them, unless the device's storage-buffer range or
    // work-group count ask for batches (then a multiple of 256 protons).
    std::uint32_t batch_size_ = 0;
    std::uint32_t batch_limit_ = 0;
    std::uint64_t buffer_limit_ = 0;
    // True when the uploaded electric field is zero everywhere: the push then runs
    // the magnetic-only pipeline variant, which never samples E.
    bool e_field_is_zero_ = true;
    // The track sample: a host-visible buffer filled by copies recorded after the
    // dispatches (layout and counts in the host-side record; points stay empty).
    engine::TrackRecords tracks_;
    std::optional<gpu::buffers::GpuBuffer> track_buffer_;
    std::uint32_t dispatches_ = 0;        // recorded since the load
    std::uint32_t records_recorded_ = 0;  // records whose copies were recorded
    // The records complete once the fence of each frame in flight signals.
    std::array<std::pair<VkFence, std::uint32_t>, 2> track_fences_{};
    std::uint32_t pending_track_records_ = 0;  // of the record() not yet submitted
    mutable std::uint32_t records_done_ = 0;
};

}  // namespace tarvosk::engine::vulkan
