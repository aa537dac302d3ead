// The particle-push compute pipeline: descriptor set layout, pipeline layout with
// the 128-byte push-constant block, the pipeline, a pool and one descriptor set.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "gpu/owned.hpp"
#include "gpu/vk_fwd.hpp"

namespace tarvosk::engine::vulkan {

// The embedded SPIR-V of shaders/particle_push.comp.
std::span<const std::uint32_t> particle_push_spirv();

// What the push's descriptor set points at.
struct DescriptorTargets {
    VkBuffer particle_buffer = nullptr;
    std::uint64_t particle_size = 0;
    VkImageView b_view = nullptr;
    VkSampler b_sampler = nullptr;
    VkBuffer hit_buffer = nullptr;
    std::uint64_t hit_size = 0;
    VkImageView detector_storage_view = nullptr;
    VkImageView e_view = nullptr;
    VkSampler e_sampler = nullptr;
    VkBuffer compensation_buffer = nullptr;
    std::uint64_t compensation_size = 0;
    VkBuffer stack_buffer = nullptr;  // the detector stack (header, slabs, tables, floats)
    std::uint64_t stack_size = 0;
    VkBuffer stack_image_buffer = nullptr;  // the stack images' fixed-point sums
    std::uint64_t stack_image_size = 0;
};

// Move-only; cleanup() releases everything and is safe to call twice.
struct ComputePipeline {
    gpu::Owned<VkPipeline> pipeline;
    gpu::Owned<VkPipelineLayout> pipeline_layout;
    gpu::Owned<VkDescriptorSetLayout> descriptor_set_layout;
    gpu::Owned<VkDescriptorPool> descriptor_pool;
    VkDescriptorSet descriptor_set = nullptr;  // freed with the pool
    // Whether the pipeline samples the electric field (the shader's SAMPLE_E_FIELD
    // specialisation constant); a magnetic-only pipeline treats E as zero.
    bool samples_e_field = true;

    static Result<ComputePipeline> create(VkDevice device, std::span<const std::uint32_t> spirv,
                                          bool sample_e_field = true);

    // Points bindings 0-7 at the particle buffer, B texture, hit buffer, count image
    // (storage view, general layout), E texture, compensation buffer, stack buffer
    // and stack-image buffer.
    void update_descriptors(VkDevice device, const DescriptorTargets& targets) const;

    // Destroys pipeline, layout, pool (and with it the set) and set layout.
    void cleanup();
};

}  // namespace tarvosk::engine::vulkan
