// The particle-push compute pipeline: descriptor set layout, pipeline layout with
// the 128-byte push-constant block, the pipeline, a pool and one descriptor set.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "gpu/owned.hpp"
#include "gpu/vk_fwd.hpp"

namespace tarvosk::gpu::compute {

// The embedded SPIR-V of shaders/particle_push.comp.
std::span<const std::uint32_t> particle_push_spirv();

// Move-only; cleanup() releases everything and is safe to call twice.
struct ComputePipeline {
    Owned<VkPipeline> pipeline;
    Owned<VkPipelineLayout> pipeline_layout;
    Owned<VkDescriptorSetLayout> descriptor_set_layout;
    Owned<VkDescriptorPool> descriptor_pool;
    VkDescriptorSet descriptor_set = nullptr;  // freed with the pool
    // Whether the pipeline samples the electric field (the shader's SAMPLE_E_FIELD
    // specialisation constant); a magnetic-only pipeline treats E as zero.
    bool samples_e_field = true;

    static Result<ComputePipeline> create(VkDevice device, std::span<const std::uint32_t> spirv,
                                          bool sample_e_field = true);

    // Points bindings 0-4 at the particle buffer, B texture, hit buffer, count image
    // (storage view, general layout) and E texture.
    void update_descriptors(VkDevice device, VkBuffer particle_buffer, std::uint64_t particle_size,
                            VkImageView b_view, VkSampler b_sampler, VkBuffer hit_buffer,
                            std::uint64_t hit_size, VkImageView detector_storage_view, VkImageView e_view,
                            VkSampler e_sampler) const;

    // Destroys pipeline, layout, pool (and with it the set) and set layout.
    void cleanup(VkDevice device);
};

}  // namespace tarvosk::gpu::compute
