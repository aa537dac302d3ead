/*
 * Draws the viewer's frames with Vulkan. It owns the swapchain, the per-slot command buffers and
 * sync objects, one uniform buffer of parameter blocks, and the pipelines for the detector image,
 * the field volume, the marker and the line geometry. Display::create builds all of this once.
 * Each render_frame_with_ui call then rebinds any texture the engine replaced, may record a
 * simulation slice, records the scene and UI, may copy the image out, and submits and presents,
 * alternating between two frame slots. Setters such as simulation_loaded, set_tracks and
 * set_track_coloring rebuild a CPU-side line list, which upload_lines copies into the current
 * slot's vertex buffer only when its version has changed. resize rebuilds the swapchain-dependent
 * pieces, and cleanup tears everything down once.
 */
#include "viewer/display.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/format.hpp"
#include "common/log.hpp"
#include "gpu/vk.hpp"
#include "imaging/colormap.hpp"
#include "imaging/colormap_tables.hpp"
#include "physics/kinematics.hpp"

namespace tarvosk::viewer {

namespace {

constexpr std::string_view kTarget = "tarvosk::gpu::renderer";
constexpr VkClearColorValue kBackground{{0.02f, 0.02f, 0.08f, 1.0f}};
// Bytes between parameter blocks: a multiple of every device's uniform-buffer
// offset alignment (at most 256) and larger than the largest block.
constexpr std::uint32_t kBlockStride = 512;
constexpr std::uint32_t kBlocksPerFrame = 4;  // detector, volume, marker, the pane's detector
// Guarantees that copying kVolumeParamsBytes at a block's offset cannot spill into the next block.
static_assert(tarvosk::scene::kVolumeParamsBytes <= kBlockStride);
// The box outline: light and half transparent, under the volume's tint.
constexpr float kOutlineColor[4] = {0.85f, 0.85f, 0.95f, 0.7f};

// Angle between two vectors, radians (0 when either is zero).
double angle_between(const physics::Vec3& a, const physics::Vec3& b) {
    // The angle is atan2 of the cross product's length and the dot product, in doubles. This keeps
    // it accurate near 0 and π and gives atan2(0, 0) = 0 for a zero vector. For example, a =
    // (1,0,0) and b = (0,1,0) give cross (0,0,1) and dot 0, so atan2(1, 0) = π/2.
    const double dot = double{a.x} * b.x + double{a.y} * b.y + double{a.z} * b.z;
    const double cx = double{a.y} * b.z - double{a.z} * b.y;
    const double cy = double{a.z} * b.x - double{a.x} * b.z;
    const double cz = double{a.x} * b.y - double{a.y} * b.x;
    return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), dot);
}

double proper_speed(const physics::Vec3& u) {
    // Euclidean length of u, computed in double, which rebuild_lines passes to
    // energy_from_proper_speed.
    return std::sqrt(double{u.x} * u.x + double{u.y} * u.y + double{u.z} * u.z);
}

}  // namespace

// Packs the 4-byte-per-pixel capture into 3-byte RGB and drops the fourth byte. For the two
// B8G8R8A8 formats, bytes 0 and 2 are swapped: BGRA bytes {10, 20, 30, 255} become RGB {30, 20,
// 10}. Every other format is read in byte order. bytes must hold at least width × height × 4
// entries.
imaging::RgbImage FrameCapture::rgb() const {
    imaging::RgbImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(std::size_t{width} * height * 3);
    const bool bgra = format == VK_FORMAT_B8G8R8A8_SRGB || format == VK_FORMAT_B8G8R8A8_UNORM;
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        const std::uint8_t* px = &bytes[4 * i];
        out.pixels[3 * i] = bgra ? px[2] : px[0];
        out.pixels[3 * i + 1] = px[1];
        out.pixels[3 * i + 2] = bgra ? px[0] : px[2];
    }
    return out;
}

VkDevice Display::device() const { return context_->device; }

Result<std::unique_ptr<Display>> Display::create(engine::vulkan::Renderer& engine, std::uint32_t width,
                                                 std::uint32_t height) {
    // The context and allocator are copied from the engine before anything else, because device()
    // and every buffer creation below dereference them.
    std::unique_ptr<Display> s(new Display(engine));
    s->context_ = engine.context();
    s->allocator_ = engine.allocator();
    if (!s->context_->surface) return fail("The renderer's context has no window surface");
    // Every step that can fail runs inside this lambda, so a single cleanup call below frees
    // whatever part of the Display was already built.
    auto made = [&]() -> Result<void> {
        auto sc = viewer::Swapchain::create(s->context_, width, height);
        if (!sc) return fail(sc.error());
        s->swapchain_ = std::move(*sc);
        const std::vector<VkImageView> views = s->swapchain_.image_views();
        auto dp = viewer::DetectorPipeline::create(s->device(), *s->allocator_, s->swapchain_.format().format,
                                                   s->swapchain_.extent().width,
                                                   s->swapchain_.extent().height, views);
        if (!dp) return fail(dp.error());
        s->detector_pipeline_ = std::move(*dp);
        // Binds the engine's current count image. The view recorded in bound_detector_view_ lets
        // sync_field_texture notice when the engine replaces that image.
        s->detector_pipeline_.scene.write_image(s->device(), engine.detector_texture().view,
                                                s->detector_pipeline_.sampler);
        s->bound_detector_view_ = engine.detector_texture().view.get();
        // Two frame slots × four blocks × 512 bytes gives 4096 bytes. The memory is host-visible,
        // so record_scene can memcpy each frame's blocks straight into the mapping.
        auto params = gpu::buffers::GpuBuffer::create(
            s->device(), *s->allocator_, 2 * kBlocksPerFrame * kBlockStride,
            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, gpu::allocator::MemoryLocation::CpuToGpu, "scene_params");
        if (!params) return fail(params.error());
        s->params_buffer_ = std::move(*params);
        // The descriptor covers one block's bytes; the dynamic offset passed at each draw chooses
        // which block in the buffer is read.
        s->detector_pipeline_.scene.write_params(s->device(), s->params_buffer_->buffer,
                                                 tarvosk::scene::kDetectorParamsBytes);
        for (FrameSlot& frame : s->frames_) {
            VkCommandBufferAllocateInfo alloc{};
            alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
            alloc.commandPool = s->context_->command_pool;
            alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
            alloc.commandBufferCount = 1;
            if (auto ok = gpu::vk_check(vkAllocateCommandBuffers(s->device(), &alloc, &frame.command_buffer));
                !ok) {
                // The handle is nulled so cleanup does not free a command buffer that was never
                // allocated.
                frame.command_buffer = nullptr;
                return ok;
            }
            VkFenceCreateInfo fence{};
            fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
            // The fence starts signalled, so the first wait on each slot in render_frame_with_ui
            // returns at once.
            fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
            if (auto ok = gpu::create_object(
                    frame.in_flight, s->device(),
                    [&](auto* slot) { return vkCreateFence(s->device(), &fence, nullptr, slot); });
                !ok)
                return ok;
            VkSemaphoreCreateInfo sem{};
            sem.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
            if (auto ok = gpu::create_object(
                    frame.image_available, s->device(),
                    [&](auto* slot) { return vkCreateSemaphore(s->device(), &sem, nullptr, slot); });
                !ok) {
                return ok;
            }
            frame.in_flight.name("frame");
            frame.image_available.name("frame image available");
            gpu::set_debug_name(s->device(), frame.command_buffer, "frame");
        }
        // Render-finished semaphores are created last because there is one per swapchain image,
        // and their count comes from the swapchain made above.
        return s->create_render_finished();
    }();
    if (!made) {
        // cleanup sets cleaned_up_, so the destructor that runs when s goes out of scope does not
        // free anything a second time.
        s->cleanup();
        return fail(made.error());
    }
    // Copies the initial display settings into the detector block before the first frame reads it.
    s->refresh_display_block();
    // The volume's colormap: viridis, sampled evenly.
    for (std::uint32_t i = 0; i < tarvosk::scene::kVolumeColormapKnots; ++i) {
        // Spreads the knots evenly over table entries 0 to 255: the first knot takes entry 0 and
        // the last takes entry 255, and integer division rounds the indices in between down.
        const imaging::Rgb c = imaging::kViridisTable[i * 255 / (tarvosk::scene::kVolumeColormapKnots - 1)];
        s->scene_.volume.colormap[i] = {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f};
    }
    s->scene_.set_transfer(s->transfer_);
    // If the engine already has a field texture, this call also creates the volume, marker and
    // lines pipelines and binds their descriptors.
    if (auto ok = s->sync_field_texture(); !ok) {
        s->cleanup();
        return fail(ok.error());
    }
    return s;
}

Display::~Display() {
    // Skips teardown when create's failure path or an explicit cleanup call has already done it.
    if (!cleaned_up_) cleanup();
}

// Makes one semaphore per swapchain image. render_frame_with_ui picks one by the acquired image
// index, so each present waits on the semaphore signalled by the submit that drew that image.
Result<void> Display::create_render_finished() {
    VkSemaphoreCreateInfo sem{};
    sem.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    for (std::uint32_t i = 0; i < swapchain_.image_count(); ++i) {
        gpu::Owned<VkSemaphore> s;
        if (auto ok = gpu::create_object(
                s, device(), [&](auto* slot) { return vkCreateSemaphore(device(), &sem, nullptr, slot); });
            !ok)
            return ok;
        // If a later creation fails, the semaphores already pushed stay in render_finished_ and
        // are destroyed by destroy_render_finished during cleanup.
        render_finished_.push_back(std::move(s));
    }
    return {};
}

void Display::destroy_render_finished() {
    for (auto& s : render_finished_) {
        s.reset();
    }
    // The vector is emptied so create_render_finished can push a fresh set after a resize changes
    // the image count.
    render_finished_.clear();
}

// Compares the engine's current image views with the views last written into descriptors, and
// rewrites a descriptor only when its view differs. The device is waited idle first, because a
// frame in flight may still be using the old set.
Result<void> Display::sync_field_texture() {
    // A load that asked another count grid made the engine's count image anew.
    if (const VkImageView detector = engine_.detector_texture().view.get();
        detector != bound_detector_view_) {
        if (auto ok = gpu::vk_check(vkDeviceWaitIdle(device())); !ok) return ok;
        detector_pipeline_.scene.write_image(device(), engine_.detector_texture().view,
                                             detector_pipeline_.sampler);
        bound_detector_view_ = detector;
    }
    const gpu::buffers::FieldTexture* field = engine_.b_field_texture();
    // While there is no field texture, the volume, marker and lines pipelines stay uncreated, and
    // record_scene skips all three.
    if (!field || field->view.get() == bound_field_view_) return {};
    // The set may be in use by a frame in flight.
    if (auto ok = gpu::vk_check(vkDeviceWaitIdle(device())); !ok) return ok;
    // The three pipelines are built only the first time, on the detector pipeline's render pass.
    // Later loads only rewrite their descriptors.
    if (!volume_pipeline_.pipeline) {
        auto volume = viewer::create_volume_pipeline(device(), detector_pipeline_.render_pass);
        if (!volume) return fail(volume.error());
        volume_pipeline_ = std::move(*volume);
    }
    if (!marker_pipeline_.pipeline) {
        auto marker = viewer::create_marker_pipeline(device(), detector_pipeline_.render_pass);
        if (!marker) return fail(marker.error());
        marker_pipeline_ = std::move(*marker);
    }
    if (!lines_pipeline_.pipeline) {
        auto lines = viewer::create_lines_pipeline(device(), detector_pipeline_.render_pass);
        if (!lines) return fail(lines.error());
        lines_pipeline_ = std::move(*lines);
    }
    // The lines pipeline uses the marker block's layout, and record_scene draws both of them from
    // block 2.
    lines_pipeline_.write_params(device(), params_buffer_->buffer, tarvosk::scene::kMarkerParamsBytes);
    volume_pipeline_.write_params(device(), params_buffer_->buffer, tarvosk::scene::kVolumeParamsBytes);
    marker_pipeline_.write_params(device(), params_buffer_->buffer, tarvosk::scene::kMarkerParamsBytes);
    volume_pipeline_.write_image(device(), field->view, field->sampler);
    bound_field_view_ = field->view;
    // A new field may span a different box, so the box and its outline lines are rebuilt here.
    scene_.set_field_box(engine_.params());
    rebuild_lines();
    return {};
}

Result<void> Display::simulation_loaded(std::array<float, 3> source_position, float max_b_t) {
    // The source and box are placed before rebuild_lines, because the outline's corners are read
    // from scene_.volume's volume_min and volume_max.
    scene_.set_source(source_position, engine_.params());
    scene_.set_field_box(engine_.params());
    // Fits the transfer function to the new field's largest magnitude before pushing it into the
    // volume block.
    transfer_.fit(max_b_t);
    scene_.set_transfer(transfer_);
    // Tracks from the previous simulation are dropped, so only the box outline remains until
    // set_tracks is called.
    tracks_ = {};
    rebuild_lines();
    return sync_field_texture();
}

void Display::set_field_transfer(const tarvosk::scene::FieldTransfer& transfer) {
    // Pushed into the scene straight away, so the next record_scene copies the new transfer into
    // the volume block.
    transfer_ = transfer;
    scene_.set_transfer(transfer_);
}

void Display::set_tracks(const engine::TrackRecords& tracks) {
    // Stores a copy of the records; rebuild_lines reads tracks_ both now and again whenever the
    // colouring changes.
    tracks_ = tracks;
    rebuild_lines();
}

void Display::set_track_coloring(TrackColoring coloring) {
    track_coloring_ = coloring;
    rebuild_lines();
}

void Display::rebuild_lines() {
    // Bumping the version makes upload_lines rewrite each slot's vertex buffer on that slot's next
    // frame. The outline is built first, and outline_vertices_ marks where it ends, so
    // record_scene can draw only the outline when tracks are hidden.
    lines_version_ += 1;
    lines_.clear();
    // The field box's twelve edges.
    const physics::Vec4 lo = scene_.volume.volume_min;
    const physics::Vec4 hi = scene_.volume.volume_max;
    // Bits 0, 1 and 2 of i choose hi or lo for x, y and z. For example, i = 5 (binary 101) gives
    // (hi.x, lo.y, hi.z).
    auto corner = [&](int i) {
        return SceneLineVertex{{(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z, 1.0f},
                               {kOutlineColor[0], kOutlineColor[1], kOutlineColor[2], kOutlineColor[3]}};
    };
    // Each corner is joined to the neighbour across each bit it lacks. This gives 8 × 3 / 2 = 12
    // edges and 24 vertices: corner 0 contributes three edges and corner 7 none.
    for (int i = 0; i < 8; ++i) {
        for (int bit : {1, 2, 4}) {
            if (i & bit) continue;
            lines_.push_back(corner(i));
            lines_.push_back(corner(i | bit));
        }
    }
    outline_vertices_ = static_cast<std::uint32_t>(lines_.size());

    // The tracks: each from its first record to the one where the proton ended.
    const bool energy = track_coloring_ == TrackColoring::Energy;
    auto quantity = [&](const physics::Particle& p, const physics::Particle& first) {
        // Deflection is measured from the track's first record and scaled to milliradians, so
        // 0.002 rad becomes 2.
        return energy ? physics::energy_from_proper_speed(proper_speed(p.velocity))
                      : 1e3 * angle_between(first.velocity, p.velocity);
    };
    // The colour scale spans the 2nd to the 98th percentile of the tracks' values,
    // so a few strongly scattered protons do not wash out the rest.
    std::vector<double> values;
    // The per-track lengths are kept so that the colouring pass below stops at the same record as
    // the percentile pass.
    std::vector<std::uint32_t> lengths(tracks_.tracks, 0);
    for (std::uint32_t i = 0; i < tracks_.tracks; ++i) {
        const auto track = tracks_.track(i);
        std::uint32_t n = 0;
        // n counts records up to and including the first one that is not active. For active,
        // active, inactive, … n is 3. If all records are active, n is track.size(); an empty track
        // gives 0.
        while (n < track.size()) {
            ++n;
            if (track[n - 1].is_active != physics::kParticleActive) break;
        }
        lengths[i] = n;
        for (std::uint32_t r = 0; r < n; ++r) {
            const double q = quantity(track[r], track[0]);
            // Non-finite values are kept out of the percentile calculation, but their vertices are
            // still coloured in the pass below.
            if (std::isfinite(q)) values.push_back(q);
        }
    }
    double q_lo = 0.0;
    double q_hi = 0.0;
    if (!values.empty()) {
        // Uses k = floor(f × (N − 1)), and nth_element puts the k-th smallest value at index k.
        // With N = 101, at(0.02) reads index 2 and at(0.98) reads index 98. The reordering of
        // values does no harm, because only these two values are used.
        auto at = [&](double f) {
            const auto k = static_cast<std::ptrdiff_t>(f * static_cast<double>(values.size() - 1));
            std::nth_element(values.begin(), values.begin() + k, values.end());
            return values[static_cast<std::size_t>(k)];
        };
        q_lo = at(0.02);
        q_hi = at(0.98);
    }
    // Deflections from zero; a scale at least 1 mrad (or 0.01 MeV) wide.
    if (!energy) q_lo = 0.0;
    const double min_span = energy ? 0.01 : 1.0;
    // Example: if every deflection is 0.3 mrad, the range 0 to 0.3 is widened to 0 to 1. This also
    // keeps the denominator in the normalisation below non-zero, including when there are no
    // values.
    if (q_hi - q_lo < min_span) q_hi = q_lo + min_span;
    track_range_ = {static_cast<float>(q_lo), static_cast<float>(q_hi)};
    for (std::uint32_t i = 0; i < tracks_.tracks; ++i) {
        const auto track = tracks_.track(i);
        auto vertex = [&](std::uint32_t r) {
            const physics::Particle& p = track[r];
            const double q = quantity(p, track[0]);
            const imaging::Rgb c = imaging::apply_colormap(imaging::Colormap::Viridis,
                                                           static_cast<float>((q - q_lo) / (q_hi - q_lo)));
            return SceneLineVertex{{p.position.x, p.position.y, p.position.z, 1.0f},
                                   {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 0.9f}};
        };
        // Each segment is pushed as two vertices, (r−1, r), so a track of n records gives n−1
        // segments, and one with n ≤ 1 gives none.
        for (std::uint32_t r = 1; r < lengths[i]; ++r) {
            lines_.push_back(vertex(r - 1));
            lines_.push_back(vertex(r));
        }
    }
}

Result<void> Display::upload_lines() {
    auto& buffer = line_buffers_[current_frame_];
    // A size of at least one vertex makes sure even an empty line list gets a non-empty buffer.
    const std::uint64_t bytes = std::max<std::uint64_t>(lines_.size(), 1) * sizeof(SceneLineVertex);
    // A frame slot's buffer is written again only when the lines changed.
    std::uint64_t& uploaded = uploaded_lines_[current_frame_];
    if (buffer && buffer->size >= bytes && uploaded == lines_version_) return {};
    if (!buffer || buffer->size < bytes) {
        // The old buffer can be freed here because render_frame_with_ui waits on this slot's fence
        // before calling upload_lines.
        if (buffer) buffer->cleanup();
        buffer.reset();
        // Room to grow: tracks lengthen every few frames.
        auto b = gpu::buffers::GpuBuffer::create(
            device(), *allocator_, std::max<std::uint64_t>(bytes * 2, 1 << 16),
            VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, gpu::allocator::MemoryLocation::CpuToGpu, "scene_lines");
        if (!b) return fail(b.error());
        buffer = std::move(*b);
    }
    // With no lines the buffer is left unwritten, but the version is still recorded as uploaded.
    if (!lines_.empty()) {
        if (auto w = buffer->write(std::span<const SceneLineVertex>(lines_)); !w) return w;
    }
    uploaded = lines_version_;
    return {};
}

void Display::on_start(const setup::LoadedSimulation*, std::uint32_t n_particles) {
    // Benchmark mode makes render_frame_with_ui wait for the device after every frame until
    // on_display_complete clears it.
    benchmark_mode_ = true;
    slicer_.slice = 0;
    last_step_frame_.reset();
    settings_.reset_for_start(n_particles, engine_.image_size().pixels());
    refresh_display_block();
    const Extent e = swapchain_.extent();
    // A zero height, as with a minimised window, falls back to a 16:9 aspect.
    const float aspect = e.height ? static_cast<float>(e.width) / static_cast<float>(e.height) : 16.0f / 9.0f;
    scene_.frame_volume_at_start(engine_.params(), aspect);
    for (const std::string& line : tarvosk::scene::start_help_lines()) log::info(kTarget, "{}", line);
}

// Benchmark mode ends whether the display finished with a result or an error.
void Display::on_display_complete(const Result<std::vector<std::uint32_t>>&) { benchmark_mode_ = false; }

void Display::refresh_display_block() {
    // Every settings mutator below calls this function, so the next record_scene memcpy picks up
    // the change.
    scene_.detector.max_count = settings_.max_count;
    scene_.detector.gamma = settings_.gamma;
    scene_.detector.exposure = settings_.exposure;
    scene_.detector.use_log_scale = settings_.use_log_scale;
    scene_.detector.colormap_mode = settings_.colormap_mode;
}

void Display::update_camera(const camera::Camera& camera) {
    scene_.update_camera(camera, engine_.params(), settings_);
}

void Display::adjust_gamma(float delta) {
    settings_.adjust_gamma(delta);
    refresh_display_block();
}
void Display::adjust_exposure(float factor) {
    settings_.adjust_exposure(factor);
    refresh_display_block();
}
void Display::toggle_colormap() {
    settings_.toggle_colormap();
    refresh_display_block();
}
void Display::toggle_log_scale() {
    settings_.toggle_log_scale();
    refresh_display_block();
}

// Begins the render pass, clearing colour to the background and depth to 1. It copies the
// parameter blocks into this slot's region of the buffer, then draws the scene, the optional pane
// and the UI inside that one pass.
void Display::record_scene(VkCommandBuffer cmd, std::uint32_t image_index, const UiJob* job) {
    const viewer::Extent e = swapchain_.extent();
    VkClearValue clears[2]{};
    clears[0].color = kBackground;
    clears[1].depthStencil = {1.0f, 0};
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = detector_pipeline_.render_pass;
    begin.framebuffer = detector_pipeline_.framebuffers[image_index];
    begin.renderArea = {{0, 0}, {e.width, e.height}};
    begin.clearValueCount = 2;
    begin.pClearValues = clears;
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);

    // This frame's copy of the blocks: the other frame in flight may still read its own.
    const std::uint32_t base = current_frame_ * kBlocksPerFrame * kBlockStride;
    auto* mapped = static_cast<std::uint8_t*>(params_buffer_->mapped());
    std::memcpy(mapped + base, &scene_.detector, tarvosk::scene::kDetectorParamsBytes);
    std::memcpy(mapped + base + kBlockStride, &scene_.volume, tarvosk::scene::kVolumeParamsBytes);
    std::memcpy(mapped + base + 2 * kBlockStride, &scene_.marker, tarvosk::scene::kMarkerParamsBytes);
    // The pane is used only when it is at least 1×1 pixel; otherwise block 3 is neither written
    // nor drawn.
    const bool pane = pane_.width >= 1.0f && pane_.height >= 1.0f;
    if (pane) {
        tarvosk::scene::DetectorParams flat = scene_.detector;
        flat.view_proj = pane_view_.view_proj(engine_.params(), pane_.aspect());
        std::memcpy(mapped + base + 3 * kBlockStride, &flat, tarvosk::scene::kDetectorParamsBytes);
    }

    // The 3-D scene on the left, the pane (when there is one) on the right.
    const std::uint32_t scene_w = scene_width_ > 0 ? std::min(scene_width_, e.width) : e.width;
    VkViewport viewport{0.0f, 0.0f, static_cast<float>(scene_w), static_cast<float>(e.height), 0.0f, 1.0f};
    VkRect2D scissor{{0, 0}, {scene_w, e.height}};
    // Viewport and scissor are set on every draw, because the pane and the volume change these
    // captured variables between draws.
    auto draw = [&](const viewer::ScenePipeline& p, std::uint32_t block, std::uint32_t vertices) {
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline);
        const std::uint32_t offset = base + block * kBlockStride;
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p.layout, 0, 1, &p.set, 1, &offset);
        vkCmdDraw(cmd, vertices, 1, 0, 0);
    };

    // Opaque first, the translucent volume last, so it tints what lies behind it.
    draw(detector_pipeline_.scene, 0, 6);
    // When tracks are hidden, only the first outline_vertices_ vertices are drawn, and
    // rebuild_lines places the box outline there.
    const std::uint32_t line_vertices =
        tracks_visible_ ? static_cast<std::uint32_t>(lines_.size()) : outline_vertices_;
    if (lines_pipeline_.pipeline && line_buffers_[current_frame_] && line_vertices > 0) {
        const VkDeviceSize zero = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, line_buffers_[current_frame_]->buffer.ptr(), &zero);
        draw(lines_pipeline_, 2, line_vertices);
    }
    // The marker reads block 2, the same block as the lines, and draws six vertices.
    if (marker_pipeline_.pipeline) draw(marker_pipeline_, 2, 6);
    if (volume_pipeline_.pipeline && transfer_.visible) {
        // The full-screen triangle, cut to where the box is: every other pixel's ray misses it.
        const auto box = tarvosk::scene::box_footprint(scene_.volume.view_proj, scene_.volume.volume_min,
                                                       scene_.volume.volume_max, scene_w, e.height);
        if (box.width > 0 && box.height > 0) {
            const VkRect2D whole = scissor;
            scissor = {{static_cast<std::int32_t>(box.x), static_cast<std::int32_t>(box.y)},
                       {box.width, box.height}};
            draw(volume_pipeline_, 1, 3);
            scissor = whole;
        }
    }
    if (pane) {
        const auto px = static_cast<std::int32_t>(pane_.x);
        const auto py = static_cast<std::int32_t>(pane_.y);
        // The pane is clamped to the window. For example, with a width of 1280, x = 1000 and a
        // pane width of 400, the drawn width is min(400, 280) = 280.
        const std::uint32_t pw =
            std::min(static_cast<std::uint32_t>(pane_.width), e.width - std::min<std::uint32_t>(px, e.width));
        const std::uint32_t ph = std::min(static_cast<std::uint32_t>(pane_.height),
                                          e.height - std::min<std::uint32_t>(py, e.height));
        if (pw > 0 && ph > 0) {
            viewport = {static_cast<float>(px),
                        static_cast<float>(py),
                        static_cast<float>(pw),
                        static_cast<float>(ph),
                        0.0f,
                        1.0f};
            scissor = {{px, py}, {pw, ph}};
            // Draws the detector a second time with block 3, which holds the pane's own view_proj.
            draw(detector_pipeline_.scene, 3, 6);
        }
    }
    // The UI gets the whole window, whatever the scene and pane viewports were.
    viewport = {0.0f, 0.0f, static_cast<float>(e.width), static_cast<float>(e.height), 0.0f, 1.0f};
    scissor = {{0, 0}, {e.width, e.height}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    // The panel is drawn in benchmark mode too: a running simulation's progress is on it.
    if (job && job->record) {
        // A UI failure is only logged; the render pass still ends and the frame is still
        // submitted.
        if (auto ok = job->record(cmd, current_frame_); !ok) {
            log::warn(kTarget, "Failed to render UI: {}", ok.error().message());
        }
    }
    vkCmdEndRenderPass(cmd);
}

// Keeps a host-readable buffer sized width × height × 4 (1920×1080 needs 8,294,400 bytes) and
// reallocates it only when that size changes. The image is moved from present layout to transfer
// source, copied tightly packed, and moved back. A host barrier makes the copy visible to the read
// that follows the device wait.
Result<void> Display::record_capture(VkCommandBuffer cmd, std::uint32_t image_index) {
    const viewer::Extent e = swapchain_.extent();
    const std::uint64_t bytes = std::uint64_t{e.width} * e.height * 4;
    if (!capture_buffer_ || capture_buffer_->size != bytes) {
        if (capture_buffer_) capture_buffer_->cleanup();
        capture_buffer_.reset();
        auto b =
            gpu::buffers::GpuBuffer::create(device(), *allocator_, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                            gpu::allocator::MemoryLocation::GpuToCpu, "frame_capture");
        if (!b) return fail(b.error());
        capture_buffer_ = std::move(*b);
    }
    VkImage image = swapchain_.images()[image_index];
    VkImageMemoryBarrier to_src =
        gpu::image_barrier(image, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                           VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &to_src);
    VkBufferImageCopy copy{};
    // bufferRowLength and bufferImageHeight are left at 0, so rows are packed with no padding,
    // which matches the 4-bytes-per-pixel indexing in rgb().
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {e.width, e.height, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, capture_buffer_->buffer, 1,
                           &copy);
    VkImageMemoryBarrier back =
        gpu::image_barrier(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                           VK_ACCESS_TRANSFER_READ_BIT, 0);
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &back);
    VkMemoryBarrier host{};
    host.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0,
                         nullptr, 0, nullptr);
    return {};
}

Result<FrameResult> Display::render_frame_with_ui(const UiJob* job, bool step) {
    // After cleanup the function returns a default result and touches no Vulkan object.
    if (cleaned_up_) return FrameResult{};
    if (auto ok = sync_field_texture(); !ok) return fail(ok.error());
    FrameSlot& frame = frames_[current_frame_];
    // The slot's previous frame must be done before its semaphore, fence and
    // command buffer are used again.
    if (auto ok = gpu::vk_check(vkWaitForFences(device(), 1, frame.in_flight.ptr(), VK_TRUE, UINT64_MAX));
        !ok) {
        return fail(ok.error());
    }
    std::uint32_t image_index = 0;
    const VkResult acquired = vkAcquireNextImageKHR(device(), swapchain_.handle(), UINT64_MAX,
                                                    frame.image_available, VK_NULL_HANDLE, &image_index);
    // A suboptimal image was acquired and its semaphore will signal: draw it, then resize.
    if (acquired != VK_SUCCESS && acquired != VK_SUBOPTIMAL_KHR) return FrameResult{true};
    bool needs_resize = acquired == VK_SUBOPTIMAL_KHR;

    // The upload happens after the fence wait, so this slot's vertex buffer is no longer being
    // read by the GPU.
    if (auto ok = upload_lines(); !ok) return fail(ok.error());
    // The fence is reset only now that the frame is sure to reach the submit, which signals it
    // again.
    if (auto ok = gpu::vk_check(vkResetFences(device(), 1, frame.in_flight.ptr())); !ok)
        return fail(ok.error());
    if (auto ok = gpu::vk_check(vkResetCommandBuffer(frame.command_buffer, 0)); !ok) return fail(ok.error());
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    if (auto ok = gpu::vk_check(vkBeginCommandBuffer(frame.command_buffer, &begin)); !ok)
        return fail(ok.error());
    if (step) {
        // The slice follows the time since the last stepping frame began: that
        // frame's push, drawing, UI and everything the event loop did around it.
        const auto now = std::chrono::steady_clock::now();
        const double last_ms =
            last_step_frame_ ? std::chrono::duration<double, std::milli>(now - *last_step_frame_).count()
                             : -1.0;
        last_step_frame_ = now;
        // The slice is recorded into the same command buffer ahead of the scene. The slicer
        // receives the particle count and the previous stepping frame's length in milliseconds, or
        // −1 for the first step.
        engine_.record_slice(frame.command_buffer, slicer_.next(engine_.particle_count(), last_ms));
    } else {
        // A frame that does not step breaks the timing chain, so the next step reports −1 again.
        last_step_frame_.reset();
    }
    record_scene(frame.command_buffer, image_index, job);
    // A capture is recorded only when the swapchain images can be a transfer source; otherwise
    // capture_requested_ stays set.
    const bool capturing = capture_requested_ && swapchain_.transfer_source();
    if (capturing) {
        if (auto ok = record_capture(frame.command_buffer, image_index); !ok) {
            (void)vkEndCommandBuffer(frame.command_buffer);
            return fail(ok.error());
        }
    }
    if (auto ok = gpu::vk_check(vkEndCommandBuffer(frame.command_buffer)); !ok) return fail(ok.error());

    // The semaphore is chosen by the image index, to match how create_render_finished sized
    // render_finished_.
    VkSemaphore finished = render_finished_[image_index];
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = frame.image_available.ptr();
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &frame.command_buffer;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &finished;
    // Waits for the acquired image at the colour-output stage, then signals the image's finished
    // semaphore and this slot's fence.
    if (auto ok = gpu::vk_check(vkQueueSubmit(context_->graphics_queue, 1, &submit, frame.in_flight)); !ok) {
        return fail(ok.error());
    }

    VkSwapchainKHR sc = swapchain_.handle();
    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &finished;
    present.swapchainCount = 1;
    present.pSwapchains = &sc;
    present.pImageIndices = &image_index;
    const VkResult presented = vkQueuePresentKHR(context_->graphics_queue, &present);
    // A suboptimal or out-of-date present is not an error; the caller is told to resize.
    if (presented == VK_SUBOPTIMAL_KHR || presented == VK_ERROR_OUT_OF_DATE_KHR) {
        needs_resize = true;
    } else if (presented != VK_SUCCESS) {
        return fail(gpu::vk_error(presented));
    }
    // Switches between slots 0 and 1, matching the two per-slot regions of the params buffer.
    current_frame_ = 1 - current_frame_;

    if (benchmark_mode_ || capturing) {
        // The step's time then includes the GPU work; a capture is read after it.
        if (auto ok = gpu::vk_check(vkDeviceWaitIdle(device())); !ok) return fail(ok.error());
    }
    // Hands the engine the fence that signals when this frame's submit, slice included, has
    // finished.
    if (step) engine_.after_submit(frame.in_flight);
    if (capturing) {
        capture_requested_ = false;
        const viewer::Extent e = swapchain_.extent();
        // The swapchain format is stored with the pixels so rgb() knows whether to swap bytes.
        FrameCapture c{e.width, e.height, swapchain_.format().format, {}};
        c.bytes.resize(capture_buffer_->size);
        if (auto ok = capture_buffer_->read_bytes(c.bytes.data(), c.bytes.size()); !ok)
            return fail(ok.error());
        capture_ = std::move(c);
    }

    return FrameResult{needs_resize};
}

// Returns the pending capture and clears it, so each capture is handed out only once.
std::optional<FrameCapture> Display::take_capture() { return std::exchange(capture_, std::nullopt); }

Result<void> Display::resize(std::uint32_t width, std::uint32_t height) {
    // A zero width or height, as with a minimised window, and a cleaned-up Display are both
    // ignored.
    if (width == 0 || height == 0 || cleaned_up_) return {};
    if (auto ok = gpu::vk_check(vkDeviceWaitIdle(device())); !ok) return ok;
    if (auto ok = swapchain_.recreate(width, height); !ok) return ok;
    destroy_render_finished();
    // Semaphores are remade because the new swapchain may have a different image count. The scene
    // pipelines are kept; only the framebuffers follow the new images.
    if (auto ok = create_render_finished(); !ok) return ok;
    const std::vector<VkImageView> views = swapchain_.image_views();
    if (auto ok = detector_pipeline_.recreate_framebuffers(
            device(), *allocator_, views, swapchain_.extent().width, swapchain_.extent().height);
        !ok) {
        return ok;
    }
    log::info(kTarget, "Swapchain resized to {}x{}", swapchain_.extent().width, swapchain_.extent().height);
    return {};
}

void Display::cleanup() {
    // The flag is set before the device check, so a Display whose context has no device is still
    // marked as done, and the destructor will not try again.
    if (cleaned_up_) return;
    cleaned_up_ = true;
    if (!context_ || !context_->device) return;
    (void)vkDeviceWaitIdle(device());
    volume_pipeline_.cleanup();
    marker_pipeline_.cleanup();
    lines_pipeline_.cleanup();
    for (auto& b : line_buffers_) {
        if (b && allocator_) b->cleanup();
        b.reset();
    }
    if (allocator_) detector_pipeline_.cleanup();
    for (FrameSlot& frame : frames_) {
        frame.image_available.reset();
        frame.in_flight.reset();
        if (frame.command_buffer)
            vkFreeCommandBuffers(device(), context_->command_pool, 1, &frame.command_buffer);
        frame.command_buffer = nullptr;
    }
    destroy_render_finished();
    if (capture_buffer_ && allocator_) capture_buffer_->cleanup();
    if (params_buffer_ && allocator_) params_buffer_->cleanup();
    params_buffer_.reset();
    capture_buffer_.reset();
    swapchain_.cleanup();
}

}  // namespace tarvosk::viewer
