// The Renderer's simulation side: owns every GPU resource of a run (allocator,
// field textures, particle and hit buffers, count image, compute pipeline, frame
// records) and drives the particle push to completion.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "config/detector_response.hpp"
#include "gpu/allocator.hpp"
#include "gpu/buffers.hpp"
#include "gpu/compute.hpp"
#include "gpu/context.hpp"
#include "gpu/layouts.hpp"
#include "gpu/timing.hpp"
#include "gpu/vk_fwd.hpp"
#include "imaging/output_prefs.hpp"
#include "imaging/render_settings.hpp"
#include "run_dir/metadata.hpp"
#include "loaders/field/field_data.hpp"
#include "loaders/particles/particle_data.hpp"

namespace tarvosk::run_dir {
class RunDir;
}
namespace tarvosk::imaging {
struct RunExportInfo;
}

namespace tarvosk::gpu::renderer {

// Steps every live proton takes per dispatch (never configurable).
inline constexpr std::uint32_t kStepsPerDispatch = 100;
// Side of the square detector count image, pixels.
inline constexpr std::uint32_t kDetectorPixels = 1024;

struct FrameRecord {
    VkCommandBuffer command_buffer = nullptr;
    VkFence fence = nullptr;  // created signalled
    VkSemaphore image_available = nullptr;
    VkSemaphore render_finished = nullptr;
};

// Statistics of the recorded hits at the end of a run (positions in metres):
// the run directory's diagnostics record.
using HitDiagnostics = run_dir::RunDiagnostics;

// The count arrays of a run-directory export: as read back, and after the detector response.
struct RunDirCounts {
    std::vector<std::uint32_t> raw;
    std::vector<float> processed;
};

class Renderer {
public:
    static Result<std::unique_ptr<Renderer>> new_headless(context::SharedContext context);
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
    ~Renderer();  // runs cleanup() when it has not run

    Result<void> upload_field(const loaders::field::FieldData& field);
    Result<void> upload_particles(std::span<const Particle> particles);
    Result<void> upload_particles(const loaders::particles::ParticleData& data) {
        return upload_particles(std::span<const Particle>(data.particles.data(), data.count));
    }
    void set_source_metadata(std::string label, float value);
    Result<void> load_compute_shader(std::span<const std::uint32_t> spirv);
    Result<void> update_descriptors();

    void start_simulation();
    void toggle_simulation();
    void record_compute_commands(VkCommandBuffer command_buffer);
    // One dispatch (at most two in flight); true once every proton is a hit or an exit.
    Result<bool> run_compute_step();

    // (hit_count, exit_count) of the hit buffer; (0, 0) without one.
    std::pair<std::uint32_t, std::uint32_t> hit_exit_counts() const;
    Result<std::vector<DetectorHit>> read_detector_hits() const;
    std::optional<HitDiagnostics> compute_hit_diagnostics() const;
    void log_hit_diagnostics() const;
    // The count image, row-major (row = second detector axis), width × height values.
    Result<std::vector<std::uint32_t>> read_detector_counts_from_gpu();

    // Exports (renderer_export.cpp). Counts and radiograph into a run directory;
    // returns both count arrays.
    Result<RunDirCounts> export_to_run_dir(const run_dir::RunDir& dir, const imaging::RenderSettings& settings,
                                           const imaging::OutputPrefs& prefs = {});
    // The hit list as a CSV with its sidecar.
    Result<void> export_detector_data(const std::filesystem::path& csv_path) const;
    // The timestamped radiograph with its count files and sidecars; returns the PNG path.
    Result<std::filesystem::path> export_detector_png(const std::filesystem::path& out_dir,
                                                      const imaging::RenderSettings& settings);
    // What the exports record about this run.
    imaging::RunExportInfo export_info() const;

    // Waits for the device and releases every GPU resource in order.
    void cleanup();

    context::SharedContext context;
    allocator::SharedAllocator allocator;
    SimParams sim_params;
    std::optional<compute::ComputePipeline> compute_pipeline;
    std::optional<buffers::GpuBuffer> particle_buffer;
    std::optional<buffers::GpuBuffer> detector_buffer;
    std::optional<buffers::FieldTexture> b_field_texture;
    std::optional<buffers::FieldTexture> e_field_texture;
    buffers::DetectorTexture detector_texture;
    std::array<FrameRecord, 2> frames{};
    std::uint32_t current_frame = 0;
    std::uint32_t frame_count = 0;
    std::uint32_t total_particles = 0;
    std::uint32_t last_hit_count = 0;
    bool running = false;
    bool cleaned_up = false;
    std::string source_label;
    float source_value = 0.0f;
    timing::GpuTiming gpu_timing;
    // Copied from the configuration and the application when a simulation is
    // loaded; used by the exports.
    tarvosk::config::DetectorResponseConfig detector_response;
    imaging::RenderSettings render_settings;
    // True when the uploaded electric field is zero everywhere: the push then runs
    // the magnetic-only pipeline variant, which never samples E.
    bool e_field_is_zero = true;

    // Detector display settings (the viewer's; reset by start_simulation).
    float max_count = 100.0f;
    float gamma = 0.5f;
    float exposure = 1.0f;
    std::uint32_t use_log_scale = 1;
    std::uint32_t colormap_mode = 0;

private:
    Renderer() = default;
    void wait_idle() const;

    std::span<const std::uint32_t> compute_spirv_;
};

}  // namespace tarvosk::gpu::renderer
