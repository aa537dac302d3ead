// The scene pipelines of the viewer, drawn in one render pass: the detector plane
// (which also owns the render pass, the depth buffer and the framebuffers), the
// ray-marched field volume and the source marker. No vertex buffers: vertices
// come from the vertex index. Each pipeline's parameter block (132, 192 and 96
// bytes) is a dynamic uniform buffer binding, not push constants: Vulkan
// guarantees only 128 bytes of push constants, and software renderers give no more.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "gpu/allocator.hpp"
#include "gpu/buffers.hpp"
#include "gpu/owned.hpp"
#include "gpu/vk_fwd.hpp"

namespace tarvosk::viewer {

// The embedded SPIR-V of the scene shaders.
std::span<const std::uint32_t> detector_vert_spirv();
std::span<const std::uint32_t> detector_frag_spirv();
std::span<const std::uint32_t> volume_vert_spirv();
std::span<const std::uint32_t> volume_frag_spirv();
std::span<const std::uint32_t> marker_vert_spirv();
std::span<const std::uint32_t> marker_frag_spirv();
std::span<const std::uint32_t> lines_vert_spirv();
std::span<const std::uint32_t> lines_frag_spirv();

// A shader module from SPIR-V words; "Failed to create shader module".
Result<VkShaderModule> create_shader_module(VkDevice device, std::span<const std::uint32_t> words);

// A vertex buffer's layout: one binding of `stride` bytes with its attributes
// (location i at attributes[i]: a VkFormat and a byte offset).
struct VertexLayout {
    std::uint32_t stride = 0;
    std::span<const std::pair<std::uint32_t, std::uint32_t>> attributes;  // (VkFormat, offset)
};

// What a pipeline of ours sets: its shaders, layout and render pass, its vertex
// buffer (none: the vertex shader makes its own vertices) and whether it tests and
// writes depth, and whether it draws triangles or lines. Everything else is
// common: no culling, one sample, straight-alpha blending, dynamic viewport and scissor.
struct GraphicsPipelineDesc {
    std::span<const std::uint32_t> vert;
    std::span<const std::uint32_t> frag;
    VkPipelineLayout layout = nullptr;
    VkRenderPass render_pass = nullptr;
    VertexLayout vertices;
    bool depth_test = true;
    bool depth_write = true;  // with depth_test
    bool lines = false;       // a line list instead of a triangle list
};
// Creates the pipeline (the shader modules live only during the call); errors
// carry `failure` as their context.
Result<VkPipeline> create_graphics_pipeline(VkDevice device, const GraphicsPipelineDesc& desc,
                                            std::string_view failure);

// What every scene pipeline holds: the pipeline, its layout and one descriptor
// set: the textured ones a combined image sampler at binding 0 and their
// parameter block at binding 1, the marker its block at binding 0.
struct ScenePipeline {
    gpu::Owned<VkPipeline> pipeline;
    gpu::Owned<VkPipelineLayout> layout;
    gpu::Owned<VkDescriptorSetLayout> set_layout;
    gpu::Owned<VkDescriptorPool> pool;
    VkDescriptorSet set = nullptr;  // freed with the pool
    std::uint32_t params_binding = 0;

    // Points binding 0 at an image in shader-read-only layout.
    void write_image(VkDevice device, VkImageView view, VkSampler sampler) const;
    // Points the parameter binding at `bytes` of a uniform buffer (offset chosen per draw).
    void write_params(VkDevice device, VkBuffer buffer, std::uint64_t bytes) const;
    void cleanup();
};

struct DetectorPipeline {
    gpu::Owned<VkRenderPass> render_pass;
    gpu::buffers::OwnedAllocation depth_allocation;
    gpu::Owned<VkImage> depth_image;
    gpu::Owned<VkImageView> depth_view;
    std::vector<gpu::Owned<VkFramebuffer>> framebuffers;  // one per swapchain image
    ScenePipeline scene;
    gpu::Owned<VkSampler> sampler;  // nearest, clamp to edge: integer counts
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // The render pass for the swapchain's format, the depth buffer and a
    // framebuffer per image view, and the detector pipeline with its sampler.
    static Result<DetectorPipeline> create(VkDevice device, gpu::allocator::GpuAllocator& allocator,
                                           std::int32_t color_format, std::uint32_t width,
                                           std::uint32_t height, std::span<const VkImageView> image_views);
    // New depth buffer and framebuffers for a recreated swapchain (the old ones first destroyed).
    Result<void> recreate_framebuffers(VkDevice device, gpu::allocator::GpuAllocator& allocator,
                                       std::span<const VkImageView> image_views, std::uint32_t width,
                                       std::uint32_t height);
    void cleanup();

private:
    void destroy_framebuffers();
};

// The field volume: a screen-covering triangle, the field texture at binding 0.
Result<ScenePipeline> create_volume_pipeline(VkDevice device, VkRenderPass render_pass);
// The source marker: a camera-facing square, no descriptor set.
Result<ScenePipeline> create_marker_pipeline(VkDevice device, VkRenderPass render_pass);
// Scene lines: a line list from a vertex buffer of SceneLineVertex, the marker's
// block (its view-projection) at binding 0.
Result<ScenePipeline> create_lines_pipeline(VkDevice device, VkRenderPass render_pass);

// One vertex of the scene lines: a world position (m; w unused) and a colour.
struct SceneLineVertex {
    float position[4];
    float color[4];
};

}  // namespace tarvosk::viewer
