/*
 * Creates the Vulkan buffers and images the simulation uses and fills them through one-shot
 * command buffers. Each create function builds its object into a local value, binds memory from
 * the GpuAllocator, and returns the value only when every step succeeded; on any failure the
 * partly built value is dropped with whatever it holds. Images share one path through ImageDesc,
 * create_image_with_view and create_view. They start in undefined layout, so upload_field_texture
 * or clear_detector_texture must run before a shader reads them. Each cleanup resets the Vulkan
 * objects before their allocation.
 */
#include "gpu/buffers.hpp"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "common/log.hpp"
#include "gpu/one_time.hpp"
#include "gpu/vk.hpp"

namespace tarvosk::gpu::buffers {

namespace {

constexpr std::string_view kTarget = "tarvosk::gpu::buffers";

// Copies Vulkan's size, alignment and allowed memory-type bits into the allocator's own request
// type, in that order.
allocator::MemoryRequirements requirements(const VkMemoryRequirements& r) {
    return {r.size, r.alignment, r.memoryTypeBits};
}

// Covers the whole of a single-mip, single-layer colour image, which is the only shape
// create_image_with_view makes.
VkImageSubresourceRange colour_range() {
    VkImageSubresourceRange range{};
    range.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    range.baseMipLevel = 0;
    range.levelCount = 1;
    range.baseArrayLayer = 0;
    range.layerCount = 1;
    return range;
}

// Records exactly one image barrier, with no memory or buffer barriers and no dependency flags.
void barrier(VkCommandBuffer cmd, const VkImageMemoryBarrier& b, VkPipelineStageFlags src_stage,
             VkPipelineStageFlags dst_stage) {
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

}  // namespace

// The stage depends on the queue: a compute family that also has the graphics bit gets the
// fragment stage, otherwise the compute stage. For example, a compute-only family yields
// VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT. The result is returned as a plain integer but used as a
// destination stage mask.
std::uint32_t display_read_stage(const context::VulkanContext& context) {
    return (context.compute_queue_flags & VK_QUEUE_GRAPHICS_BIT) ? VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT
                                                                 : VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
}

Result<GpuBuffer> GpuBuffer::create(VkDevice device, GpuAllocator& allocator, std::uint64_t size,
                                    VkBufferUsageFlags usage, MemoryLocation location,
                                    std::string_view name) {
    GpuBuffer out;
    // The requested size is kept even when the Vulkan buffer is padded, so a zero-size buffer
    // accepts only zero-byte reads and writes.
    out.size = size;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = std::max<std::uint64_t>(size, 4);  // Vulkan has no empty buffers
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (auto ok = create_object(
            out.buffer, device, [&](VkBuffer* b) { return vkCreateBuffer(device, &info, nullptr, b); },
            "Failed to create buffer");
        !ok) {
        return fail(ok.error());
    }
    out.buffer.name(name);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, out.buffer, &req);
    // Buffers pass true in the last request field where images pass false. The requirements are
    // read from the created buffer, so the alignment and type bits match it.
    auto allocation = allocator.allocate({name, requirements(req), location, true});
    if (!allocation) return fail(allocation.error().context("Failed to allocate buffer memory"));
    out.allocation = std::move(*allocation);
    // Binds at the allocation's offset, because an allocation may be a slice of a larger block.
    if (VkResult r = vkBindBufferMemory(device, out.buffer, out.allocation->memory, out.allocation->offset);
        r != VK_SUCCESS) {
        return fail(vk_error(r).context("Failed to bind buffer memory"));
    }
    return out;
}

Result<void> GpuBuffer::write_bytes(const void* data, std::uint64_t byte_count) {
    // The checks run in order: no allocation, no mapping, then size. For example, size 16 with
    // byte_count 20 fails only on the last check. A zero count skips memcpy, so data may then be
    // null.
    if (!allocation) return fail("Buffer has no allocation");
    if (!allocation->mapped) return fail("Buffer is not mapped");
    if (byte_count > size) return fail(fmt::format("Data size {} exceeds buffer size {}", byte_count, size));
    if (byte_count) std::memcpy(allocation->mapped, data, byte_count);
    return {};
}

// Mirrors write_bytes under the same three checks, copying from the start of the mapping into
// data.
Result<void> GpuBuffer::read_bytes(void* data, std::uint64_t byte_count) const {
    if (!allocation) return fail("Buffer has no allocation");
    if (!allocation->mapped) return fail("Buffer is not mapped");
    if (byte_count > size) return fail(fmt::format("Data size {} exceeds buffer size {}", byte_count, size));
    if (byte_count) std::memcpy(data, allocation->mapped, byte_count);
    return {};
}

void GpuBuffer::cleanup() {
    // The buffer is destroyed before the memory bound to it is released.
    buffer.reset();
    allocation.reset();
}

Result<StagingBuffer> StagingBuffer::create(VkDevice device, GpuAllocator& allocator, std::uint64_t size) {
    // Host-writable memory, usable both as a copy source for uploads and as a copy destination.
    auto b = GpuBuffer::create(device, allocator, size,
                               VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                               MemoryLocation::CpuToGpu, "staging");
    if (!b) return fail(b.error());
    return StagingBuffer{std::move(*b)};
}

// What differs between our two images: shape, format, usage and the names used in
// messages ("Failed to create {what} image") and allocations.
struct ImageDesc {
    // Must agree with view_type, for example a 3-D image with a 3-D view.
    VkImageType type;
    VkImageViewType view_type;
    VkFormat format;
    VkExtent3D extent;
    VkImageUsageFlags usage;
    // Used only inside error messages, for example "Failed to bind field image memory".
    const char* what;
    // Names the image, its view and its allocation for debug labels.
    const char* allocation_name;
};

// An identity-swizzled view of the whole single-level colour image.
static VkResult create_view(VkDevice device, VkImage image, const ImageDesc& d, Owned<VkImageView>& view) {
    VkImageViewCreateInfo v{};
    v.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    v.image = image;
    v.viewType = d.view_type;
    v.format = d.format;
    v.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                    VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
    v.subresourceRange = colour_range();
    // On failure the wrapper's handle is released and discarded, so the wrapper never keeps the
    // failed call's output.
    if (VkResult r = vkCreateImageView(device, &v, nullptr, view.put(device)); r != VK_SUCCESS) {
        (void)view.release();
        return r;
    }
    view.name(d.allocation_name);
    return VK_SUCCESS;
}

// Creates a single-level colour image in device-local memory and a view of it.
// On failure what was created goes with the caller's wrappers.
static Result<void> create_image_with_view(VkDevice device, GpuAllocator& allocator, const ImageDesc& d,
                                           Owned<VkImage>& image, OwnedAllocation& allocation,
                                           Owned<VkImageView>& view) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = d.type;
    info.format = d.format;
    info.extent = d.extent;
    // One mip level and one layer, which colour_range and the copy regions in this file assume.
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = d.usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Contents are meaningless until the first barrier out of this layout, which both
    // upload_field_texture and clear_detector_texture record.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (VkResult r = vkCreateImage(device, &info, nullptr, image.put(device)); r != VK_SUCCESS) {
        (void)image.release();
        return fail(vk_error(r).context(fmt::format("Failed to create {} image", d.what)));
    }
    image.name(d.allocation_name);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, image, &req);
    // Images always go to GpuOnly memory, so they are never mapped and are filled only by
    // transfers.
    auto allocated =
        allocator.allocate({d.allocation_name, requirements(req), MemoryLocation::GpuOnly, false});
    if (!allocated) {
        return fail(allocated.error().context(fmt::format("Failed to allocate {} image memory", d.what)));
    }
    allocation = std::move(*allocated);
    if (VkResult r = vkBindImageMemory(device, image, allocation->memory, allocation->offset);
        r != VK_SUCCESS) {
        return fail(vk_error(r).context(fmt::format("Failed to bind {} image memory", d.what)));
    }
    // The view is created last, once memory is bound.
    if (VkResult r = create_view(device, image, d, view); r != VK_SUCCESS) {
        return fail(vk_error(r).context(fmt::format("Failed to create {} image view", d.what)));
    }
    return {};
}

Result<void> create_linear_clamp_sampler(VkDevice device, Owned<VkSampler>& out, std::string_view name) {
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.mipLodBias = 0.0f;
    sampler.anisotropyEnable = VK_FALSE;
    sampler.compareEnable = VK_FALSE;
    sampler.minLod = 0.0f;
    // A maxLod of 0 clamps sampling to level 0, so the linear mipmap mode has no second level to
    // blend.
    sampler.maxLod = 0.0f;
    sampler.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    sampler.unnormalizedCoordinates = VK_FALSE;
    // A failure is returned as is, without context; callers such as FieldTexture::create add their
    // own.
    if (auto ok = create_object(out, device,
                                [&](VkSampler* p) { return vkCreateSampler(device, &sampler, nullptr, p); });
        !ok) {
        return ok;
    }
    out.name(name);
    return {};
}

Result<FieldTexture> FieldTexture::create(VkDevice device, GpuAllocator& allocator, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t depth) {
    FieldTexture t;
    t.width = width;
    t.height = height;
    t.depth = depth;
    // On failure t is dropped together with whatever was already built into it.
    if (auto made = create_image_with_view(device, allocator,
                                           {VK_IMAGE_TYPE_3D,
                                            VK_IMAGE_VIEW_TYPE_3D,
                                            VK_FORMAT_R32G32B32A32_SFLOAT,
                                            {width, height, depth},
                                            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                            "field",
                                            "field_texture"},
                                           t.image, t.allocation, t.view);
        !made) {
        return fail(std::move(made.error()));
    }
    // The sampler shares the image's debug name.
    if (auto made = create_linear_clamp_sampler(device, t.sampler, "field_texture"); !made) {
        return fail(std::move(made.error()).context("Failed to create field sampler"));
    }
    log::info(kTarget, "Created field texture: {}x{}x{}", width, height, depth);
    return t;
}

void FieldTexture::cleanup() {
    sampler.reset();
    view.reset();
    image.reset();
    allocation.reset();
}

Result<DetectorTexture> DetectorTexture::create(VkDevice device, GpuAllocator& allocator, std::uint32_t width,
                                                std::uint32_t height) {
    DetectorTexture t;
    t.width = width;
    t.height = height;
    const ImageDesc desc{VK_IMAGE_TYPE_2D,
                         VK_IMAGE_VIEW_TYPE_2D,
                         VK_FORMAT_R32_UINT,
                         {width, height, 1},
                         VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                             VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                         "detector",
                         "detector_texture"};
    // The usage includes both sampled and storage bits, so one description serves both views.
    if (auto made = create_image_with_view(device, allocator, desc, t.image, t.allocation, t.view); !made) {
        return fail(std::move(made.error()));
    }
    // The storage view is a second view of the same image with the same description.
    if (VkResult r = create_view(device, t.image, desc, t.storage_view); r != VK_SUCCESS) {
        return fail(vk_error(r).context("Failed to create detector storage view"));
    }
    log::info(kTarget, "Created detector texture: {}x{}", width, height);
    return t;
}

void DetectorTexture::cleanup() {
    // Both views are reset before the image they view, and the image before its memory.
    storage_view.reset();
    view.reset();
    image.reset();
    allocation.reset();
}

Result<ColorTexture> ColorTexture::create(VkDevice device, GpuAllocator& allocator, std::uint32_t width,
                                          std::uint32_t height, std::string_view name) {
    ColorTexture t;
    t.width = width;
    t.height = height;
    // desc holds raw char pointers, so the name is copied into a string that stays alive and
    // null-terminated for the whole call. A string_view need not end in a null.
    const std::string label(name);
    const ImageDesc desc{VK_IMAGE_TYPE_2D,
                         VK_IMAGE_VIEW_TYPE_2D,
                         VK_FORMAT_R8G8B8A8_UNORM,
                         {width, height, 1},
                         VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                         label.c_str(),
                         label.c_str()};
    // Unlike the other textures, no sampler is made here and nothing is logged.
    if (auto made = create_image_with_view(device, allocator, desc, t.image, t.allocation, t.view); !made) {
        return fail(std::move(made.error()));
    }
    return t;
}

void ColorTexture::cleanup() {
    view.reset();
    image.reset();
    allocation.reset();
}

Result<FieldTexture> upload_field_texture(const context::VulkanContext& context, GpuAllocator& allocator,
                                          std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
                                          std::span<const float> vectors) {
    // Multiplying in size_t keeps large grids from wrapping. For example, 2048·2048·2048 = 2^33
    // samples would overflow 32 bits.
    const std::size_t n = static_cast<std::size_t>(nx) * ny * nz;
    // Values past 3·n are ignored, and too few fail before anything is created. For example, a
    // 2x2x1 grid needs at least 12 floats.
    if (vectors.size() < 3 * n) {
        return fail(fmt::format("Field data holds {} values, the grid needs {}", vectors.size(), 3 * n));
    }
    auto texture = FieldTexture::create(context.device, allocator, nx, ny, nz);
    if (!texture) return fail(texture.error());
    // Each xyz sample is widened to RGBA with w = 0 to fit the RGBA32F format. For n = 2, 6 input
    // floats become 8 texel floats and a 32-byte staging buffer.
    std::vector<float> texels(4 * n);
    for (std::size_t i = 0; i < n; ++i) {
        texels[4 * i] = vectors[3 * i];
        texels[4 * i + 1] = vectors[3 * i + 1];
        texels[4 * i + 2] = vectors[3 * i + 2];
        texels[4 * i + 3] = 0.0f;
    }
    auto staging = StagingBuffer::create(context.device, allocator, texels.size() * sizeof(float));
    if (!staging) return fail(staging.error());
    // A failed write skips the commands but still releases the staging buffer below.
    auto done = staging->write(texels);
    if (done) {
        done = run_one_time_commands(context, [&](VkCommandBuffer cmd) {
            // Transitions from undefined, since the copy overwrites the whole image and no old
            // contents need to survive.
            barrier(cmd,
                    image_barrier(texture->image, VK_IMAGE_LAYOUT_UNDEFINED,
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT),
                    VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
            VkBufferImageCopy copy{};
            copy.bufferOffset = 0;
            // Zero row length and image height mean the buffer is tightly packed to imageExtent,
            // which matches how texels was laid out, x fastest.
            copy.bufferRowLength = 0;
            copy.bufferImageHeight = 0;
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageOffset = {0, 0, 0};
            copy.imageExtent = {nx, ny, nz};
            vkCmdCopyBufferToImage(cmd, staging->buffer.buffer, texture->image,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
            // Makes the transfer write visible to compute-shader reads and leaves the texture in
            // shader-read-only layout.
            barrier(cmd,
                    image_barrier(texture->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                                  VK_ACCESS_SHADER_READ_BIT),
                    VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        });
    }
    // Runs on both paths before the result is checked, so the copy must be complete once
    // run_one_time_commands returns.
    staging->cleanup();
    if (!done) return fail(done.error());
    return texture;
}

Result<void> clear_detector_texture(const context::VulkanContext& context, const DetectorTexture& texture) {
    const auto read_stage = display_read_stage(context);
    return run_one_time_commands(context, [&](VkCommandBuffer cmd) {
        // The undefined old layout discards the previous counts, which the clear overwrites
        // anyway.
        barrier(cmd,
                image_barrier(texture.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              0, VK_ACCESS_TRANSFER_WRITE_BIT),
                VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkClearColorValue zero{};
        VkImageSubresourceRange range = colour_range();
        // The zero-initialised clear value sets every counter to 0.
        vkCmdClearColorImage(cmd, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
        // The final barrier waits at whichever stage displays the counts, as chosen by
        // display_read_stage.
        barrier(cmd,
                image_barrier(texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                              VK_ACCESS_SHADER_READ_BIT),
                VK_PIPELINE_STAGE_TRANSFER_BIT, read_stage);
    });
}

}  // namespace tarvosk::gpu::buffers
