/*
 * Runs the particle push on the device's compute queue with no window, keeping every buffer,
 * texture, pipeline and per-frame command buffer the push needs. load() stops the run, waits for
 * the device, and then replaces resources in a fixed order: field textures, particle and
 * compensation buffers, count image, stack buffers, track buffer, pipeline and finally the
 * descriptor sets that point at all of them. run_compute_slice() alternates between two frame
 * slots, each with its own command buffer and fence, so at most two submissions are in flight. It
 * records one dispatch per particle batch, and after_submit() ties each fence to the track records
 * and step timings it finishes. Results are read by the host through mapped buffers: counters and
 * hits from the detector buffer header, protons, tracks and stack images. Detector counts are
 * copied out through a staging buffer, and cleanup() waits for the device before releasing
 * everything.
 */
#include "engine/vulkan/renderer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/format.hpp"
#include "common/log.hpp"
#include "gpu/one_time.hpp"
#include "gpu/vk.hpp"
#include "physics/constants.hpp"

namespace tarvosk::engine::vulkan {

namespace {

// Log target passed to every log call in this file.
constexpr std::string_view kTarget = "tarvosk::gpu::renderer";

// Drops the w component so start_simulation() can log positions and normals as three numbers.
std::array<float, 3> xyz(const physics::Vec4& v) { return {v.x, v.y, v.z}; }

// A global memory barrier with no buffer or image ranges, so it orders every access of the given
// kinds between the two stages, whichever buffer is touched.
void memory_barrier(VkCommandBuffer cmd, VkPipelineStageFlags src_stage, VkAccessFlags src,
                    VkPipelineStageFlags dst_stage, VkAccessFlags dst) {
    VkMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 1, &b, 0, nullptr, 0, nullptr);
}

// True for an empty span as well, so a field without E samples counts as zero and gets the 1×1×1
// zero texture.
bool all_zero(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; });
}

}  // namespace

// Builds the allocator, a square kDetectorPixels count image cleared to zero, and both frame
// slots; load() must still run before anything can be dispatched.
Result<std::unique_ptr<Renderer>> Renderer::new_headless(gpu::context::SharedContext context) {
    std::unique_ptr<Renderer> r(new Renderer());
    r->context_ = context;
    auto allocator = gpu::allocator::GpuAllocator::create(context, gpu::allocator::AllocatorSettings{});
    if (!allocator) return fail(allocator.error().context("Failed to create GPU allocator (headless)"));
    r->allocator_ = *allocator;
    VkDevice device = context->device;

    auto detector =
        gpu::buffers::DetectorTexture::create(device, *r->allocator_, kDetectorPixels, kDetectorPixels);
    if (!detector) return fail(detector.error());
    r->detector_texture_ = std::move(*detector);
    if (auto cleared = gpu::buffers::clear_detector_texture(*context, r->detector_texture_); !cleared) {
        return fail(cleared.error());
    }

    for (FrameRecord& frame : r->frames_) {
        VkCommandBufferAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = context->command_pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        if (auto ok = gpu::vk_check(vkAllocateCommandBuffers(device, &alloc, &frame.command_buffer)); !ok) {
            // Left null so cleanup() skips vkFreeCommandBuffers for a slot whose allocation
            // failed.
            frame.command_buffer = nullptr;
            return fail(ok.error());
        }
        VkFenceCreateInfo fence{};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // Created signalled so the first vkWaitForFences in run_compute_slice() returns at once
        // for each slot.
        fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        if (auto ok =
                gpu::create_object(frame.fence, device,
                                   [&](auto* slot) { return vkCreateFence(device, &fence, nullptr, slot); });
            !ok) {
            return fail(ok.error());
        }
        frame.fence.name("push step");
        gpu::set_debug_name(device, frame.command_buffer, "push step");
    }

    return r;
}

// cleanup() also guards on cleaned_up_, so an explicit earlier cleanup() makes this a no-op.
Renderer::~Renderer() {
    if (!cleaned_up_) cleanup();
}

// Waits for the whole device, not just the compute queue; the read_* methods use it before reading
// mapped memory.
Result<void> Renderer::wait_idle() const { return gpu::vk_check(vkDeviceWaitIdle(context_->device)); }

engine::EngineDescription Renderer::describe() const {
    return {"Vulkan", context_->device_name, context_->vulkan_api_version(), "", 0};
}

Result<void> Renderer::load(const engine::PushProblem& problem) {
    // Dispatches in flight may still read the old resources.
    running_ = false;
    if (auto idle = wait_idle(); !idle) return idle;
    // Without this, sample_finished_steps() could time steps of the previous problem against the
    // new benchmark.
    for (FrameRecord& frame : frames_) frame.recorded_at.reset();
    const std::uint32_t steps_per_dispatch = kStepsPerDispatch;
    params_ = problem.params;
    // The problem's own value is overridden: record_slice() and record_tracks() assume
    // kStepsPerDispatch steps per dispatch.
    params_.steps_per_dispatch = steps_per_dispatch;
    // Must come before load_compute_pipeline(), which picks the E-sampling specialisation from
    // e_field_is_zero_.
    if (auto ok = upload_field(problem.field); !ok) return ok;
    if (auto ok = upload_particles(problem.particles); !ok) return ok;
    // The count image is rebuilt only when its size changes; otherwise it is kept and just cleared
    // below.
    if (problem.image != image_size()) {
        const std::uint32_t max_side = context_->limits().max_image_dimension_2d;
        // Zero sides and sides past maxImageDimension2D are refused before any allocation, so the
        // old image stays usable.
        if (problem.image.width == 0 || problem.image.height == 0 || problem.image.width > max_side ||
            problem.image.height > max_side) {
            return fail(
                fmt::format("A count image of {} x {} pixels does not fit this device's images ({} a "
                            "side at most on {})",
                            problem.image.width, problem.image.height, max_side, context_->device_name));
        }
        auto detector = gpu::buffers::DetectorTexture::create(context_->device, *allocator_,
                                                              problem.image.width, problem.image.height);
        if (!detector) return fail(detector.error());
        // The old image is released only after the new one exists, so a failed create leaves the
        // renderer with a working image.
        detector_texture_.cleanup();
        detector_texture_ = std::move(*detector);
    }
    // Must follow the image resize: the stack-image buffer is sized from the count image's width ×
    // height.
    if (auto ok = upload_stack(problem.stack); !ok) return ok;
    // A new problem starts from an empty count image.
    if (auto ok = gpu::buffers::clear_detector_texture(*context_, detector_texture_); !ok) return ok;
    frame_count_ = 0;
    // Zero means the next slice starts at batch 0, i.e. a fresh step.
    slice_first_ = 0;
    step_completed_ = false;
    if (auto ok = prepare_tracks(problem.particles); !ok) return ok;
    if (auto ok = load_compute_pipeline(); !ok) return ok;
    // Last, because the sets point at every buffer and texture replaced above and at the pool of
    // the current pipeline.
    return update_descriptors();
}

// Lays out the track buffer: track i follows proton i·stride and keeps its records at
// points[i·capacity + r]. For example, with stride 10 and capacity 5, track 2 follows proton 20
// and owns points 10 to 14.
Result<void> Renderer::prepare_tracks(std::span<const physics::Particle> particles) {
    dispatches_ = 0;
    // Drops the fence/record pairs of the previous problem so their fences are never queried
    // again.
    track_fences_ = {};
    tracks_ = engine::track_layout(track_count_, params_.n_particles, params_.max_steps, kStepsPerDispatch);
    // Record 0 is written by the host below, so it counts as recorded and done at once.
    records_recorded_ = tracks_.tracks > 0 ? 1 : 0;
    pending_track_records_ = records_recorded_;
    records_done_ = records_recorded_;
    if (tracks_.tracks == 0) {
        // Without tracks no buffer is kept, and record_tracks() and read_tracks() return early.
        if (track_buffer_) track_buffer_->cleanup();
        track_buffer_.reset();
        return {};
    }
    // Record 0, the protons as loaded, written by the host.
    for (std::uint32_t i = 0; i < tracks_.tracks; ++i) {
        tracks_.points[std::size_t{i} * tracks_.capacity] = particles[std::size_t{i} * tracks_.stride];
    }
    const std::uint64_t bytes = tracks_.points.size() * sizeof(physics::Particle);
    // Reused when the size is unchanged; its contents are overwritten by the write below anyway.
    if (!track_buffer_ || track_buffer_->size != bytes) {
        if (track_buffer_) track_buffer_->cleanup();
        track_buffer_.reset();
        auto b = gpu::buffers::GpuBuffer::create(context_->device, *allocator_, bytes,
                                                 VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                                 gpu::allocator::MemoryLocation::GpuToCpu, "tracks");
        if (!b) return fail(b.error());
        track_buffer_ = std::move(*b);
    }
    auto written = track_buffer_->write(std::span<const physics::Particle>(tracks_.points));
    // Host copy freed after upload; read_tracks() resizes its own copy from the buffer.
    tracks_.points.clear();
    return written;
}

// Called once per completed step from record_slice(); dispatches_ counts those steps even when
// nothing is copied.
void Renderer::record_tracks(VkCommandBuffer cmd) {
    dispatches_ += 1;
    if (tracks_.tracks == 0 || !track_buffer_ || records_recorded_ >= tracks_.capacity) return;
    // Records every steps_per_record / kStepsPerDispatch steps: with 40 steps a record and 10 a
    // dispatch, every 4th completed step copies a record.
    if (dispatches_ % (tracks_.steps_per_record / kStepsPerDispatch) != 0) return;
    // The push's writes to the particle buffer must land before the transfer reads them.
    memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    std::vector<VkBufferCopy> regions(tracks_.tracks);
    for (std::uint32_t i = 0; i < tracks_.tracks; ++i) {
        // Source is proton i·stride, destination is record records_recorded_ of track i; with
        // stride 10, capacity 5 and 3 records so far, track 2 copies proton 20 into point 13.
        regions[i].srcOffset = std::uint64_t{i} * tracks_.stride * sizeof(physics::Particle);
        regions[i].dstOffset =
            (std::uint64_t{i} * tracks_.capacity + records_recorded_) * sizeof(physics::Particle);
        regions[i].size = sizeof(physics::Particle);
    }
    vkCmdCopyBuffer(cmd, particle_buffer_->buffer, track_buffer_->buffer, tracks_.tracks, regions.data());
    // Makes the copies visible to host reads of the mapped track buffer once the submission's
    // fence signals.
    memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    // Counts records recorded into command buffers, not finished ones; records_done_ moves only
    // when a fence shows them done.
    records_recorded_ += 1;
}

// out.records is records_done_, the records per track whose submission has finished; the whole
// buffer is read, including slots that may still be written.
Result<engine::TrackRecords> Renderer::read_tracks() const {
    engine::TrackRecords out = tracks_;
    if (tracks_.tracks == 0 || !track_buffer_) return out;
    // Any signalled fence proves its recorded count done; the maximum is kept because the two
    // slots finish in order.
    for (const auto& [fence, records] : track_fences_) {
        if (fence && vkGetFenceStatus(context_->device, fence) == VK_SUCCESS) {
            records_done_ = std::max(records_done_, records);
        }
    }
    out.records = records_done_;
    out.points.resize(std::size_t{out.tracks} * out.capacity);
    if (auto r = track_buffer_->read(std::span<physics::Particle>(out.points)); !r) return fail(r.error());
    // An ended proton's record no longer changes: read where the push left it.
    const auto* particles = static_cast<const physics::Particle*>(particle_buffer_->mapped());
    // Ended protons get a final record taken from the mapped particle buffer, indexed by proton
    // id.
    engine::add_end_records(out, [&](std::uint32_t id) {
        physics::Particle p{};
        // If the buffer cannot be read the proton is reported active, which keeps its last track
        // record as the end.
        p.is_active = physics::kParticleActive;  // unreadable: keep the last record
        if (particles) std::memcpy(&p, particles + id, sizeof p);
        return p;
    });
    return out;
}

// Both textures share the B grid's nx × ny × nz and bounds; only E may shrink to a single zero
// texel.
Result<void> Renderer::upload_field(const engine::FieldSamples& field) {
    const std::uint32_t max_side = context_->limits().max_image_dimension_3d;
    // Each axis is checked separately against maxImageDimension3D before any upload.
    if (field.nx > max_side || field.ny > max_side || field.nz > max_side) {
        return fail(
            fmt::format("Field grid {}x{}x{} does not fit this device's 3-D textures ({} points a side at "
                        "most on {}): resample the field to at most {} points per axis",
                        field.nx, field.ny, field.nz, max_side, context_->device_name, max_side));
    }
    auto b = gpu::buffers::upload_field_texture(*context_, *allocator_, field.nx, field.ny, field.nz,
                                                field.b_field);
    if (!b) return fail(b.error());
    // A magnetic-only field gets a 1×1×1 zero E texture: the pipeline never samples it.
    const bool e_zero = all_zero(field.e_field);
    static constexpr float kZero[3] = {0.0f, 0.0f, 0.0f};
    auto e = e_zero ? gpu::buffers::upload_field_texture(*context_, *allocator_, 1, 1, 1, kZero)
                    : gpu::buffers::upload_field_texture(*context_, *allocator_, field.nx, field.ny, field.nz,
                                                         field.e_field);
    if (!e) return fail(e.error());
    const auto& bd = field.bounds;
    // bounds is read as x min, x max, y min, y max, z min, z max: {-1, 1, -2, 2, 0, 5} gives min
    // (-1, -2, 0) and max (1, 2, 5).
    params_.field_min = {bd[0], bd[2], bd[4], 0.0f};
    params_.field_max = {bd[1], bd[3], bd[5], 0.0f};
    // Old textures are released only after both new uploads succeeded.
    if (b_field_texture_) b_field_texture_->cleanup();
    if (e_field_texture_) e_field_texture_->cleanup();
    b_field_texture_ = std::move(*b);
    e_field_texture_ = std::move(*e);
    // Read by load_compute_pipeline() to build a pipeline with SAMPLE_E_FIELD off when E is all
    // zero.
    e_field_is_zero_ = e_zero;
    log::info(kTarget, "Uploaded field texture: {}x{}x{}", field.nx, field.ny, field.nz);
    return {};
}

Result<void> Renderer::upload_particles(std::span<const physics::Particle> particles) {
    VkDevice device = context_->device;
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    // SimParams carries the count and the first index as 32-bit values (see the casts below and in
    // record_slice()).
    if (particles.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(fmt::format("{} particles exceed the engine's limit of {}", particles.size(),
                                std::numeric_limits<std::uint32_t>::max()));
    }
    // Batches that respect the device: one binding spans at most
    // maxStorageBufferRange bytes, one dispatch at most maxComputeWorkGroupCount
    // groups. Batches start at multiples of 256 records (8 KiB, aligned for any
    // storage-buffer offset alignment up to that). Each batch has a descriptor set
    // of its own whose ranges start at the batch's first record (64-bit offsets,
    // so batches may start anywhere in the buffers); the last one binds the rest.
    const auto limits = context_->limits();
    const std::uint64_t group = physics::kPushWorkGroupSize;
    // The smaller of what one binding can span and what one dispatch can cover. With a group of
    // 256, room for 1,000,000 records and 65,535 groups (16,776,960 records), batch is 1,000,000,
    // then rounded down to 999,936.
    std::uint64_t batch = std::min<std::uint64_t>(limits.max_storage_buffer_range / sizeof(physics::Particle),
                                                  std::uint64_t{limits.max_work_group_count_x} * group);
    // batch_limit_ can only lower the batch, never raise it.
    if (batch_limit_ > 0) batch = std::min<std::uint64_t>(batch, batch_limit_);
    batch = batch / group * group;
    // Batch starts are multiples of group·sizeof(Particle) bytes, so a device that needs a larger
    // offset alignment is refused.
    if (batch == 0 || limits.min_storage_buffer_offset_alignment > group * sizeof(physics::Particle)) {
        return fail(
            fmt::format("This device ({}) cannot bind particle batches: maxStorageBufferRange {}, "
                        "minStorageBufferOffsetAlignment {}",
                        context_->device_name, limits.max_storage_buffer_range,
                        limits.min_storage_buffer_offset_alignment));
    }
    const std::uint64_t n = particles.size();
    const std::uint64_t particle_bytes = n * sizeof(physics::Particle);
    const std::uint64_t compensation_bytes = n * sizeof(physics::ParticleCompensation);
    // One buffer holds all the protons: refuse what the device cannot make one
    // buffer of, before asking for the memory.
    std::uint64_t max_buffer = limits.max_buffer_size;
    // A device maximum of 0 is treated as no limit; then buffer_limit_ alone applies, otherwise
    // the smaller of the two.
    if (buffer_limit_ > 0) max_buffer = max_buffer ? std::min(max_buffer, buffer_limit_) : buffer_limit_;
    if (const std::uint64_t largest = std::max(particle_bytes, compensation_bytes);
        max_buffer > 0 && largest > max_buffer) {
        // The number of protons that fit, counted with the larger of the two per-proton records.
        const std::uint64_t most =
            max_buffer / std::max(sizeof(physics::Particle), sizeof(physics::ParticleCompensation));
        return fail(
            fmt::format("{} protons need a particle buffer of {} bytes, more than one buffer may hold on {} "
                        "({} bytes, {} protons); use the CPU engine (--backend cpu), or split the run into "
                        "replicas (tarvosk sweep --replicas N, then tarvosk merge)",
                        n, largest, context_->device_name, max_buffer, most));
    }
    // One batch holding everything (at least 1) when n fits, else the device batch: n = 0 gives 1,
    // n = 500 gives 500, n = 3,000,000 with batch 999,936 gives 999,936 and 4 batches, the last
    // with 192.
    batch_size_ = static_cast<std::uint32_t>(n <= batch ? std::max<std::uint64_t>(n, 1) : batch);
    if (n > batch) {
        log::info(kTarget, "{} particles in {} batches of {} (device limits)", n, batch_count(n, batch),
                  batch);
    }

    auto pb = gpu::buffers::GpuBuffer::create(device, *allocator_, particle_bytes, usage,
                                              gpu::allocator::MemoryLocation::CpuToGpu, "particles");
    if (!pb) {
        return fail(pb.error().context(fmt::format(
            "Failed to allocate the particle buffer ({} bytes for {} protons)", particle_bytes, n)));
    }
    // The new buffers replace the old ones only after both are created and filled, so a failure
    // keeps the previous problem's buffers.
    if (auto w = pb->write(particles); !w) return fail(w.error());
    auto cb = gpu::buffers::GpuBuffer::create(device, *allocator_, compensation_bytes, usage,
                                              gpu::allocator::MemoryLocation::CpuToGpu, "compensation");
    if (!cb) {
        return fail(cb.error().context(fmt::format(
            "Failed to allocate the compensation buffer ({} bytes for {} protons)", compensation_bytes, n)));
    }
    // The compensation terms start at zero for every fresh proton.
    if (!cb->mapped()) return fail("The compensation buffer is not mapped");
    // Written through the mapping, so the check above is needed first.
    std::memset(cb->mapped(), 0, compensation_bytes);
    if (particle_buffer_) particle_buffer_->cleanup();
    if (compensation_buffer_) compensation_buffer_->cleanup();
    particle_buffer_ = std::move(*pb);
    compensation_buffer_ = std::move(*cb);
    params_.n_particles = static_cast<std::uint32_t>(particles.size());

    // The hit list and the counters start empty for every new set of particles.
    if (!detector_buffer_) {
        auto hb = gpu::buffers::GpuBuffer::create(device, *allocator_, physics::kHitBufferBytes, usage,
                                                  gpu::allocator::MemoryLocation::CpuToGpu, "detector_hits");
        if (!hb) return fail(hb.error());
        detector_buffer_ = std::move(*hb);
    }
    // A value-initialised header; counters() and read_hits() read their counts from it.
    const physics::DetectorBufferHeader header{};
    if (auto w = detector_buffer_->write_bytes(&header, sizeof(header)); !w) return fail(w.error());
    log::info(kTarget, "Uploaded {} particles", params_.n_particles);
    return {};
}

// Packs header, kMaxStackSlabs slabs, kMaxStackSlabs tables and the float data into one buffer.
// The slab and table arrays are always full length, so the offsets of the tables and the floats
// stay the same whatever the stack holds. Without a stack, the buffer is a default header, default
// slabs and tables, and one zero float.
Result<void> Renderer::upload_stack(const std::optional<matter::StackScoring>& stack) {
    VkDevice device = context_->device;
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    physics::StackBufferHeader header;
    std::vector<matter::KernelSlab> slabs(matter::kMaxStackSlabs);
    std::vector<matter::FlatRangeTable> tables(matter::kMaxStackSlabs);
    std::vector<float> data(1, 0.0f);
    if (stack) {
        const matter::StackView& v = stack->view;
        // Checked before copying into the fixed-size arrays.
        if (v.slabs.size() > matter::kMaxStackSlabs || v.tables.size() > matter::kMaxStackSlabs) {
            return fail(fmt::format("a stack of {} slabs and {} tables exceeds the engine's limit of {}",
                                    v.slabs.size(), v.tables.size(), matter::kMaxStackSlabs));
        }
        std::copy(v.slabs.begin(), v.slabs.end(), slabs.begin());
        std::copy(v.tables.begin(), v.tables.end(), tables.begin());
        // floats is the largest of range_offset + energy_points and energy_offset + range_points
        // over all tables, and at least 1; for example 0 + 100 and 100 + 100 give 200.
        std::size_t floats = 1;
        for (const matter::FlatRangeTable& t : v.tables) {
            floats = std::max<std::size_t>({floats, std::size_t{t.range_offset} + t.energy_points,
                                            std::size_t{t.energy_offset} + t.range_points});
        }
        data.assign(v.data, v.data + floats);
        header.slab_count = static_cast<std::uint32_t>(v.slabs.size());
        header.records = v.records;
        header.straggling = stack->straggling ? 1u : 0u;
        header.table_count = static_cast<std::uint32_t>(v.tables.size());
        const auto& k = stack->key;
        header.key0 = k[0], header.key1 = k[1], header.key2 = k[2], header.key3 = k[3];
        header.key4 = k[4], header.key5 = k[5], header.key6 = k[6], header.key7 = k[7];
    }
    // The blob layout is header, slabs, tables, floats, with no padding between the parts.
    std::vector<std::uint8_t> bytes(sizeof(header) + slabs.size() * sizeof(matter::KernelSlab) +
                                    tables.size() * sizeof(matter::FlatRangeTable) +
                                    data.size() * sizeof(float));
    std::uint8_t* at = bytes.data();
    std::memcpy(at, &header, sizeof(header));
    at += sizeof(header);
    std::memcpy(at, slabs.data(), slabs.size() * sizeof(matter::KernelSlab));
    at += slabs.size() * sizeof(matter::KernelSlab);
    std::memcpy(at, tables.data(), tables.size() * sizeof(matter::FlatRangeTable));
    at += tables.size() * sizeof(matter::FlatRangeTable);
    std::memcpy(at, data.data(), data.size() * sizeof(float));
    auto sb = gpu::buffers::GpuBuffer::create(device, *allocator_, bytes.size(), usage,
                                              gpu::allocator::MemoryLocation::CpuToGpu, "stack");
    if (!sb) return fail(sb.error());
    if (auto w = sb->write_bytes(bytes.data(), bytes.size()); !w) return fail(w.error());

    // Two words (low, high) per sum: records × pixels sums.
    const std::uint64_t pixels = std::uint64_t{detector_texture_.width} * detector_texture_.height;
    // At least one sum, so even with no stack records the binding is an 8-byte buffer and never
    // empty.
    const std::uint64_t sums = std::max<std::uint64_t>(1, std::uint64_t{header.records} * pixels);
    const std::uint64_t image_bytes = sums * sizeof(std::uint64_t);
    // The buffer is bound whole, so it must fit within maxStorageBufferRange.
    if (image_bytes > context_->limits().max_storage_buffer_range) {
        return fail(
            fmt::format("The stack images ({} layers of {} pixels, {} bytes) exceed this device's "
                        "storage buffers ({} bytes at most on {})",
                        header.records, pixels, image_bytes, context_->limits().max_storage_buffer_range,
                        context_->device_name));
    }
    auto ib = gpu::buffers::GpuBuffer::create(device, *allocator_, image_bytes, usage,
                                              gpu::allocator::MemoryLocation::CpuToGpu, "stack_images");
    if (!ib) return fail(ib.error());
    if (auto w = ib->write_bytes(std::vector<std::uint8_t>(image_bytes, 0).data(), image_bytes); !w) {
        return fail(w.error());
    }
    // Swapped only after both new buffers are filled.
    if (stack_buffer_) stack_buffer_->cleanup();
    if (stack_image_buffer_) stack_image_buffer_->cleanup();
    stack_buffer_ = std::move(*sb);
    stack_image_buffer_ = std::move(*ib);
    stack_records_ = header.records;
    return {};
}

// Waits for the device so that every submitted dispatch has added its sums; the result is records
// × width × height sums, empty without a stack.
Result<std::vector<std::uint64_t>> Renderer::read_stack_images() {
    if (stack_records_ == 0 || !stack_image_buffer_) return std::vector<std::uint64_t>{};
    if (auto idle = wait_idle(); !idle) return fail(idle.error());
    std::vector<std::uint64_t> out(std::uint64_t{stack_records_} * detector_texture_.width *
                                   detector_texture_.height);
    // Each sum is its (low, high) words: a little-endian 64-bit integer.
    if (auto r = stack_image_buffer_->read(std::span<std::uint64_t>(out)); !r) return fail(r.error());
    return out;
}

// Rebuilds only when no pipeline exists or the E specialisation changed; otherwise the existing
// pipeline is kept, and load() still renews its descriptor sets.
Result<void> Renderer::load_compute_pipeline() {
    const bool sample_e = !e_field_is_zero_;
    if (compute_pipeline_ && compute_pipeline_->samples_e_field == sample_e) return {};
    auto pipeline = engine::vulkan::ComputePipeline::create(context_->device,
                                                            engine::vulkan::particle_push_spirv(), sample_e);
    if (!pipeline) return fail(pipeline.error());
    if (compute_pipeline_) compute_pipeline_->cleanup();
    compute_pipeline_ = std::move(*pipeline);
    log::info(kTarget, "Loaded compute shader");
    log::debug(kTarget, "Particle push samples the electric field: {}", sample_e);
    return {};
}

// Requires every buffer and texture uploaded by load(); it dereferences each of them without
// checking.
Result<void> Renderer::update_descriptors() {
    engine::vulkan::DescriptorTargets t;
    t.particle_buffer = particle_buffer_->buffer;
    t.compensation_buffer = compensation_buffer_->buffer;
    t.records = params_.n_particles;
    // With records and batch_records set, the pipeline makes batch_count(records, batch_records)
    // sets, which record_slice() indexes by batch.
    t.batch_records = batch_size_;
    t.b_view = b_field_texture_->view;
    t.b_sampler = b_field_texture_->sampler;
    t.hit_buffer = detector_buffer_->buffer;
    t.hit_size = detector_buffer_->size;
    t.detector_storage_view = detector_texture_.storage_view;
    t.e_view = e_field_texture_->view;
    t.e_sampler = e_field_texture_->sampler;
    t.stack_buffer = stack_buffer_->buffer;
    t.stack_size = stack_buffer_->size;
    t.stack_image_buffer = stack_image_buffer_->buffer;
    t.stack_image_size = stack_image_buffer_->size;
    return compute_pipeline_->update_descriptors(context_->device, t);
}

// Enables run_compute_slice(); it does not reset slice_first_, so a paused step resumes with its
// next batch.
void Renderer::start_simulation() {
    running_ = true;
    // Steps of before a pause belong to no benchmark.
    for (FrameRecord& frame : frames_) frame.recorded_at.reset();
    log::info(kTarget, "Simulation started");
    log::info(kTarget, "  Particles: {}", params_.n_particles);
    log::info(kTarget, "  Steps per frame: {}", kStepsPerDispatch);
    log::info(kTarget, "  Field bounds: {} to {}", debug(xyz(params_.field_min)),
              debug(xyz(params_.field_max)));
    log::info(kTarget, "  Detector: pos={}, normal={}, extent={}", debug(xyz(params_.detector_pos)),
              debug(xyz(params_.detector_normal)),
              debug(std::array<float, 2>{params_.detector_extent.x, params_.detector_extent.y}));

    gpu_timing_.start_benchmark(params_.n_particles, kStepsPerDispatch);
}

void Renderer::stop_simulation() {
    running_ = false;
    // counters() reads the mapped header without waiting, so the total is what the finished work
    // has written so far.
    log::info(kTarget, "Simulation stopped - total hits: {}", counters().hits);
}

// max_particles = n covers every batch from slice_first_, so a fresh step is recorded in one go.
void Renderer::record(VkCommandBuffer cmd) { record_slice(cmd, params_.n_particles); }

// Records dispatches for ceil(max_particles / unit) batches (at least one) from the batch holding
// slice_first_. For example, with n = 3,000,000, unit 999,936 and max_particles 1,500,000: the
// first slice does batches 0-1 and stops at 1,999,872, and the second does batches 2-3 and
// completes the step.
void Renderer::record_slice(VkCommandBuffer cmd, std::uint32_t max_particles) {
    step_completed_ = false;
    if (!compute_pipeline_ || !particle_buffer_) return;
    // A step is timed from the recording of its first slice.
    if (slice_first_ == 0) step_recorded_at_ = GpuTiming::Clock::now();
    const VkPipelineStageFlags display_stage = gpu::buffers::display_read_stage(*context_);
    // The previous dispatch's particle and hit-buffer writes before this one's reads.
    memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    // The count image is written as storage during the push and sampled by the display stage
    // between steps; this barrier and the one after the dispatches move it between the two
    // layouts.
    VkImageMemoryBarrier to_general =
        gpu::image_barrier(detector_texture_.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                           VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_SHADER_WRITE_BIT);
    vkCmdPipelineBarrier(cmd, display_stage, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr,
                         1, &to_general);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, compute_pipeline_->pipeline);
    // One dispatch per batch, each with the descriptor set that binds its range
    // of the particle and compensation buffers; they share the hit buffer and the
    // image (atomics). A slice is whole batches; with a single batch it is the
    // whole step.
    const std::uint64_t n = params_.n_particles;
    const auto& sets = compute_pipeline_->descriptor_sets;
    const std::uint64_t unit = std::max(batch_size_, 1u);
    const std::uint64_t first_batch = slice_first_ / unit;
    const std::uint64_t batches = (std::max<std::uint64_t>(max_particles, 1) + unit - 1) / unit;
    // Clipped to the number of sets, so a slice never asks for a batch past the last one.
    const std::uint64_t last_batch = std::min<std::uint64_t>(sets.size(), first_batch + batches);
    for (std::uint64_t k = first_batch; k < last_batch; ++k) {
        const BatchSpan span = batch_span(k, n, batch_size_);
        // Each batch gets its own copy of params_ with its first proton and count; the shared
        // params_ is left unchanged.
        physics::SimParams batch = params_;
        batch.first_particle = static_cast<std::uint32_t>(span.first);
        batch.n_particles = static_cast<std::uint32_t>(span.count);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, compute_pipeline_->pipeline_layout, 0, 1,
                                &sets[k], 0, nullptr);
        vkCmdPushConstants(cmd, compute_pipeline_->pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                           sizeof(physics::SimParams), &batch);
        // ceil(count / group) groups; with a group of 256, a last batch of 192 protons is one
        // group. Batches are capped so this stays within maxComputeWorkGroupCount.
        vkCmdDispatch(
            cmd, (batch.n_particles + physics::kPushWorkGroupSize - 1) / physics::kPushWorkGroupSize, 1, 1);
    }
    VkImageMemoryBarrier to_read = gpu::image_barrier(detector_texture_.image, VK_IMAGE_LAYOUT_GENERAL,
                                                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                                      VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, display_stage, 0, 0, nullptr, 0, nullptr,
                         1, &to_read);
    // The counters and hits are read by the host through the mapping.
    memory_barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    const std::uint64_t end = std::min(n, last_batch * unit);
    // Zero marks a finished step; otherwise the next slice resumes at this proton.
    slice_first_ = end < n ? static_cast<std::uint32_t>(end) : 0;
    if (slice_first_ != 0) return;
    // The step is complete: the sampled protons' next track record.
    step_completed_ = true;
    // Track records are copied only at full steps, once every batch has moved.
    record_tracks(cmd);
    // after_submit() ties this count to the fence of the submission being recorded.
    pending_track_records_ = records_recorded_;
}

// The slot's previous fence was already waited for in run_compute_slice(), so its track count is
// done. The slot is then given the new fence and the current slot flips between 0 and 1. frame
// still refers to the slot just submitted.
void Renderer::after_submit(VkFence fence) {
    FrameRecord& frame = frames_[current_frame_];
    // The slot's earlier submission was waited for before its fence was reused.
    auto& tracked = track_fences_[current_frame_];
    records_done_ = std::max(records_done_, tracked.second);
    tracked = {fence, pending_track_records_};
    current_frame_ = 1 - current_frame_;
    if (step_completed_) {
        frame.recorded_at = step_recorded_at_;
        frame.submitted_with = fence;
        frame_count_ += 1;
        step_completed_ = false;
    }
    sample_finished_steps();
}

// Samples the timing of each completed step whose fence has signalled; each step is sampled once,
// because its recorded_at and fence are cleared afterwards.
void Renderer::sample_finished_steps() {
    const auto now = GpuTiming::Clock::now();
    // Oldest first: the step after the last one submitted is the older of the two.
    for (std::uint32_t i = 0; i < 2; ++i) {
        // current_frame_ has just flipped, so i = 0 is the slot submitted earlier.
        FrameRecord& frame = frames_[(current_frame_ + i) % 2];
        if (!frame.recorded_at || !frame.submitted_with) continue;
        // A fence signalled by a later submission on the queue shows this one done too.
        if (vkGetFenceStatus(context_->device, frame.submitted_with) != VK_SUCCESS) continue;
        gpu_timing_.sample(*frame.recorded_at, now);
        frame.recorded_at.reset();
        frame.submitted_with = nullptr;
    }
}

// A full step: every remaining batch in one submission.
Result<bool> Renderer::run_compute_step() { return run_compute_slice(params_.n_particles); }

// Returns true when nothing can run (not started or not loaded) or when every proton has finished,
// and false while more slices are needed. Waiting on the slot's fence, from two submissions back,
// keeps at most two submissions in flight.
Result<bool> Renderer::run_compute_slice(std::uint32_t max_particles) {
    if (!running_ || !compute_pipeline_ || !particle_buffer_) return true;
    VkDevice device = context_->device;
    FrameRecord& frame = frames_[current_frame_];
    if (auto ok = gpu::vk_check(vkWaitForFences(device, 1, frame.fence.ptr(), VK_TRUE, UINT64_MAX)); !ok) {
        return fail(ok.error());
    }
    sample_finished_steps();
    // The fence and command buffer are reset only after the wait, so they are never reset while
    // still in use.
    if (auto ok = gpu::vk_check(vkResetFences(device, 1, frame.fence.ptr())); !ok) return fail(ok.error());
    if (auto ok = gpu::vk_check(vkResetCommandBuffer(frame.command_buffer, 0)); !ok) return fail(ok.error());
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    if (auto ok = gpu::vk_check(vkBeginCommandBuffer(frame.command_buffer, &begin)); !ok)
        return fail(ok.error());
    record_slice(frame.command_buffer, max_particles);
    if (auto ok = gpu::vk_check(vkEndCommandBuffer(frame.command_buffer)); !ok) return fail(ok.error());
    // The command buffer comes from the pool on the compute family: it goes to the compute queue.
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &frame.command_buffer;
    if (auto ok = gpu::vk_check(vkQueueSubmit(context_->compute_queue, 1, &submit, frame.fence)); !ok) {
        frame.recorded_at.reset();
        return fail(ok.error());
    }
    after_submit(frame.fence);

    // Read right after submitting, so the counts reflect only submissions that have already
    // finished.
    const engine::PushCounters c = counters();
    if (c.finished() < params_.n_particles) return false;
    // Once all protons are done, waits for the last submissions so their step timings are sampled
    // too.
    if (auto ok = wait_idle(); !ok) return fail(ok.error());
    sample_finished_steps();
    return true;
}

// Zero counters when there is no buffer or its header cannot be read.
engine::PushCounters Renderer::counters() const {
    if (!detector_buffer_) return {};
    physics::DetectorBufferHeader header;
    if (!detector_buffer_->read_bytes(&header, sizeof(header))) return {};
    return {header.hit_count, header.exit_count, header.budget_count};
}

Result<std::vector<physics::DetectorHit>> Renderer::read_hits() const {
    if (!detector_buffer_) return std::vector<physics::DetectorHit>{};
    physics::DetectorBufferHeader header;
    if (auto r = detector_buffer_->read_bytes(&header, sizeof(header)); !r) return fail(r.error());
    // Copies at most kHitListCapacity hits, however large hit_count is.
    const std::uint32_t n = std::min(header.hit_count, physics::kHitListCapacity);
    if (n == 0) return std::vector<physics::DetectorHit>{};
    if (!detector_buffer_->mapped()) return fail("Buffer not mapped");
    std::vector<physics::DetectorHit> hits(n);
    // The hit list follows the header in the same mapped buffer.
    std::memcpy(hits.data(), static_cast<const char*>(detector_buffer_->mapped()) + sizeof(header),
                n * sizeof(physics::DetectorHit));
    return hits;
}

// Returns stored velocities as they are, without the compensation terms the ranged overload adds.
Result<std::vector<physics::Particle>> Renderer::read_particles() const {
    if (!particle_buffer_) return std::vector<physics::Particle>{};
    if (auto idle = wait_idle(); !idle) return fail(idle.error());
    std::vector<physics::Particle> out(params_.n_particles);
    if (auto r = particle_buffer_->read(std::span<physics::Particle>(out)); !r) return fail(r.error());
    return out;
}

Result<std::vector<physics::Particle>> Renderer::read_particles(std::uint64_t first,
                                                                std::uint64_t count) const {
    const std::uint64_t n = params_.n_particles;
    // Written as count > n - first so that first + count cannot overflow; first = n with count = 0
    // passes and returns an empty vector.
    if (first > n || count > n - first) {
        return fail(fmt::format("particles {} to {} are beyond the {} loaded", first, first + count, n));
    }
    std::vector<physics::Particle> out(count);
    if (count == 0) return out;
    if (!particle_buffer_ || !compensation_buffer_) return fail("No particle buffer");
    if (!particle_buffer_->mapped() || !compensation_buffer_->mapped()) return fail("Buffer not mapped");
    if (auto idle = wait_idle(); !idle) return fail(idle.error());
    // Both buffers hold the protons in id order (batches are consecutive ranges).
    std::memcpy(out.data(),
                static_cast<const char*>(particle_buffer_->mapped()) + first * sizeof(physics::Particle),
                count * sizeof(physics::Particle));
    std::vector<physics::ParticleCompensation> comp(count);
    std::memcpy(comp.data(),
                static_cast<const char*>(compensation_buffer_->mapped()) +
                    first * sizeof(physics::ParticleCompensation),
                count * sizeof(physics::ParticleCompensation));
    // The returned velocity is the stored one plus the proton's compensation velocity.
    for (std::size_t k = 0; k < out.size(); ++k) out[k].velocity = out[k].velocity + comp[k].velocity;
    return out;
}

// One 32-bit count per pixel, copied through a host-readable staging buffer by one-time commands
// that leave the image back in shader-read layout.
Result<std::vector<std::uint32_t>> Renderer::read_detector_counts_from_gpu() {
    VkDevice device = context_->device;
    const std::uint64_t count = std::uint64_t{detector_texture_.width} * detector_texture_.height;
    auto staging = gpu::buffers::GpuBuffer::create(device, *allocator_, count * sizeof(std::uint32_t),
                                                   VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                                   gpu::allocator::MemoryLocation::GpuToCpu, "readback");
    if (!staging) return fail(staging.error().context("Failed to create staging buffer for readback"));
    const VkPipelineStageFlags display_stage = gpu::buffers::display_read_stage(*context_);
    auto copied = gpu::run_one_time_commands(*context_, [&](VkCommandBuffer cmd) {
        VkImageMemoryBarrier to_src = gpu::image_barrier(
            detector_texture_.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        vkCmdPipelineBarrier(cmd, display_stage, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &to_src);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {detector_texture_.width, detector_texture_.height, 1};
        vkCmdCopyImageToBuffer(cmd, detector_texture_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               staging->buffer, 1, &copy);
        VkImageMemoryBarrier back = gpu::image_barrier(
            detector_texture_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT);
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, display_stage, 0, 0, nullptr, 0, nullptr, 1,
                             &back);
        memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    });
    std::vector<std::uint32_t> counts(count);
    // A failed copy skips the read and carries the copy's error; the staging buffer is released on
    // both paths.
    Result<void> read = copied ? staging->read(std::span<std::uint32_t>(counts)) : copied;
    staging->cleanup();
    if (!read) return fail(read.error());
    return counts;
}

// Runs once; a renderer without a device is only marked cleaned, and a failed device wait is
// ignored.
void Renderer::cleanup() {
    if (cleaned_up_) return;
    cleaned_up_ = true;
    running_ = false;
    if (!context_ || !context_->device) return;
    VkDevice device = context_->device;
    (void)wait_idle();
    // In this order, once the device is idle.
    particle_buffer_.reset();
    compensation_buffer_.reset();
    track_buffer_.reset();
    b_field_texture_.reset();
    e_field_texture_.reset();
    detector_buffer_.reset();
    stack_buffer_.reset();
    stack_image_buffer_.reset();
    compute_pipeline_.reset();
    detector_texture_.cleanup();
    for (FrameRecord& frame : frames_) {
        frame.fence.reset();
        // Slots whose allocation failed in new_headless() hold null and are skipped.
        if (frame.command_buffer)
            vkFreeCommandBuffers(device, context_->command_pool, 1, &frame.command_buffer);
        frame.command_buffer = nullptr;
    }
}

}  // namespace tarvosk::engine::vulkan
