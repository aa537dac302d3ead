/*
 * Draws UI draw lists with its own Vulkan pipeline. It has one descriptor set holding the UI
 * texture as a combined image sampler, a push constant with the screen size in points, and
 * per-frame-slot host-visible vertex and index buffers that grow on demand. create builds the
 * pipeline, uploads a 1x1 white texel so the set is bound before the atlas arrives, and
 * preallocates every slot. apply_textures_delta replaces the texture or updates a region through a
 * staging buffer and one-time commands. render flattens the lists into the slot's buffers and
 * issues one scissored indexed draw per command.
 */
#include "viewer/ui_renderer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/log.hpp"
#include "gpu/one_time.hpp"
#include "gpu/vk.hpp"
#include "viewer/graphics.hpp"

namespace tarvosk::viewer {

namespace {

// Log target for this renderer's messages.
constexpr std::string_view kTarget = "tarvosk::gpu::ui_renderer";

// Vertex and fragment shader code as 32-bit SPIR-V words from included files.
const std::uint32_t kUiVert[] = {
#include "ui.vert.spv.inc"
};
const std::uint32_t kUiFrag[] = {
#include "ui.frag.spv.inc"
};

// Rounds half away from zero and saturates into [0, limit].
std::uint32_t to_pixel(float points, float pixels_per_point, std::uint32_t limit) {
    // std::round rounds halves away from zero. At 2 px/pt, 3.25 pt becomes 6.5, which rounds to 7.
    const float px = std::round(points * pixels_per_point);
    // The negated comparison also catches NaN, which compares false with everything.
    if (!(px > 0.0f)) return 0;  // negative or NaN
    if (px >= static_cast<float>(limit)) return limit;
    return static_cast<std::uint32_t>(px);
}

}  // namespace

std::optional<Scissor> scissor_for(const ClipRect& clip, float pixels_per_point, std::uint32_t screen_width,
                                   std::uint32_t screen_height) {
    // Each edge is converted and clamped on its own. Clip {0,0,50,30} at 2 px/pt on an 80x100
    // screen gives x1 80 and y1 60, so the scissor is {0,0,80,60}.
    const std::uint32_t x0 = to_pixel(clip[0], pixels_per_point, screen_width);
    const std::uint32_t y0 = to_pixel(clip[1], pixels_per_point, screen_height);
    const std::uint32_t x1 = to_pixel(clip[2], pixels_per_point, screen_width);
    const std::uint32_t y1 = to_pixel(clip[3], pixels_per_point, screen_height);
    // A zero-width, zero-height or inverted result has nothing to draw. Clip {10,10,10,20} gives
    // x1 equal to x0, so there is no scissor.
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return Scissor{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), x1 - x0, y1 - y0};
}

Result<std::unique_ptr<UiRenderer>> UiRenderer::create(gpu::context::SharedContext context,
                                                       gpu::allocator::SharedAllocator allocator,
                                                       VkRenderPass render_pass) {
    std::unique_ptr<UiRenderer> r(new UiRenderer(std::move(context), std::move(allocator)));
    if (auto ok = r->create_pipeline(render_pass); !ok) return fail(ok.error());
    // A white texel until the UI sends its atlas.
    const UiTextureUpdate white{std::nullopt, 1, 1, {255, 255, 255, 255}};
    // Creates the texture and writes the descriptor set, so a bound sampler exists from the first
    // frame.
    if (auto ok = r->apply_textures_delta(std::span(&white, 1)); !ok) return fail(ok.error());
    // Preallocating each slot avoids growth during the first frames.
    for (Slot& slot : r->slots_) {
        if (auto ok = r->ensure_capacity(slot, kInitialVertexCapacity, kInitialIndexCapacity); !ok) {
            return fail(ok.error());
        }
    }
    log::debug(kTarget, "UI renderer created");
    return r;
}

Result<void> UiRenderer::create_pipeline(VkRenderPass render_pass) {
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = 1;
    set_info.pBindings = &binding;
    if (auto ok = gpu::create_object(
            set_layout_, device(),
            [&](auto* slot) { return vkCreateDescriptorSetLayout(device(), &set_info, nullptr, slot); },
            "Failed to create UI descriptor set layout");
        !ok) {
        return ok;
    }
    // 8 bytes hold the two floats of the screen size in points that render pushes.
    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 8};
    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.setLayoutCount = 1;
    layout.pSetLayouts = set_layout_.ptr();
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &push;
    if (auto ok = gpu::create_object(
            layout_, device(),
            [&](auto* slot) { return vkCreatePipelineLayout(device(), &layout, nullptr, slot); },
            "Failed to create UI pipeline layout");
        !ok) {
        return ok;
    }

    // Position (2 floats), texture coordinate (2 floats), colour (4 bytes); no
    // depth test: the UI is drawn over the scene.
    static constexpr std::pair<std::uint32_t, std::uint32_t> kAttributes[] = {
        {VK_FORMAT_R32G32_SFLOAT, 0}, {VK_FORMAT_R32G32_SFLOAT, 8}, {VK_FORMAT_R8G8B8A8_UNORM, 16}};
    auto pipeline = viewer::create_graphics_pipeline(
        device(), {kUiVert, kUiFrag, layout_, render_pass, {sizeof(UiVertex), kAttributes}, false},
        "Failed to create UI pipeline");
    if (!pipeline) return fail(pipeline.error());
    pipeline_ = gpu::Owned<VkPipeline>(device(), *pipeline);

    // The pool holds exactly the one set allocated below.
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool.maxSets = 1;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &size;
    if (auto ok = gpu::create_object(
            pool_, device(),
            [&](auto* slot) { return vkCreateDescriptorPool(device(), &pool, nullptr, slot); },
            "Failed to create UI descriptor pool");
        !ok) {
        return ok;
    }
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = pool_;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = set_layout_.ptr();
    // The set is freed with its pool and is never freed on its own.
    if (auto ok = gpu::vk_check(vkAllocateDescriptorSets(device(), &alloc, &set_),
                                "Failed to allocate UI descriptor set");
        !ok) {
        return ok;
    }

    if (auto made = gpu::buffers::create_linear_clamp_sampler(device(), sampler_, "ui"); !made) {
        return fail(std::move(made.error()).context("Failed to create UI sampler"));
    }
    return {};
}

Result<void> UiRenderer::ensure_capacity(Slot& slot, std::uint32_t vertices, std::uint32_t indices) {
    // Grows only when the buffer is missing or too small. The first creation takes at least the
    // initial capacity; later growth uses grown_capacity.
    if (!slot.vertices || vertices > slot.vertex_capacity) {
        const std::uint32_t capacity = slot.vertices ? grown_capacity(vertices, kInitialVertexCapacity)
                                                     : std::max(vertices, kInitialVertexCapacity);
        if (slot.vertices) {
            // Waits because an earlier frame may still read the buffer being destroyed.
            if (auto ok = gpu::vk_check(vkDeviceWaitIdle(device())); !ok) return ok;
            slot.vertices->cleanup();
        }
        // The slot is emptied before creation, so a failed create leaves it empty and the next
        // call retries.
        slot.vertices.reset();
        slot.vertex_capacity = 0;
        auto b = gpu::buffers::GpuBuffer::create(
            device(), *allocator_, std::uint64_t{capacity} * sizeof(UiVertex),
            VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, gpu::allocator::MemoryLocation::CpuToGpu, "ui_vertices");
        if (!b) return fail(b.error().context("Failed to create UI vertex buffer"));
        slot.vertices = std::move(*b);
        slot.vertex_capacity = capacity;
    }
    if (!slot.indices || indices > slot.index_capacity) {
        const std::uint32_t capacity = slot.indices ? grown_capacity(indices, kInitialIndexCapacity)
                                                    : std::max(indices, kInitialIndexCapacity);
        if (slot.indices) {
            if (auto ok = gpu::vk_check(vkDeviceWaitIdle(device())); !ok) return ok;
            slot.indices->cleanup();
        }
        slot.indices.reset();
        slot.index_capacity = 0;
        // Sized in 32-bit indices because render widens every 16-bit index.
        auto b = gpu::buffers::GpuBuffer::create(
            device(), *allocator_, std::uint64_t{capacity} * sizeof(std::uint32_t),
            VK_BUFFER_USAGE_INDEX_BUFFER_BIT, gpu::allocator::MemoryLocation::CpuToGpu, "ui_indices");
        if (!b) return fail(b.error().context("Failed to create UI index buffer"));
        slot.indices = std::move(*b);
        slot.index_capacity = capacity;
    }
    return {};
}

Result<void> UiRenderer::apply_textures_delta(std::span<const UiTextureUpdate> updates) {
    for (const UiTextureUpdate& u : updates) {
        // Empty updates are skipped rather than treated as errors.
        if (u.width == 0 || u.height == 0) continue;
        // A 2x3 update must carry exactly 24 bytes.
        if (u.rgba.size() != std::size_t{u.width} * u.height * 4) {
            return fail(
                fmt::format("UI texture update of {}x{} carries {} bytes", u.width, u.height, u.rgba.size()));
        }
        if (u.position) {
            const auto [x, y] = *u.position;
            // 64-bit sums keep x+width from wrapping. A region update also needs an existing
            // texture.
            if (!texture_.image || std::uint64_t{x} + u.width > texture_.width ||
                std::uint64_t{y} + u.height > texture_.height) {
                return fail(fmt::format("UI texture region {}x{} at ({}, {}) lies outside the {}x{} texture",
                                        u.width, u.height, x, y, texture_.width, texture_.height));
            }
            if (auto ok = upload(u, x, y, false); !ok) return ok;
            continue;
        }
        // A full replacement waits for the device, destroys the old texture, then uploads from an
        // undefined layout.
        if (auto ok = gpu::vk_check(vkDeviceWaitIdle(device())); !ok) return ok;
        texture_.cleanup();
        auto t = gpu::buffers::ColorTexture::create(device(), *allocator_, u.width, u.height, "ui_texture");
        if (!t) return fail(t.error());
        texture_ = std::move(*t);
        if (auto ok = upload(u, 0, 0, true); !ok) return ok;
        // The view changed, so the descriptor must point at the new one.
        bind_texture();
    }
    return {};
}

Result<void> UiRenderer::upload(const UiTextureUpdate& u, std::uint32_t x, std::uint32_t y, bool fresh) {
    // The staging buffer holds exactly the update's bytes.
    auto staging = gpu::buffers::StagingBuffer::create(device(), *allocator_, u.rgba.size());
    if (!staging) return fail(staging.error());
    auto done = staging->buffer.write_bytes(u.rgba.data(), u.rgba.size());
    if (done) {
        done = gpu::run_one_time_commands(*context_, [&](VkCommandBuffer cmd) {
            // A fresh image has no prior contents, so it transitions from UNDEFINED with no source
            // access. A region update must wait for earlier fragment-shader reads.
            const VkImageLayout from =
                fresh ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            VkImageMemoryBarrier to_dst =
                gpu::image_barrier(texture_.image, from, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                   fresh ? 0 : VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
            vkCmdPipelineBarrier(
                cmd, fresh ? VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT : VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &to_dst);
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageOffset = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), 0};
            copy.imageExtent = {u.width, u.height, 1};
            vkCmdCopyBufferToImage(cmd, staging->buffer.buffer, texture_.image,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
            // Returns the image to shader-read layout for the next draw.
            VkImageMemoryBarrier to_read =
                gpu::image_barrier(texture_.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                                   VK_ACCESS_SHADER_READ_BIT);
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                 0, 0, nullptr, 0, nullptr, 1, &to_read);
        });
    }
    // The staging buffer is released on both the success and the failure path.
    staging->cleanup();
    if (!done) return fail(done.error().context("Failed to upload the UI texture"));
    return {};
}

// Called only after a new texture is created, since only then does the view change.
void UiRenderer::bind_texture() {
    VkDescriptorImageInfo image{};
    image.sampler = sampler_;
    image.imageView = texture_.view;
    image.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set_;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(device(), 1, &write, 0, nullptr);
}

Result<void> UiRenderer::render(VkCommandBuffer cmd, std::uint32_t frame_slot,
                                std::span<const UiDrawList> lists, std::array<float, 2> screen_size,
                                float pixels_per_point) {
    // Reset first, so every early return reports zero draws.
    last_draws_ = 0;
    if (frame_slot >= kFrameSlots) return fail(fmt::format("UI frame slot {} out of range", frame_slot));
    // Flatten every list into one vertex and one 32-bit index array.
    vertex_scratch_.clear();
    index_scratch_.clear();
    struct Draw {
        ClipRect clip;
        std::uint32_t first_index;
        std::uint32_t index_count;
    };
    std::vector<Draw> draws;
    for (const UiDrawList& list : lists) {
        // Lists without vertices or indices add nothing and are skipped.
        if (list.vertices.empty() || list.indices.empty()) continue;
        // The list's first vertex in the flattened array.
        const auto base = static_cast<std::uint32_t>(vertex_scratch_.size());
        vertex_scratch_.insert(vertex_scratch_.end(), list.vertices.begin(), list.vertices.end());
        for (const UiCommand& c : list.commands) {
            // Empty commands and those reaching past the list's indices are skipped.
            if (c.index_count == 0 || std::size_t{c.first_index} + c.index_count > list.indices.size())
                continue;
            const auto first = static_cast<std::uint32_t>(index_scratch_.size());
            for (std::uint32_t i = 0; i < c.index_count; ++i) {
                // The list base and command vertex offset are folded into each index. Base 100,
                // vertex_offset 4 and index 7 give 111.
                index_scratch_.push_back(base + c.vertex_offset + list.indices[c.first_index + i]);
            }
            draws.push_back({c.clip, first, c.index_count});
        }
    }
    // With nothing to draw, no commands are recorded, not even the pipeline bind.
    if (vertex_scratch_.empty() || draws.empty()) return {};

    // Each frame slot has its own buffers, so this frame's writes stay out of other slots'
    // buffers.
    Slot& slot = slots_[frame_slot];
    if (auto ok = ensure_capacity(slot, static_cast<std::uint32_t>(vertex_scratch_.size()),
                                  static_cast<std::uint32_t>(index_scratch_.size()));
        !ok) {
        return ok;
    }
    // The buffers are mapped, and ensure_capacity has made them large enough for both copies.
    std::memcpy(slot.vertices->mapped(), vertex_scratch_.data(), vertex_scratch_.size() * sizeof(UiVertex));
    std::memcpy(slot.indices->mapped(), index_scratch_.data(), index_scratch_.size() * sizeof(std::uint32_t));

    const float ppp = pixels_per_point > 0.0f ? pixels_per_point : 1.0f;
    // 1600x900 px at 2 px/pt gives 800x450 pt for the vertex shader.
    const float points[2] = {screen_size[0] / ppp, screen_size[1] / ppp};
    log::trace(kTarget, "UI frame: {}x{} px at {} px/pt, screen {}x{} pt", screen_size[0], screen_size[1],
               ppp, points[0], points[1]);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set_, 0, nullptr);
    vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(points), points);
    const VkViewport viewport{0.0f, 0.0f, screen_size[0], screen_size[1], 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, slot.vertices->buffer.ptr(), &offset);
    vkCmdBindIndexBuffer(cmd, slot.indices->buffer, 0, VK_INDEX_TYPE_UINT32);
    // Negative sizes clamp to zero before conversion to unsigned.
    const auto width = static_cast<std::uint32_t>(std::max(screen_size[0], 0.0f));
    const auto height = static_cast<std::uint32_t>(std::max(screen_size[1], 0.0f));
    for (const Draw& d : draws) {
        const auto s = scissor_for(d.clip, ppp, width, height);
        // Commands whose scissor is empty are skipped and not counted.
        if (!s) continue;
        const VkRect2D rect{{s->x, s->y}, {s->width, s->height}};
        vkCmdSetScissor(cmd, 0, 1, &rect);
        // The vertex offset is 0 because base offsets are already in the indices.
        vkCmdDrawIndexed(cmd, d.index_count, 1, d.first_index, 0, 0);
        ++last_draws_;
    }
    return {};
}

void UiRenderer::cleanup() {
    // Without a context or device there is nothing to release.
    if (!context_ || !context_->device) return;
    (void)vkDeviceWaitIdle(device());
    texture_.cleanup();
    sampler_.reset();
    pool_.reset();
    // The set was freed with the pool; only the handle is cleared.
    set_ = nullptr;
    set_layout_.reset();
    pipeline_.reset();
    layout_.reset();
    for (Slot& slot : slots_) {
        if (slot.vertices) slot.vertices->cleanup();
        if (slot.indices) slot.indices->cleanup();
        slot.vertices.reset();
        slot.indices.reset();
    }
}

// The destructor releases everything through cleanup, which waits for the device first.
UiRenderer::~UiRenderer() { cleanup(); }

}  // namespace tarvosk::viewer
