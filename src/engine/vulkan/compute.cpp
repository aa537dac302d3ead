#include "engine/vulkan/compute.hpp"

#include "gpu/vk.hpp"
#include "physics/layouts.hpp"

namespace tarvosk::engine::vulkan {

namespace {

// Particles, B texture, hit buffer, count image, E texture, compensation buffer.
constexpr std::uint32_t kBindings = 8;

}  // namespace

namespace {

const std::uint32_t kParticlePushWords[] = {
#include "particle_push.comp.spv.inc"
};

}  // namespace

std::span<const std::uint32_t> particle_push_spirv() { return kParticlePushWords; }

Result<ComputePipeline> ComputePipeline::create(VkDevice device, std::span<const std::uint32_t> spirv,
                                                bool sample_e_field) {
    ComputePipeline out;
    out.samples_e_field = sample_e_field;

    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    module_info.codeSize = spirv.size_bytes();
    module_info.pCode = spirv.data();
    VkShaderModule module = nullptr;
    if (VkResult r = vkCreateShaderModule(device, &module_info, nullptr, &module); r != VK_SUCCESS) {
        return fail(gpu::vk_error(r).context("Failed to create shader module"));
    }

    const VkDescriptorType types[kBindings] = {
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
        VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC,
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    VkDescriptorSetLayoutBinding bindings[kBindings]{};
    for (std::uint32_t i = 0; i < kBindings; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = types[i];
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = kBindings;
    set_info.pBindings = bindings;

    auto built = [&]() -> Result<void> {
        if (VkResult r = vkCreateDescriptorSetLayout(device, &set_info, nullptr,
                                                     out.descriptor_set_layout.put(device));
            r != VK_SUCCESS) {
            (void)out.descriptor_set_layout.release();
            return fail(gpu::vk_error(r).context("Failed to create descriptor set layout"));
        }
        VkPushConstantRange push{};
        push.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        push.offset = 0;
        push.size = sizeof(physics::SimParams);
        VkPipelineLayoutCreateInfo layout_info{};
        layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = out.descriptor_set_layout.ptr();
        layout_info.pushConstantRangeCount = 1;
        layout_info.pPushConstantRanges = &push;
        if (VkResult r =
                vkCreatePipelineLayout(device, &layout_info, nullptr, out.pipeline_layout.put(device));
            r != VK_SUCCESS) {
            (void)out.pipeline_layout.release();
            return fail(gpu::vk_error(r).context("Failed to create pipeline layout"));
        }
        VkBool32 sample_e = sample_e_field ? VK_TRUE : VK_FALSE;
        VkSpecializationMapEntry entry{0, 0, sizeof(VkBool32)};
        VkSpecializationInfo spec{1, &entry, sizeof(sample_e), &sample_e};
        VkComputePipelineCreateInfo pipeline_info{};
        pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        pipeline_info.stage.module = module;
        pipeline_info.stage.pName = "main";
        pipeline_info.stage.pSpecializationInfo = &spec;
        pipeline_info.layout = out.pipeline_layout;
        pipeline_info.basePipelineHandle = VK_NULL_HANDLE;
        pipeline_info.basePipelineIndex = -1;
        if (VkResult r = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                                  out.pipeline.put(device));
            r != VK_SUCCESS) {
            (void)out.pipeline.release();
            return fail(gpu::vk_error(r).context("Failed to create compute pipeline"));
        }
        out.descriptor_set_layout.name("particle_push");
        out.pipeline_layout.name("particle_push");
        out.pipeline.name(sample_e_field ? "particle_push" : "particle_push (magnetic only)");
        return {};
    }();
    vkDestroyShaderModule(device, module, nullptr);
    if (!built) {
        out.cleanup();
        return fail(built.error());
    }

    VkDescriptorPoolSize sizes[4] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 3},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 2},
                                     {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1}};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.flags = 0;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 4;
    pool_info.pPoolSizes = sizes;
    if (VkResult r = vkCreateDescriptorPool(device, &pool_info, nullptr, out.descriptor_pool.put(device));
        r != VK_SUCCESS) {
        (void)out.descriptor_pool.release();
        out.cleanup();
        return fail(gpu::vk_error(r).context("Failed to create descriptor pool"));
    }
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = out.descriptor_pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = out.descriptor_set_layout.ptr();
    if (VkResult r = vkAllocateDescriptorSets(device, &alloc, &out.descriptor_set); r != VK_SUCCESS) {
        out.descriptor_set = nullptr;
        out.cleanup();
        return fail(gpu::vk_error(r).context("Failed to allocate descriptor set"));
    }
    return out;
}

void ComputePipeline::update_descriptors(VkDevice device, const DescriptorTargets& t) const {
    // An empty particle buffer (no protons) still needs a non-empty range.
    // The particle and compensation bindings are dynamic: each batch binds its own
    // range at a dynamic offset; an empty buffer (no protons) still needs a range.
    VkDescriptorBufferInfo particles{t.particle_buffer, 0, t.particle_size ? t.particle_size : VK_WHOLE_SIZE};
    VkDescriptorImageInfo b_field{t.b_sampler, t.b_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorBufferInfo hits{t.hit_buffer, 0, t.hit_size};
    VkDescriptorImageInfo image{VK_NULL_HANDLE, t.detector_storage_view, VK_IMAGE_LAYOUT_GENERAL};
    VkDescriptorImageInfo e_field{t.e_sampler, t.e_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorBufferInfo compensation{t.compensation_buffer, 0,
                                        t.compensation_size ? t.compensation_size : VK_WHOLE_SIZE};
    VkDescriptorBufferInfo stack{t.stack_buffer, 0, t.stack_size};
    VkDescriptorBufferInfo stack_images{t.stack_image_buffer, 0, t.stack_image_size};
    VkWriteDescriptorSet writes[kBindings]{};
    const VkDescriptorType types[kBindings] = {
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
        VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC,
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    for (std::uint32_t i = 0; i < kBindings; ++i) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = descriptor_set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = types[i];
    }
    writes[0].pBufferInfo = &particles;
    writes[1].pImageInfo = &b_field;
    writes[2].pBufferInfo = &hits;
    writes[3].pImageInfo = &image;
    writes[4].pImageInfo = &e_field;
    writes[5].pBufferInfo = &compensation;
    writes[6].pBufferInfo = &stack;
    writes[7].pBufferInfo = &stack_images;
    vkUpdateDescriptorSets(device, kBindings, writes, 0, nullptr);
}

void ComputePipeline::cleanup() {
    pipeline.reset();
    pipeline_layout.reset();
    descriptor_pool.reset();
    descriptor_set_layout.reset();
    descriptor_set = nullptr;
}

}  // namespace tarvosk::engine::vulkan
