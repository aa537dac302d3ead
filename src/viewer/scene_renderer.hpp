// The viewer's display side: the window's swapchain, the scene pipelines, two
// frames in flight and the display settings. It borrows the push engine's count
// image and field texture and records the engine's compute step into each frame,
// so a running simulation advances one step per presented frame.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera/camera.hpp"
#include "common/error.hpp"
#include "engine/vulkan/renderer.hpp"
#include "engine/vulkan/timing.hpp"
#include "gpu/buffers.hpp"
#include "gpu/owned.hpp"
#include "gpu/vk_fwd.hpp"
#include "imaging/exports.hpp"
#include "imaging/hitmap.hpp"
#include "imaging/render_settings.hpp"
#include "scene/settings.hpp"
#include "viewer/graphics.hpp"
#include "viewer/swapchain.hpp"

namespace tarvosk::viewer {

// The UI of one frame: screen size in physical pixels, pixels per point, and
// what records its draws into the scene's render pass. `record` also gets the
// frame slot (0 or 1) whose fence was waited for, so per-frame UI buffers are
// never rewritten while the other frame in flight still reads them.
struct UiJob {
    float screen_width = 0.0f;
    float screen_height = 0.0f;
    float pixels_per_point = 1.0f;
    std::function<Result<void>(VkCommandBuffer, std::uint32_t frame_slot)> record;
};

struct FrameResult {
    bool needs_resize = false;
};

// One of the two frames in flight.
struct FrameSlot {
    VkCommandBuffer command_buffer = nullptr;  // freed with the context's pool
    gpu::Owned<VkFence> in_flight;             // created signalled
    gpu::Owned<VkSemaphore> image_available;
};

// A copy of a drawn swapchain image, 4 bytes per pixel in the swapchain's format.
struct FrameCapture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t format = 0;  // VkFormat
    std::vector<std::uint8_t> bytes;

    // As 8-bit RGB (the stored values: sRGB-encoded for an sRGB swapchain).
    imaging::RgbImage rgb() const;
};

class SceneRenderer {
public:
    // Needs an engine on a windowed context (a surface and one queue family for
    // graphics, compute and presentation).
    static Result<std::unique_ptr<SceneRenderer>> create(engine::vulkan::Renderer& engine,
                                                         std::uint32_t width, std::uint32_t height);
    SceneRenderer(const SceneRenderer&) = delete;
    SceneRenderer& operator=(const SceneRenderer&) = delete;
    ~SceneRenderer();  // runs cleanup() when it has not run

    // A simulation was loaded into the engine: the marker goes to the source, and
    // the completion export will describe the run with `info` and `settings`; the
    // volume and marker pipelines exist from the first field on.
    Result<void> simulation_loaded(std::array<float, 3> source_position, imaging::RunExportInfo info,
                                   imaging::RenderSettings settings);
    // Starts the engine's simulation and the display's side of a start: display
    // scaling, benchmark mode (only the detector is drawn until completion), the
    // volume camera, the controls help.
    void start_simulation();
    // Pauses a running simulation, or starts / resumes a stopped one.
    void toggle_simulation();

    // One frame: the engine's compute step when running, the detector plane, then
    // (outside benchmark mode) the field volume and the source marker, and the UI
    // in every frame, so a run's progress stays visible;
    // present; progress and completion every 30th frame.
    Result<FrameResult> render_frame_with_ui(const UiJob* job = nullptr);
    // A new swapchain for the window size; a zero side (minimised) does nothing.
    Result<void> resize(std::uint32_t width, std::uint32_t height);
    // The camera's matrices into the three blocks, the display settings into the detector block.
    void update_camera(const camera::Camera& camera);

    void adjust_gamma(float delta);
    void adjust_exposure(float factor);
    void toggle_colormap();
    void toggle_log_scale();
    std::string display_info() const { return settings_.display_info(); }

    // The next drawn frame is copied out (where the surface allows copies) and
    // returned by take_capture().
    void request_capture() { capture_requested_ = true; }
    std::optional<FrameCapture> take_capture();

    const tarvosk::scene::DisplaySettings& settings() const { return settings_; }
    const tarvosk::scene::SceneParams& scene_params() const { return scene_; }
    viewer::Extent extent() const { return swapchain_.extent(); }
    VkRenderPass render_pass() const { return detector_pipeline_.render_pass; }
    bool benchmark_mode() const { return benchmark_mode_; }
    bool simulation_complete() const { return complete_; }
    std::uint32_t frame_counter() const { return frame_counter_; }
    bool has_volume() const { return static_cast<bool>(volume_pipeline_.pipeline); }
    // The frame timing of the current benchmark.
    const engine::vulkan::BenchmarkResults& benchmark_results() const { return timing_.results; }

    // Where the completion export goes (relative to the working directory).
    std::filesystem::path auto_export_dir = "output/png";

    // Waits for the device and releases the display's objects; frames are no-ops
    // afterwards. Call before the engine's cleanup.
    void cleanup();

private:
    explicit SceneRenderer(engine::vulkan::Renderer& engine) : engine_(engine) {}
    Result<void> create_render_finished();
    void destroy_render_finished();
    // Creates the volume and marker pipelines with the first field, and points the
    // volume at the engine's current field texture.
    Result<void> sync_field_texture();
    void record_scene(VkCommandBuffer cmd, std::uint32_t image_index, const UiJob* job);
    Result<void> record_capture(VkCommandBuffer cmd, std::uint32_t image_index);
    void check_progress();
    void complete_simulation(std::uint32_t hits, std::uint32_t exits);
    void refresh_display_block();
    VkDevice device() const;

    engine::vulkan::Renderer& engine_;
    gpu::context::SharedContext context_;
    gpu::allocator::SharedAllocator allocator_;
    viewer::Swapchain swapchain_;
    viewer::DetectorPipeline detector_pipeline_;
    viewer::ScenePipeline volume_pipeline_;
    viewer::ScenePipeline marker_pipeline_;
    VkImageView bound_field_view_ = nullptr;
    std::array<FrameSlot, 2> frames_{};
    // One per swapchain image: a semaphore is free again only when its image returns.
    std::vector<gpu::Owned<VkSemaphore>> render_finished_;
    std::uint32_t current_frame_ = 0;
    std::uint32_t frame_counter_ = 0;
    // The three parameter blocks of each frame in flight, read as dynamic uniform buffers.
    std::optional<gpu::buffers::GpuBuffer> params_buffer_;

    tarvosk::scene::DisplaySettings settings_;
    tarvosk::scene::SceneParams scene_;
    bool benchmark_mode_ = false;
    bool complete_ = false;
    bool cleaned_up_ = false;
    std::uint32_t last_hit_count_ = 0;
    engine::vulkan::GpuTiming timing_;
    std::optional<imaging::RunExportInfo> export_info_;
    imaging::RenderSettings export_settings_;

    bool capture_requested_ = false;
    std::optional<gpu::buffers::GpuBuffer> capture_buffer_;
    std::optional<FrameCapture> capture_;
};

}  // namespace tarvosk::viewer
