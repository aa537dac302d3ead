// Draws the control panel's triangles with Vulkan inside the scene's render
// pass: one pipeline, per-frame vertex and index buffers that grow on demand,
// and the UI's one texture (the font atlas). It knows nothing of the UI library:
// the viewer hands it draw lists in the plain records below.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "gpu/allocator.hpp"
#include "gpu/buffers.hpp"
#include "gpu/context.hpp"
#include "gpu/owned.hpp"
#include "gpu/vk_fwd.hpp"

namespace tarvosk::viewer {

// 20 bytes: position in points (origin top left), atlas coordinate, colour as
// R, G, B, A bytes (sRGB-encoded, straight alpha).
struct UiVertex {
    float x = 0.0f;
    float y = 0.0f;
    float u = 0.0f;
    float v = 0.0f;
    std::uint32_t color = 0;
};
static_assert(sizeof(UiVertex) == 20);

// Clip rectangle in points: min x, min y, max x, max y.
using ClipRect = std::array<float, 4>;

// One draw of a list: `index_count` indices from `first_index`, each offset by
// `vertex_offset` into the list's vertices, clipped to `clip`.
struct UiCommand {
    ClipRect clip{};
    std::uint32_t first_index = 0;
    std::uint32_t index_count = 0;
    std::uint32_t vertex_offset = 0;
};

struct UiDrawList {
    std::span<const UiVertex> vertices;
    std::span<const std::uint16_t> indices;
    std::vector<UiCommand> commands;
};

// New contents for the UI texture: the whole texture (no position) or the
// region at `position`. Pixels are RGBA8, row by row.
struct UiTextureUpdate {
    std::optional<std::array<std::uint32_t, 2>> position;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

inline constexpr std::uint32_t kInitialVertexCapacity = 65536;
inline constexpr std::uint32_t kInitialIndexCapacity = 131072;
// Frames in flight, each with its own buffers.
inline constexpr std::uint32_t kFrameSlots = 2;

// The capacity a buffer grows to when `count` elements do not fit.
constexpr std::uint32_t grown_capacity(std::uint32_t count, std::uint32_t minimum) {
    const std::uint64_t doubled = std::uint64_t{count} * 2;
    const std::uint64_t want = doubled > minimum ? doubled : minimum;
    return want > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(want);
}

// A scissor rectangle in physical pixels.
struct Scissor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The clip rectangle scaled to pixels, each edge rounded to the nearest pixel and
// clamped to the screen; none when nothing of it is on screen.
std::optional<Scissor> scissor_for(const ClipRect& clip, float pixels_per_point, std::uint32_t screen_width,
                                   std::uint32_t screen_height);

class UiRenderer {
public:
    static Result<std::unique_ptr<UiRenderer>> create(gpu::context::SharedContext context,
                                                      gpu::allocator::SharedAllocator allocator,
                                                      VkRenderPass render_pass);
    UiRenderer(const UiRenderer&) = delete;
    UiRenderer& operator=(const UiRenderer&) = delete;
    ~UiRenderer();

    // Applies the updates in order; a full update replaces the texture (after a
    // device-idle wait) and points the descriptor at the new one.
    Result<void> apply_textures_delta(std::span<const UiTextureUpdate> updates);

    // Records the lists into `cmd`, which is inside the scene's render pass, using
    // the buffers of `frame_slot`. Records nothing when there is nothing to draw.
    Result<void> render(VkCommandBuffer cmd, std::uint32_t frame_slot, std::span<const UiDrawList> lists,
                        std::array<float, 2> screen_size, float pixels_per_point);

    std::uint32_t vertex_capacity(std::uint32_t slot) const { return slots_[slot].vertex_capacity; }
    std::uint32_t index_capacity(std::uint32_t slot) const { return slots_[slot].index_capacity; }
    std::array<std::uint32_t, 2> texture_size() const { return {texture_.width, texture_.height}; }
    // Draws recorded by the last render() (for tests).
    std::uint32_t last_draw_count() const { return last_draws_; }

private:
    struct Slot {
        std::optional<gpu::buffers::GpuBuffer> vertices;
        std::optional<gpu::buffers::GpuBuffer> indices;
        std::uint32_t vertex_capacity = 0;
        std::uint32_t index_capacity = 0;
    };

    UiRenderer(gpu::context::SharedContext context, gpu::allocator::SharedAllocator allocator)
        : context_(std::move(context)), allocator_(std::move(allocator)) {}
    Result<void> create_pipeline(VkRenderPass render_pass);
    Result<void> ensure_capacity(Slot& slot, std::uint32_t vertices, std::uint32_t indices);
    Result<void> upload(const UiTextureUpdate& update, std::uint32_t x, std::uint32_t y, bool fresh);
    void bind_texture();
    void cleanup();
    VkDevice device() const { return context_->device; }

    gpu::context::SharedContext context_;
    gpu::allocator::SharedAllocator allocator_;
    gpu::Owned<VkDescriptorSetLayout> set_layout_;
    gpu::Owned<VkPipelineLayout> layout_;
    gpu::Owned<VkPipeline> pipeline_;
    gpu::Owned<VkDescriptorPool> pool_;
    VkDescriptorSet set_ = nullptr;
    gpu::Owned<VkSampler> sampler_;
    gpu::buffers::ColorTexture texture_;
    std::array<Slot, kFrameSlots> slots_{};
    std::vector<UiVertex> vertex_scratch_;
    std::vector<std::uint32_t> index_scratch_;
    std::uint32_t last_draws_ = 0;
};

}  // namespace tarvosk::viewer
