/*
 * Drives the particle push and owns its GPU resources. new_headless builds the allocator, a
 * cleared detector texture, two frame records and the timer. upload_field and upload_particles
 * replace the inputs, load_compute_shader builds the pipeline, and once all four inputs exist
 * update_descriptors binds them. run_compute_step records one dispatch into the current frame
 * record, alternating between the two, then reads the mapped hit-buffer header to see whether
 * every particle has hit or exited. The readers copy hits and detector counts to the host, and
 * cleanup waits for the device before releasing everything.
 */
#include "gpu/renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/format.hpp"
#include "common/log.hpp"
#include "gpu/one_time.hpp"
#include "gpu/vk.hpp"

namespace tarvosk::gpu::renderer {

namespace {

constexpr std::string_view kTarget = "tarvosk::gpu::renderer";

// Drops w so that a Vec4 is logged as three components.
std::array<float, 3> xyz(const physics::Vec4& v) { return {v.x, v.y, v.z}; }


// A global memory barrier with no buffer or image barriers: the src accesses of src_stage are
// ordered before the dst accesses of dst_stage.
void memory_barrier(VkCommandBuffer cmd, VkPipelineStageFlags src_stage, VkAccessFlags src,
                    VkPipelineStageFlags dst_stage, VkAccessFlags dst) {
    VkMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 1, &b, 0, nullptr, 0, nullptr);
}

// Returns true for an empty span as well, so a field with no E data counts as a zero field.
bool all_zero(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; });
}

}  // namespace

// Each step returns on failure with the partly built renderer; the renderer's destructor then runs
// cleanup, which releases whatever was made so far.
Result<std::unique_ptr<Renderer>> Renderer::new_headless(context::SharedContext context) {
    std::unique_ptr<Renderer> r(new Renderer());
    r->context = context;
    auto allocator = allocator::GpuAllocator::create(context, allocator::AllocatorSettings{});
    if (!allocator) return fail(allocator.error().context("Failed to create GPU allocator (headless)"));
    r->allocator = *allocator;
    VkDevice device = context->device;

    auto detector = buffers::DetectorTexture::create(device, *r->allocator, kDetectorPixels, kDetectorPixels);
    if (!detector) return fail(detector.error());
    r->detector_texture = std::move(*detector);
    // Cleared before first use, so the counts start from zero.
    if (auto cleared = buffers::clear_detector_texture(*context, r->detector_texture); !cleared) {
        return fail(cleared.error());
    }

    // Two frame records let one dispatch be recorded while the other may still be running on the
    // GPU.
    for (FrameRecord& frame : r->frames) {
        VkCommandBufferAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = context->command_pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        if (auto ok = vk_check(vkAllocateCommandBuffers(device, &alloc, &frame.command_buffer)); !ok) {
            // Handles are nulled on failure so that cleanup, which skips null handles, does not
            // free or destroy an object that was never made.
            frame.command_buffer = nullptr;
            return fail(ok.error());
        }
        VkSemaphoreCreateInfo sem{};
        sem.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        if (auto ok = vk_check(vkCreateSemaphore(device, &sem, nullptr, &frame.image_available)); !ok) {
            frame.image_available = nullptr;
            return fail(ok.error());
        }
        if (auto ok = vk_check(vkCreateSemaphore(device, &sem, nullptr, &frame.render_finished)); !ok) {
            frame.render_finished = nullptr;
            return fail(ok.error());
        }
        VkFenceCreateInfo fence{};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // Created signalled, so the first run_compute_step wait on this fence returns at once.
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        if (auto ok = vk_check(vkCreateFence(device, &fence, nullptr, &frame.fence)); !ok) {
            frame.fence = nullptr;
            return fail(ok.error());
        }
    }

    // Passes whether the compute family writes timestamps and the period in nanoseconds per tick.
    auto timing = timing::GpuTiming::create(device, context->timestamps_supported(), context->timestamp_period());
    if (!timing) return fail(timing.error());
    r->gpu_timing = std::move(*timing);
    return r;
}

Renderer::~Renderer() {
    if (!cleaned_up) cleanup();
}

void Renderer::wait_idle() const { vkDeviceWaitIdle(context->device); }

// Both new textures are uploaded before any old one is touched, so a failure leaves the previous
// field in place; a failed E upload also releases the new B texture.
Result<void> Renderer::upload_field(const loaders::field::FieldData& field) {
    VkDevice device = context->device;
    auto b = buffers::upload_field_texture(*context, *allocator, field.nx, field.ny, field.nz, field.b_field);
    if (!b) return fail(b.error());
    // A field without E carries no E block: a single zero texel stands in for it.
    static const std::vector<float> kNoE(3, 0.0f);
    auto e = field.e_field.empty()
                 ? buffers::upload_field_texture(*context, *allocator, 1, 1, 1, kNoE)
                 : buffers::upload_field_texture(*context, *allocator, field.nx, field.ny, field.nz, field.e_field);
    if (!e) {
        b->cleanup(device, *allocator);
        return fail(e.error());
    }
    const auto& bd = field.bounds;
    // bounds holds minimum and maximum in pairs {xmin, xmax, ymin, ymax, zmin, zmax}, hence
    // indices 0, 2, 4 for the low corner and 1, 3, 5 for the high one.
    sim_params.field_min = {bd[0], bd[2], bd[4], 0.0f};
    sim_params.field_max = {bd[1], bd[3], bd[5], 0.0f};
    // A dispatch in flight may still read the old textures.
    if (b_field_texture || e_field_texture) wait_idle();
    if (b_field_texture) b_field_texture->cleanup(device, *allocator);
    if (e_field_texture) e_field_texture->cleanup(device, *allocator);
    b_field_texture = std::move(*b);
    e_field_texture = std::move(*e);
    bool was_zero = e_field_is_zero;
    e_field_is_zero = all_zero(field.e_field);
    log::info(kTarget, "Uploaded field texture: {}x{}x{}", field.nx, field.ny, field.nz);
    // The pipeline variant follows the field: rebuild it when E appears or vanishes.
    if (compute_pipeline && was_zero != e_field_is_zero) return load_compute_shader(compute_spirv_);
    return {};
}

// The new particle buffer is created and written from the host before the old one is released,
// with no staging copy.
Result<void> Renderer::upload_particles(std::span<const Particle> particles) {
    VkDevice device = context->device;
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    auto pb = buffers::GpuBuffer::create(device, *allocator, particles.size_bytes(), usage,
                                         allocator::MemoryLocation::CpuToGpu, "particles");
    if (!pb) return fail(pb.error());
    if (auto w = pb->write(particles); !w) {
        pb->cleanup(device, *allocator);
        return fail(w.error());
    }
    // total_particles and n_particles both take the new count; run_compute_step measures
    // completion against total_particles.
    const auto count = static_cast<std::uint32_t>(particles.size());
    total_particles = count;
    sim_params.n_particles = count;
    // The device wait happens only when an old buffer exists, since a dispatch in flight may still
    // read or write it.
    if (particle_buffer || detector_buffer) wait_idle();
    if (particle_buffer) particle_buffer->cleanup(device, *allocator);
    particle_buffer = std::move(*pb);

    // Sized by kHitListCapacity rather than by the particle count, so hits beyond the capacity are
    // counted in the header but not stored.
    auto hb = buffers::GpuBuffer::create(device, *allocator, kHitBufferBytes, usage,
                                         allocator::MemoryLocation::CpuToGpu, "detector_hits");
    if (!hb) return fail(hb.error());
    // Only the 16-byte header is zeroed: hit_count and exit_count restart at zero, and list
    // entries past hit_count are never read.
    const DetectorBufferHeader header{};
    if (auto w = hb->write_bytes(&header, sizeof(header)); !w) {
        hb->cleanup(device, *allocator);
        return fail(w.error());
    }
    if (detector_buffer) detector_buffer->cleanup(device, *allocator);
    detector_buffer = std::move(*hb);
    last_hit_count = 0;
    log::info(kTarget, "Uploaded {} particles", count);
    return {};
}

void Renderer::set_source_metadata(std::string label, float value) {
    source_label = std::move(label);
    source_value = value;
}

Result<void> Renderer::load_compute_shader(std::span<const std::uint32_t> spirv) {
    // The variant is picked from e_field_is_zero, so the pipeline samples E only when the current
    // field has a non-zero E.
    auto pipeline = compute::ComputePipeline::create(context->device, spirv, !e_field_is_zero);
    if (!pipeline) return fail(pipeline.error());
    // The new pipeline is built before the old one is released after a device wait, so a failed
    // build keeps the old pipeline.
    if (compute_pipeline) {
        wait_idle();
        compute_pipeline->cleanup(context->device);
    }
    compute_pipeline = std::move(*pipeline);
    compute_spirv_ = spirv;
    log::info(kTarget, "Loaded compute shader");
    log::debug(kTarget, "Particle push samples the electric field: {}", !e_field_is_zero);
    // Descriptors are written only from here, so a pipeline sees new buffers and textures only
    // through a load_compute_shader call made once they exist.
    if (particle_buffer && b_field_texture && e_field_texture && detector_buffer) return update_descriptors();
    return {};
}

Result<void> Renderer::update_descriptors() {
    if (!compute_pipeline) return fail("No compute pipeline");
    if (!particle_buffer) return fail("No particle buffer");
    if (!b_field_texture) return fail("No B-field texture");
    if (!e_field_texture) return fail("No E-field texture");
    if (!detector_buffer) return fail("No detector buffer");
    // The detector texture's storage view is bound too; it is made in new_headless, so it is not
    // checked above.
    compute_pipeline->update_descriptors(context->device, particle_buffer->buffer, particle_buffer->size,
                                         b_field_texture->view, b_field_texture->sampler, detector_buffer->buffer,
                                         detector_buffer->size, detector_texture.storage_view,
                                         e_field_texture->view, e_field_texture->sampler);
    return {};
}

// Resets frame_count and the display defaults; toggle_simulation calls this when the simulation is
// not running.
void Renderer::start_simulation() {
    running = true;
    frame_count = 0;
    log::info(kTarget, "Simulation started");
    log::info(kTarget, "  Particles: {}", sim_params.n_particles);
    log::info(kTarget, "  Steps per frame: {}", kStepsPerDispatch);
    log::info(kTarget, "  Field bounds: {} to {}", debug(xyz(sim_params.field_min)), debug(xyz(sim_params.field_max)));
    log::info(kTarget, "  Detector: pos={}, normal={}, extent={}", debug(xyz(sim_params.detector_pos)),
              debug(xyz(sim_params.detector_normal)),
              debug(std::array<float, 2>{sim_params.detector_extent.x, sim_params.detector_extent.y}));

    // 1048576 is 1024². With 10485760 particles avg_per_pixel is 10 and max_count is max(500, 100)
    // = 500; below 2097152 particles the floor of 100 wins.
    const float avg_per_pixel = static_cast<float>(sim_params.n_particles) / 1048576.0f;
    max_count = std::max(50.0f * avg_per_pixel, 100.0f);
    use_log_scale = 1;
    gamma = 0.7f;
    exposure = 1.0f;
    log::info(kTarget, "  Display: max_count={:.0f} (avg/pixel={:.1f}), log_scale={}, exposure={}", max_count,
              avg_per_pixel, use_log_scale != 0, display(exposure));

    // One dispatch per frame, so steps per frame equals steps per dispatch.
    gpu_timing.particles = sim_params.n_particles;
    gpu_timing.steps_per_frame = kStepsPerDispatch;
    gpu_timing.steps_per_dispatch = kStepsPerDispatch;
    gpu_timing.start_benchmark();

    // The volume camera looks at the field box's centre c from c + 3r·(0.5, 0.3, −0.8),
    // r = half the box diagonal.
    const physics::Vec3 lo = sim_params.field_min.xyz();
    const physics::Vec3 hi = sim_params.field_max.xyz();
    const physics::Vec3 centre = (lo + hi) * 0.5f;
    // Example: a box from (0,0,0) to (2,2,1) has centre (1,1,0.5) and diagonal 3, so r = 1.5 and
    // eye = (1,1,0.5) + 4.5·(0.5,0.3,−0.8) = (3.25, 2.35, −3.1). The camera is only logged here.
    const float r = physics::length(hi - lo) * 0.5f;
    const physics::Vec3 eye = centre + (3.0f * r) * physics::Vec3{0.5f, 0.3f, -0.8f};
    log::info(kTarget, "  Volume camera: pos={}, looking at {}", debug(std::array<float, 3>{eye.x, eye.y, eye.z}),
              debug(std::array<float, 3>{centre.x, centre.y, centre.z}));

    // The control list is only logged; no key handling happens in this function.
    for (std::string_view line : {"", "=== CONTROLS ===", "  Space  - Pause/resume simulation",
                                  "  C      - Toggle colormap (RCF film / Scientific)", "  L      - Toggle log scale",
                                  "  +/-    - Adjust exposure", "  [/]    - Adjust gamma",
                                  "  S      - Export detector data to CSV", "  P      - Export radiograph as PNG",
                                  "  H      - Show help", "  Mouse  - Orbit (left), Pan (right), Zoom (scroll)",
                                  "  PNG auto-exports to output/png/ on completion", ""}) {
        log::info(kTarget, "{}", line);
    }
}

// Starting again runs start_simulation, which resets frame_count; stopping reports the hit count
// from the mapped header when that header can be read.
void Renderer::toggle_simulation() {
    if (!running) {
        start_simulation();
        return;
    }
    running = false;
    if (detector_buffer) {
        DetectorBufferHeader header;
        if (detector_buffer->read_bytes(&header, sizeof(header))) {
            log::info(kTarget, "Simulation stopped - total hits: {}", header.hit_count);
            return;
        }
    }
    log::info(kTarget, "Simulation stopped");
}

// The image barriers assume the detector texture sits in SHADER_READ_ONLY_OPTIMAL between
// dispatches; the readback also returns it to that layout.
void Renderer::record_compute_commands(VkCommandBuffer cmd) {
    if (!compute_pipeline) return;
    // The display-side stage used in both image barriers, so the compute writes wait for display
    // reads and display reads wait for the compute writes.
    const VkPipelineStageFlags display_stage = buffers::display_read_stage(*context);
    // The previous dispatch's particle and hit-buffer writes before this one's reads.
    memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    // Moves the image from the layout left by the previous dispatch or readback into GENERAL,
    // which the shader's storage writes need.
    VkImageMemoryBarrier to_general =
        image_barrier(detector_texture.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                         VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_SHADER_WRITE_BIT);
    vkCmdPipelineBarrier(cmd, display_stage, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &to_general);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, compute_pipeline->pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, compute_pipeline->pipeline_layout, 0, 1,
                            &compute_pipeline->descriptor_set, 0, nullptr);
    // All of SimParams goes as push constants at offset 0, so the pipeline layout's push range
    // must cover sizeof(SimParams).
    vkCmdPushConstants(cmd, compute_pipeline->pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(SimParams),
                       &sim_params);
    // One thread per particle in groups of 256, rounded up: 1000 particles give (1000 + 255) / 256
    // = 4 groups, 1024 threads, of which the last 24 have no particle; 0 particles dispatch
    // nothing.
    vkCmdDispatch(cmd, (sim_params.n_particles + 255) / 256, 1, 1);
    VkImageMemoryBarrier to_read =
        image_barrier(detector_texture.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, display_stage, 0, 0, nullptr, 0, nullptr, 1,
                         &to_read);
    // The counters and hits are read by the host through the mapping.
    memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                   VK_ACCESS_HOST_READ_BIT);
}

// Returns true when there is nothing to do or every particle has finished, false while particles
// remain or the header cannot be read; errors come only from Vulkan calls.
Result<bool> Renderer::run_compute_step() {
    if (!running || !compute_pipeline || !particle_buffer) return true;
    VkDevice device = context->device;
    FrameRecord& frame = frames[current_frame];
    // The fence was signalled by the last submission that used this record (or at creation), so
    // after the wait the record's command buffer can be reset.
    if (auto ok = vk_check(vkWaitForFences(device, 1, &frame.fence, VK_TRUE, UINT64_MAX)); !ok) return fail(ok.error());
    if (auto ok = vk_check(vkResetFences(device, 1, &frame.fence)); !ok) return fail(ok.error());
    if (auto ok = vk_check(vkResetCommandBuffer(frame.command_buffer, 0)); !ok) return fail(ok.error());
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    if (auto ok = vk_check(vkBeginCommandBuffer(frame.command_buffer, &begin)); !ok) return fail(ok.error());
    record_compute_commands(frame.command_buffer);
    if (auto ok = vk_check(vkEndCommandBuffer(frame.command_buffer)); !ok) return fail(ok.error());
    // The command buffer comes from the pool on the compute family: it goes to the compute queue.
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &frame.command_buffer;
    if (auto ok = vk_check(vkQueueSubmit(context->compute_queue, 1, &submit, frame.fence)); !ok) {
        return fail(ok.error());
    }
    current_frame = 1 - current_frame;
    frame_count += 1;

    // The header is read right after the submit, without waiting, so its counts may lag the
    // dispatch just sent.
    if (!detector_buffer) return false;
    DetectorBufferHeader header;
    if (!detector_buffer->read_bytes(&header, sizeof(header))) return false;
    const std::uint32_t h = header.hit_count;
    const std::uint32_t e = header.exit_count;
    // Adding in 64 bits and clamping to 4294967295 keeps h + e from wrapping: h = 4000000000 and e
    // = 500000000 give finished = 4294967295.
    const std::uint64_t sum = std::uint64_t{h} + e;
    const std::uint32_t finished = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 4294967295u));
    // max(total, 1) avoids a division by zero when no particles were uploaded.
    const float percent = static_cast<float>(finished) * 100.0f / static_cast<float>(std::max(total_particles, 1u));
    if (frame_count % 10 == 0) {
        log::info(kTarget, "Batch frame {}: {:.1f}% complete ({} hits, {} domain exits)", frame_count, percent, h, e);
    }
    // Finished once hits plus exits reach the particle count; the device wait then lets the last
    // dispatch complete before the caller reads the results.
    if (finished < total_particles) {
        last_hit_count = h;
        return false;
    }
    if (auto ok = vk_check(vkDeviceWaitIdle(device)); !ok) return fail(ok.error());
    return true;
}

// Both counts are zero when there is no hit buffer or its header cannot be read.
std::pair<std::uint32_t, std::uint32_t> Renderer::hit_exit_counts() const {
    if (!detector_buffer) return {0, 0};
    DetectorBufferHeader header;
    if (!detector_buffer->read_bytes(&header, sizeof(header))) return {0, 0};
    return {header.hit_count, header.exit_count};
}

Result<std::vector<DetectorHit>> Renderer::read_detector_hits() const {
    if (!detector_buffer) return fail("No detector buffer");
    DetectorBufferHeader header;
    if (auto r = detector_buffer->read_bytes(&header, sizeof(header)); !r) return fail(r.error());
    if (header.hit_count == 0) return std::vector<DetectorHit>{};
    // hit_count counts attempts and can exceed the list: 1200000 hits copy only the first 1000000
    // entries.
    const std::uint32_t n = std::min(header.hit_count, kHitListCapacity);
    if (!detector_buffer->allocation) return fail("No allocation");
    if (!detector_buffer->mapped()) return fail("Buffer not mapped");
    std::vector<DetectorHit> hits(n);
    // The entries start right after the 16-byte header and are copied from the mapping in one
    // block.
    std::memcpy(hits.data(), static_cast<const char*>(detector_buffer->mapped()) + sizeof(DetectorBufferHeader),
                n * sizeof(DetectorHit));
    return hits;
}

// Mean and population standard deviation of the hit positions, from sums and sums of squares; none
// when there are no hits or they cannot be read.
std::optional<HitDiagnostics> Renderer::compute_hit_diagnostics() const {
    auto hits = read_detector_hits();
    if (!hits || hits->empty()) return std::nullopt;
    double sy = 0.0, syy = 0.0, sz = 0.0, szz = 0.0;
    for (const DetectorHit& hit : *hits) {
        // The position's x and y are reported as y and z.
        double y = hit.position.x;
        double z = hit.position.y;
        sy += y;
        syy += y * y;
        sz += z;
        szz += z * z;
    }
    const double n = static_cast<double>(hits->size());
    HitDiagnostics d;
    d.n_particles = sim_params.n_particles;
    d.n_hits = hits->size();
    // hit_fraction counts stored hits only: 500 hits out of 2000 particles give 0.25.
    d.hit_fraction = n / static_cast<double>(std::max(sim_params.n_particles, 1u));
    d.mean_y_m = sy / n;
    // Clamped at zero, because rounding can make E[y²] − mean² slightly negative, and its square
    // root would then be NaN.
    d.std_y_m = std::sqrt(std::max(syy / n - d.mean_y_m * d.mean_y_m, 0.0));
    d.mean_z_m = sz / n;
    d.std_z_m = std::sqrt(std::max(szz / n - d.mean_z_m * d.mean_z_m, 0.0));
    return d;
}

void Renderer::log_hit_diagnostics() const {
    auto hits = read_detector_hits();
    if (!hits) return;
    if (hits->empty()) {
        log::info(kTarget, "Hit diagnostics: No hits recorded");
        return;
    }
    const double n = static_cast<double>(hits->size());
    log::info(kTarget, "Hit diagnostics ({} hits):", hits->size());
    // For each axis: mean and standard deviation in millimetres over all hits, and min and max
    // over the non-NaN values only; a NaN coordinate still enters the sums.
    auto axis_line = [&](std::string_view name, auto coordinate) {
        double sum = 0.0, sum_sq = 0.0;
        float lo = std::numeric_limits<float>::infinity();
        float hi = -std::numeric_limits<float>::infinity();
        for (const DetectorHit& hit : *hits) {
            float v = coordinate(hit);
            sum += v;
            sum_sq += static_cast<double>(v) * v;
            if (!std::isnan(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        const double mean = sum / n;
        const double sd = std::sqrt(sum_sq / n - mean * mean);
        log::info(kTarget, "  {}: mean={:+.2f} mm, std={:.2f} mm, range=[{:.2f}, {:.2f}] mm", name, mean * 1000.0,
                  sd * 1000.0, lo * 1000.0f, hi * 1000.0f);
    };
    axis_line("Y", [](const DetectorHit& h) { return h.position.x; });
    axis_line("Z", [](const DetectorHit& h) { return h.position.y; });
}

// Copies the detector image to a host-readable staging buffer and returns width × height texels as
// 32-bit counts.
Result<std::vector<std::uint32_t>> Renderer::read_detector_counts_from_gpu() {
    VkDevice device = context->device;
    const std::uint64_t count = std::uint64_t{detector_texture.width} * detector_texture.height;
    auto staging = buffers::GpuBuffer::create(device, *allocator, count * sizeof(std::uint32_t),
                                              VK_BUFFER_USAGE_TRANSFER_DST_BIT, allocator::MemoryLocation::GpuToCpu,
                                              "readback");
    if (!staging) return fail(staging.error().context("Failed to create staging buffer for readback"));
    const VkPipelineStageFlags display_stage = buffers::display_read_stage(*context);
    auto copied = run_one_time_commands(*context, [&](VkCommandBuffer cmd) {
        // The image goes from the read layout to TRANSFER_SRC for the copy and back again, so
        // record_compute_commands finds it in the layout it expects.
        VkImageMemoryBarrier to_src = image_barrier(detector_texture.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                                       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
                                                       VK_ACCESS_TRANSFER_READ_BIT);
        vkCmdPipelineBarrier(cmd, display_stage, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &to_src);
        VkBufferImageCopy copy{};
        // bufferRowLength and bufferImageHeight stay 0, so rows are tightly packed: texel (x, y)
        // lands at index y·width + x.
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {detector_texture.width, detector_texture.height, 1};
        vkCmdCopyImageToBuffer(cmd, detector_texture.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging->buffer, 1,
                               &copy);
        VkImageMemoryBarrier back = image_barrier(detector_texture.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                                     VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT);
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, display_stage, 0, 0, nullptr, 0, nullptr, 1, &back);
        // Makes the transfer's writes to the staging buffer visible to the host read that follows
        // the queue wait.
        memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                       VK_ACCESS_HOST_READ_BIT);
    });
    std::vector<std::uint32_t> counts(count);
    // A failed copy passes through as the result; the staging buffer is released on both paths
    // before returning.
    Result<void> read = copied ? staging->read(std::span<std::uint32_t>(counts)) : copied;
    staging->cleanup(device, *allocator);
    if (!read) return fail(read.error());
    return counts;
}

// Marks itself done first, so a second call or the destructor returns at once; with no context or
// device, nothing is released.
void Renderer::cleanup() {
    if (cleaned_up) return;
    cleaned_up = true;
    running = false;
    if (!context || !context->device) return;
    VkDevice device = context->device;
    wait_idle();
    if (allocator) {
        if (particle_buffer) particle_buffer->cleanup(device, *allocator);
        if (b_field_texture) b_field_texture->cleanup(device, *allocator);
        if (e_field_texture) e_field_texture->cleanup(device, *allocator);
        if (detector_buffer) detector_buffer->cleanup(device, *allocator);
    }
    // The optionals are emptied after release, so later checks such as those in update_descriptors
    // see no freed handles.
    particle_buffer.reset();
    b_field_texture.reset();
    e_field_texture.reset();
    detector_buffer.reset();
    if (compute_pipeline) compute_pipeline->cleanup(device);
    compute_pipeline.reset();
    if (allocator) detector_texture.cleanup(device, *allocator);
    for (FrameRecord& frame : frames) {
        if (frame.image_available) vkDestroySemaphore(device, frame.image_available, nullptr);
        if (frame.render_finished) vkDestroySemaphore(device, frame.render_finished, nullptr);
        if (frame.fence) vkDestroyFence(device, frame.fence, nullptr);
        if (frame.command_buffer) vkFreeCommandBuffers(device, context->command_pool, 1, &frame.command_buffer);
        // The record is reset to empty so that its handles cannot be freed a second time.
        frame = FrameRecord{};
    }
    gpu_timing.cleanup(device);
}

}  // namespace tarvosk::gpu::renderer
