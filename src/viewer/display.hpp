// The viewer's Display: the window's swapchain, the scene pipelines, two frames
// in flight, the display settings and frame capture. It borrows the Vulkan
// engine's count image and field texture read-only and, while the run is
// running, records the engine's step into each frame (record, then after_submit
// once the frame is submitted), so a running simulation advances one step per
// presented frame. It draws and captures; it never starts a run, decides that
// one is complete or writes a file: it follows the run as one of its observers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera/camera.hpp"
#include "common/error.hpp"
#include "engine/run.hpp"
#include "engine/vulkan/renderer.hpp"
#include "gpu/buffers.hpp"
#include "gpu/owned.hpp"
#include "gpu/vk_fwd.hpp"
#include "imaging/hitmap.hpp"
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

// The protons of one dispatch in the viewer's engine (set_batch_limit before a
// load): a running frame pushes whole batches, so this is the grain in which the
// frames size their work (a batch run dispatches every proton at once).
inline constexpr std::uint32_t kFrameBatchProtons = 16384;

// What colours a track: the proton's kinetic energy or its angle from its start direction.
enum class TrackColoring { Deflection, Energy };

// Where the flat radiograph pane sits in the window, in physical pixels.
struct PaneRect {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    bool contains(float px, float py) const {
        return width > 0.0f && px >= x && px < x + width && py >= y && py < y + height;
    }
    float aspect() const { return height > 0.0f ? width / height : 1.0f; }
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

class Display final : public engine::RunObserver {
public:
    // Needs an engine on a windowed context (a surface and one queue family for
    // graphics, compute and presentation).
    static Result<std::unique_ptr<Display>> create(engine::vulkan::Renderer& engine, std::uint32_t width,
                                                   std::uint32_t height);
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    ~Display() override;  // runs cleanup() when it has not run

    // A simulation was loaded into the engine: the marker goes to the source, the
    // field window fits the field's largest |B| (T); the volume and marker
    // pipelines exist from the first field on.
    Result<void> simulation_loaded(std::array<float, 3> source_position, float max_b_t = 1.0f);

    // The field volume's transfer function (window, scale, opacity, shown or not).
    const tarvosk::scene::FieldTransfer& field_transfer() const { return transfer_; }
    void set_field_transfer(const tarvosk::scene::FieldTransfer& transfer);
    // The tracks drawn from now on (their records as the engine holds them).
    void set_tracks(const engine::TrackRecords& tracks);
    bool tracks_visible() const { return tracks_visible_; }
    void set_tracks_visible(bool visible) { tracks_visible_ = visible; }
    TrackColoring track_coloring() const { return track_coloring_; }
    void set_track_coloring(TrackColoring coloring);
    // The 3-D scene's width (the rest of the window is the pane) and the pane, none
    // when its width is zero.
    void set_layout(std::uint32_t scene_width, PaneRect pane) {
        scene_width_ = scene_width;
        pane_ = pane;
    }
    const PaneRect& pane() const { return pane_; }
    tarvosk::scene::PaneView& pane_view() { return pane_view_; }
    const physics::SimParams& sim_params() const { return engine_.params(); }
    // The colour scale of the drawn tracks: (low, high) of the coloured quantity
    // (MeV for energy, mrad for deflection).
    std::pair<float, float> track_range() const { return track_range_; }

    // One frame: with `step`, a slice of the engine's step recorded first (sized so
    // that frames stay near the slicer's target; see push_slicer); the detector plane,
    // then (outside benchmark mode) the field volume and the source marker, and
    // the UI in every frame, so a run's progress stays visible; present.
    Result<FrameResult> render_frame_with_ui(const UiJob* job, bool step);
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
    // How many protons the running frames push.
    tarvosk::scene::PushSlicer& push_slicer() { return slicer_; }
    Extent extent() const { return swapchain_.extent(); }
    VkRenderPass render_pass() const { return detector_pipeline_.render_pass; }
    // From a start until the run's display completes, each frame waits for the device.
    bool benchmark_mode() const { return benchmark_mode_; }
    bool has_volume() const { return static_cast<bool>(volume_pipeline_.pipeline); }

    // engine::RunObserver: a start resets the display scaling, enters benchmark
    // mode, frames the volume camera and prints the controls; the display's
    // completion ends benchmark mode.
    void on_start(const setup::LoadedSimulation* simulation, std::uint32_t n_particles) override;
    void on_display_complete(const Result<std::vector<std::uint32_t>>& counts) override;

    // Waits for the device and releases the display's objects; frames are no-ops
    // afterwards. Call before the engine's cleanup.
    void cleanup();

private:
    explicit Display(engine::vulkan::Renderer& engine) : engine_(engine) {}
    Result<void> create_render_finished();
    void destroy_render_finished();
    // Creates the volume and marker pipelines with the first field, and points the
    // volume at the engine's current field texture.
    Result<void> sync_field_texture();
    void record_scene(VkCommandBuffer cmd, std::uint32_t image_index, const UiJob* job);
    Result<void> record_capture(VkCommandBuffer cmd, std::uint32_t image_index);
    void refresh_display_block();
    // The outline of the field box and the drawn tracks as line vertices.
    void rebuild_lines();
    Result<void> upload_lines();
    VkDevice device() const;

    engine::vulkan::Renderer& engine_;
    gpu::context::SharedContext context_;
    gpu::allocator::SharedAllocator allocator_;
    Swapchain swapchain_;
    DetectorPipeline detector_pipeline_;
    ScenePipeline volume_pipeline_;
    ScenePipeline marker_pipeline_;
    ScenePipeline lines_pipeline_;
    // The scene lines of each frame in flight (grown when they do not fit).
    std::array<std::optional<gpu::buffers::GpuBuffer>, 2> line_buffers_;
    std::vector<SceneLineVertex> lines_;
    std::uint64_t lines_version_ = 1;                // counts the rebuilds of lines_
    std::array<std::uint64_t, 2> uploaded_lines_{};  // the version in each frame's buffer
    std::uint32_t outline_vertices_ = 0;             // the first vertices of lines_: the box outline
    engine::TrackRecords tracks_;
    bool tracks_visible_ = true;
    TrackColoring track_coloring_ = TrackColoring::Deflection;
    std::pair<float, float> track_range_{0.0f, 1.0f};
    tarvosk::scene::FieldTransfer transfer_;
    std::uint32_t scene_width_ = 0;  // 0: the whole window
    PaneRect pane_;
    tarvosk::scene::PaneView pane_view_;
    VkImageView bound_field_view_ = nullptr;
    VkImageView bound_detector_view_ = nullptr;  // the engine's count image the scene samples
    std::array<FrameSlot, 2> frames_{};
    // One per swapchain image: a semaphore is free again only when its image returns.
    std::vector<gpu::Owned<VkSemaphore>> render_finished_;
    std::uint32_t current_frame_ = 0;
    // The three parameter blocks of each frame in flight, read as dynamic uniform buffers.
    std::optional<gpu::buffers::GpuBuffer> params_buffer_;

    tarvosk::scene::DisplaySettings settings_;
    tarvosk::scene::SceneParams scene_;
    bool benchmark_mode_ = false;
    bool cleaned_up_ = false;
    // The frame-time budget of a running simulation: when the last stepping frame began.
    tarvosk::scene::PushSlicer slicer_;
    std::optional<std::chrono::steady_clock::time_point> last_step_frame_;

    bool capture_requested_ = false;
    std::optional<gpu::buffers::GpuBuffer> capture_buffer_;
    std::optional<FrameCapture> capture_;
};

}  // namespace tarvosk::viewer
