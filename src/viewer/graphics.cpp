/*
 * Builds the Vulkan graphics objects the viewer draws with. These are one render pass with a
 * presentable colour attachment and a depth attachment, one framebuffer per swapchain image, all
 * sharing a single depth image, and four pipelines built from SPIR-V compiled into the binary.
 * Each pipeline is assembled by create_pipeline: a descriptor set layout, a pool holding one set,
 * a pipeline layout, then create_graphics_pipeline. DetectorPipeline::create makes the render pass
 * that the other create functions take as a parameter, and recreate_framebuffers rebuilds the
 * depth image and framebuffers when the swapchain changes. A failed build calls the object's
 * cleanup, and write_image and write_params do nothing while no descriptor set exists.
 */
#include "viewer/graphics.hpp"

#include "common/log.hpp"
#include "gpu/vk.hpp"

namespace tarvosk::viewer {

namespace {

// Log target for the messages this file writes.
constexpr std::string_view kTarget = "tarvosk::gpu::graphics";
// Used both for the render pass's depth attachment and for the depth image, so the framebuffers
// built from them stay compatible.
constexpr VkFormat kDepthFormat = VK_FORMAT_D32_SFLOAT;

// SPIR-V words compiled in; the span accessors below point at these static arrays, so the spans
// stay valid for the whole program.
const std::uint32_t kDetectorVert[] = {
#include "detector.vert.spv.inc"
};
const std::uint32_t kDetectorFrag[] = {
#include "detector.frag.spv.inc"
};
const std::uint32_t kVolumeVert[] = {
#include "volume.vert.spv.inc"
};
const std::uint32_t kVolumeFrag[] = {
#include "volume.frag.spv.inc"
};
const std::uint32_t kMarkerVert[] = {
#include "marker.vert.spv.inc"
};
const std::uint32_t kMarkerFrag[] = {
#include "marker.frag.spv.inc"
};
const std::uint32_t kLinesVert[] = {
#include "lines.vert.spv.inc"
};
const std::uint32_t kLinesFrag[] = {
#include "lines.frag.spv.inc"
};

// What differs between the three pipelines.
struct PipelineDesc {
    // SPIR-V words for the vertex and fragment stages.
    std::span<const std::uint32_t> vert;
    std::span<const std::uint32_t> frag;
    VkShaderStageFlags params_stages;  // stages that read the parameter block
    bool textured;                     // one combined image sampler at binding 0, fragment stage
    // Message attached to the error when the graphics pipeline cannot be created.
    const char* failure;
    // Off only for the translucent volume; every other pipeline writes depth.
    bool depth_write = true;
    // True selects a line list; otherwise triangles are assembled.
    bool lines = false;
    // The default has stride 0, which declares no vertex buffer at all.
    VertexLayout vertices{};
};

// Numbers the bindings densely. A textured pipeline gets its sampler at 0 and its parameter block
// at 1; an untextured one gets the block at 0. The number is stored in params_binding so
// write_params targets the right slot.
Result<void> create_descriptors(VkDevice device, ScenePipeline& p, const PipelineDesc& d) {
    VkDescriptorSetLayoutBinding bindings[2]{};
    std::uint32_t n = 0;
    if (d.textured) {
        bindings[n].binding = n;
        bindings[n].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        bindings[n].descriptorCount = 1;
        bindings[n].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
        ++n;
    }
    p.params_binding = n;
    bindings[n].binding = n;
    bindings[n].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    bindings[n].descriptorCount = 1;
    bindings[n].stageFlags = d.params_stages;
    ++n;
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = n;
    info.pBindings = bindings;
    if (auto ok = gpu::create_object(
            p.set_layout, device,
            [&](auto* slot) { return vkCreateDescriptorSetLayout(device, &info, nullptr, slot); },
            "Failed to create descriptor set layout");
        !ok) {
        return ok;
    }
    // The sampler size is listed second, so a pool size count of 1 leaves it out for untextured
    // pipelines.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1},
                                          {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}};
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Exactly one set is allocated; it is never freed on its own and goes away with the pool.
    pool.maxSets = 1;
    pool.poolSizeCount = d.textured ? 2 : 1;
    pool.pPoolSizes = sizes;
    if (auto ok = gpu::create_object(
            p.pool, device, [&](auto* slot) { return vkCreateDescriptorPool(device, &pool, nullptr, slot); },
            "Failed to create descriptor pool");
        !ok) {
        return ok;
    }
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = p.pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = p.set_layout.ptr();
    // The set is a plain handle, not an owned one; destroying the pool releases it.
    return gpu::vk_check(vkAllocateDescriptorSets(device, &alloc, &p.set),
                         "Failed to allocate descriptor set");
}

// The lambda funnels every early return to one place, where p.cleanup() releases whichever handles
// were already created.
Result<ScenePipeline> create_pipeline(VkDevice device, VkRenderPass render_pass, const PipelineDesc& d) {
    ScenePipeline p;
    auto built = [&]() -> Result<void> {
        if (auto ok = create_descriptors(device, p, d); !ok) return ok;
        VkPipelineLayoutCreateInfo layout{};
        layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layout.setLayoutCount = 1;
        layout.pSetLayouts = p.set_layout.ptr();
        if (auto ok = gpu::create_object(
                p.layout, device,
                [&](auto* slot) { return vkCreatePipelineLayout(device, &layout, nullptr, slot); },
                "Failed to create pipeline layout");
            !ok) {
            return ok;
        }
        // Depth testing is always enabled here; depth writes and topology come from the
        // description.
        auto pipeline = create_graphics_pipeline(
            device, {d.vert, d.frag, p.layout, render_pass, d.vertices, true, d.depth_write, d.lines},
            d.failure);
        if (!pipeline) return fail(pipeline.error());
        // Wrapped in an owned handle so that ScenePipeline::cleanup destroys it.
        p.pipeline = gpu::Owned<VkPipeline>(device, *pipeline);
        return {};
    }();
    if (!built) {
        p.cleanup();
        return fail(built.error());
    }
    return p;
}

// Colour is cleared, stored and left in the present layout. Its undefined initial layout discards
// the image's earlier contents. Depth is cleared every pass and not stored, since nothing reads it
// after the pass.
Result<VkRenderPass> create_render_pass(VkDevice device, VkFormat color_format) {
    VkAttachmentDescription attachments[2]{};
    attachments[0].format = color_format;
    attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[0].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachments[0].finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    attachments[1].format = kDepthFormat;
    attachments[1].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[1].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[1].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    VkAttachmentReference color_ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference depth_ref{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &color_ref;
    subpass.pDepthStencilAttachment = &depth_ref;
    // All framebuffers share one depth image and frames overlap, so the pass's clears and writes
    // must wait for earlier colour output and early fragment tests. Waiting at colour output also
    // matches the stage where an image-acquire semaphore is usually waited on. The source access
    // mask is 0 because only execution order is needed; there are no earlier writes to make
    // visible.
    VkSubpassDependency dependency{};
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 0;
    dependency.srcStageMask =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT;
    dependency.dstStageMask =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT;
    dependency.srcAccessMask = 0;
    dependency.dstAccessMask =
        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 2;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 1;
    info.pDependencies = &dependency;
    // Returned raw; the caller wraps it in an owned handle.
    VkRenderPass pass = nullptr;
    if (auto ok =
            gpu::vk_check(vkCreateRenderPass(device, &info, nullptr, &pass), "Failed to create render pass");
        !ok) {
        return fail(ok.error());
    }
    return pass;
}

}  // namespace

// Each span counts 32-bit words; create_shader_module converts that to bytes.
std::span<const std::uint32_t> detector_vert_spirv() { return kDetectorVert; }
std::span<const std::uint32_t> detector_frag_spirv() { return kDetectorFrag; }
std::span<const std::uint32_t> volume_vert_spirv() { return kVolumeVert; }
std::span<const std::uint32_t> volume_frag_spirv() { return kVolumeFrag; }
std::span<const std::uint32_t> marker_vert_spirv() { return kMarkerVert; }
std::span<const std::uint32_t> marker_frag_spirv() { return kMarkerFrag; }
std::span<const std::uint32_t> lines_vert_spirv() { return kLinesVert; }
std::span<const std::uint32_t> lines_frag_spirv() { return kLinesFrag; }

// Vulkan takes the code size in bytes: 300 words give size_bytes() = 1200.
Result<VkShaderModule> create_shader_module(VkDevice device, std::span<const std::uint32_t> words) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = words.size_bytes();
    info.pCode = words.data();
    VkShaderModule module = nullptr;
    if (auto ok = gpu::vk_check(vkCreateShaderModule(device, &info, nullptr, &module),
                                "Failed to create shader module");
        !ok) {
        return fail(ok.error());
    }
    return module;
}

// Both shader modules are temporary. Every path after they are made destroys them, including the
// frag failure, which frees the vert module already built.
Result<VkPipeline> create_graphics_pipeline(VkDevice device, const GraphicsPipelineDesc& d,
                                            std::string_view failure) {
    auto vert = create_shader_module(device, d.vert);
    if (!vert) return fail(vert.error().context(std::string(failure)));
    auto frag = create_shader_module(device, d.frag);
    if (!frag) {
        vkDestroyShaderModule(device, *vert, nullptr);
        return fail(frag.error().context(std::string(failure)));
    }
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = *vert;
    stages[0].pName = "main";
    stages[1] = stages[0];
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = *frag;

    // A single per-vertex binding 0; attribute i goes to shader location i. For the lines layout,
    // location 0 reads offset 0 and location 1 reads offset 16, both four floats, with a stride of
    // sizeof(SceneLineVertex).
    const VkVertexInputBindingDescription binding{0, d.vertices.stride, VK_VERTEX_INPUT_RATE_VERTEX};
    std::vector<VkVertexInputAttributeDescription> attributes;
    for (std::uint32_t i = 0; i < d.vertices.attributes.size(); ++i) {
        const auto [format, offset] = d.vertices.attributes[i];
        attributes.push_back({i, 0, static_cast<VkFormat>(format), offset});
    }
    VkPipelineVertexInputStateCreateInfo vertex_input{};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    // With stride 0 the vertex input stays empty, so the draw binds no vertex buffer.
    if (d.vertices.stride > 0) {
        vertex_input.vertexBindingDescriptionCount = 1;
        vertex_input.pVertexBindingDescriptions = &binding;
        vertex_input.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
        vertex_input.pVertexAttributeDescriptions = attributes.data();
    }
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = d.lines ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Only the counts are fixed; the viewport and scissor rectangles are dynamic, so a resize does
    // not require new pipelines.
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // No culling, so both faces of any primitive are drawn.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    // With less-or-equal, a fragment at exactly the stored depth still passes.
    if (d.depth_test) {
        depth.depthTestEnable = VK_TRUE;
        depth.depthWriteEnable = d.depth_write ? VK_TRUE : VK_FALSE;
        depth.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    }
    // Straight alpha: colour over what is drawn by its alpha; the stored alpha
    // accumulates coverage.
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    // For example, a source alpha of 0.25 gives colour = 0.25·src + 0.75·dst and alpha = 0.25 +
    // 0.75·dst alpha.
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blending{};
    blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blending.attachmentCount = 1;
    blending.pAttachments = &blend;
    // Matches the two counts in the viewport state above: both rectangles are set while recording.
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;

    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blending;
    info.pDynamicState = &dynamic;
    info.layout = d.layout;
    info.renderPass = d.render_pass;
    info.subpass = 0;
    VkPipeline pipeline = nullptr;
    // Created without a pipeline cache.
    const VkResult r = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    // The modules are not needed once the pipeline exists.
    vkDestroyShaderModule(device, *vert, nullptr);
    vkDestroyShaderModule(device, *frag, nullptr);
    // The result is checked only after the modules are gone, so a failure does not leak them.
    if (auto ok = gpu::vk_check(r, failure); !ok) return fail(ok.error());
    return pipeline;
}

// Always writes binding 0, which holds a sampler only in textured pipelines. The image must be in
// the shader-read-only layout when a draw samples it. With no set (not built or cleaned up) this
// does nothing.
void ScenePipeline::write_image(VkDevice device, VkImageView view, VkSampler sampler) const {
    if (!set) return;
    VkDescriptorImageInfo image{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

// The buffer range starts at 0 and is `bytes` long. Because the descriptor is a dynamic uniform
// buffer, the offset given when the set is bound is added to 0. So `bytes` is the size one draw
// sees, and one descriptor serves blocks at different offsets.
void ScenePipeline::write_params(VkDevice device, VkBuffer buffer, std::uint64_t bytes) const {
    if (!set) return;
    VkDescriptorBufferInfo info{buffer, 0, bytes};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = params_binding;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    write.pBufferInfo = &info;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

// Destroying the pool frees the set, so the set handle is nulled here; that makes write_image and
// write_params no-ops afterwards.
void ScenePipeline::cleanup() {
    pipeline.reset();
    layout.reset();
    pool.reset();
    set = nullptr;
    set_layout.reset();
}

// Order matters: the framebuffers and the scene pipeline both need the render pass, which in turn
// needs the swapchain's colour format. On failure cleanup() releases what was built and no
// pipeline is returned.
Result<DetectorPipeline> DetectorPipeline::create(VkDevice device, gpu::allocator::GpuAllocator& allocator,
                                                  std::int32_t color_format, std::uint32_t width,
                                                  std::uint32_t height,
                                                  std::span<const VkImageView> image_views) {
    DetectorPipeline d;
    auto built = [&]() -> Result<void> {
        auto pass = create_render_pass(device, static_cast<VkFormat>(color_format));
        if (!pass) return fail(pass.error());
        d.render_pass = gpu::Owned<VkRenderPass>(device, *pass);
        if (auto ok = d.recreate_framebuffers(device, allocator, image_views, width, height); !ok) return ok;
        // Textured detector pipeline: sampler at binding 0, parameter block at binding 1, read by
        // both stages.
        auto scene = create_pipeline(device, d.render_pass,
                                     {detector_vert_spirv(), detector_frag_spirv(),
                                      VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, true,
                                      "Failed to create graphics pipeline"});
        if (!scene) return fail(scene.error());
        d.scene = std::move(*scene);
        VkSamplerCreateInfo sampler{};
        sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        // Nearest filtering and edge clamping, so each texel of the sampled image is shown without
        // interpolation and lookups never wrap.
        sampler.magFilter = VK_FILTER_NEAREST;
        sampler.minFilter = VK_FILTER_NEAREST;
        sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        // A single mip level is sampled.
        sampler.maxLod = 0.0f;
        return gpu::create_object(
            d.sampler, device, [&](auto* slot) { return vkCreateSampler(device, &sampler, nullptr, slot); },
            "Failed to create detector sampler");
    }();
    if (!built) {
        d.cleanup();
        return fail(built.error());
    }
    log::info(kTarget, "Created detector graphics pipeline");
    return d;
}

// Rebuilds from scratch: the old framebuffers and depth resources are destroyed before the new
// ones are made. If a step fails, whatever was already made stays in the members until
// destroy_framebuffers or cleanup runs.
Result<void> DetectorPipeline::recreate_framebuffers(VkDevice device, gpu::allocator::GpuAllocator& allocator,
                                                     std::span<const VkImageView> image_views,
                                                     std::uint32_t w, std::uint32_t h) {
    destroy_framebuffers();
    width = w;
    height = h;
    VkImageCreateInfo image{};
    image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = kDepthFormat;
    image.extent = {w, h, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    image.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (auto ok = gpu::create_object(
            depth_image, device, [&](auto* slot) { return vkCreateImage(device, &image, nullptr, slot); },
            "Failed to create depth image");
        !ok) {
        return ok;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, depth_image, &req);
    // Device-local memory sized and aligned from the image's own requirements, restricted to the
    // memory types it allows.
    auto allocation = allocator.allocate({"depth_buffer",
                                          {req.size, req.alignment, req.memoryTypeBits},
                                          gpu::allocator::MemoryLocation::GpuOnly,
                                          false});
    if (!allocation) return fail(allocation.error().context("Failed to allocate depth buffer memory"));
    depth_allocation = std::move(*allocation);
    // The image is bound at the allocation's offset within the memory it names.
    if (auto ok = gpu::vk_check(
            vkBindImageMemory(device, depth_image, depth_allocation->memory, depth_allocation->offset),
            "Failed to bind depth image memory");
        !ok) {
        return ok;
    }
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = depth_image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = kDepthFormat;
    view.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    if (auto ok = gpu::create_object(
            depth_view, device, [&](auto* slot) { return vkCreateImageView(device, &view, nullptr, slot); },
            "Failed to create depth image view");
        !ok) {
        return ok;
    }
    // One framebuffer per swapchain view, in the same order, so a swapchain image index selects
    // its framebuffer. All of them share depth_view.
    for (VkImageView color : image_views) {
        const VkImageView attachments[] = {color, depth_view};
        VkFramebufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        info.renderPass = render_pass;
        info.attachmentCount = 2;
        info.pAttachments = attachments;
        info.width = w;
        info.height = h;
        info.layers = 1;
        gpu::Owned<VkFramebuffer> fb;
        if (auto ok = gpu::create_object(
                fb, device, [&](auto* slot) { return vkCreateFramebuffer(device, &info, nullptr, slot); },
                "Failed to create framebuffer");
            !ok) {
            return ok;
        }
        framebuffers.push_back(std::move(fb));
    }
    return {};
}

// Framebuffers go first, then the depth view and image they reference, then the image's memory.
void DetectorPipeline::destroy_framebuffers() {
    for (auto& fb : framebuffers) {
        fb.reset();
    }
    framebuffers.clear();
    depth_view.reset();
    depth_image.reset();
    depth_allocation.reset();
}

// Pipeline objects and the sampler are released before the framebuffers and the render pass they
// were built against.
void DetectorPipeline::cleanup() {
    scene.cleanup();
    sampler.reset();
    destroy_framebuffers();
    render_pass.reset();
}

// Textured, with the parameter block read only by the fragment stage and depth writes off.
Result<ScenePipeline> create_volume_pipeline(VkDevice device, VkRenderPass render_pass) {
    auto p = create_pipeline(device, render_pass,
                             {volume_vert_spirv(), volume_frag_spirv(), VK_SHADER_STAGE_FRAGMENT_BIT, true,
                              "Failed to create volume pipeline",
                              // Translucent: what is drawn after it (tracks, marker) is still tested against
                              // the detector, not against the box's front face.
                              /*depth_write=*/false});
    if (p) log::info(kTarget, "Created volume graphics pipeline");
    return p;
}

// Untextured, so its parameter block is at binding 0; it has no vertex buffer and writes depth.
Result<ScenePipeline> create_marker_pipeline(VkDevice device, VkRenderPass render_pass) {
    return create_pipeline(
        device, render_pass,
        {marker_vert_spirv(), marker_frag_spirv(), VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
         false, "Failed to create marker pipeline"});
}

// Two four-float attributes at byte offsets 0 and 16 of SceneLineVertex, drawn as a line list that
// writes depth; only the vertex stage reads the parameter block.
Result<ScenePipeline> create_lines_pipeline(VkDevice device, VkRenderPass render_pass) {
    static const std::pair<std::uint32_t, std::uint32_t> kAttributes[] = {
        {VK_FORMAT_R32G32B32A32_SFLOAT, 0}, {VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
    return create_pipeline(
        device, render_pass,
        {lines_vert_spirv(), lines_frag_spirv(), VK_SHADER_STAGE_VERTEX_BIT, false,
         "Failed to create lines pipeline", true, true, VertexLayout{sizeof(SceneLineVertex), kAttributes}});
}

}  // namespace tarvosk::viewer
