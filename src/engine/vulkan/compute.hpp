// The particle-push compute pipeline: descriptor set layout, pipeline layout with
// the 128-byte push-constant block, the pipeline, and a pool with one descriptor
// set per batch of protons.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "gpu/owned.hpp"
#include "gpu/vk_fwd.hpp"

namespace tarvosk::engine::vulkan {

// The embedded SPIR-V of shaders/particle_push.comp.
std::span<const std::uint32_t> particle_push_spirv();

// What the push's descriptor sets point at. The particle and compensation
// buffers hold `records` protons in id order; batch k binds records
// [k·batch_records, min((k+1)·batch_records, records)) of both, at offsets that
// are 64-bit byte counts (batches may start far beyond 4 GiB).
struct DescriptorTargets {
    VkBuffer particle_buffer = nullptr;
    VkBuffer compensation_buffer = nullptr;
    std::uint64_t records = 0;
    std::uint64_t batch_records = 0;
    VkImageView b_view = nullptr;
    VkSampler b_sampler = nullptr;
    VkBuffer hit_buffer = nullptr;
    std::uint64_t hit_size = 0;
    VkImageView detector_storage_view = nullptr;
    VkImageView e_view = nullptr;
    VkSampler e_sampler = nullptr;
    VkBuffer stack_buffer = nullptr;  // the detector stack (header, slabs, tables, floats)
    std::uint64_t stack_size = 0;
    VkBuffer stack_image_buffer = nullptr;  // the stack images' fixed-point sums
    std::uint64_t stack_image_size = 0;
};

// The batches `records` protons make at `batch_records` a batch (one for none).
std::uint64_t batch_count(std::uint64_t records, std::uint64_t batch_records);

// Batch k: its first record and its count (the last batch holds the rest).
struct BatchSpan {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};
BatchSpan batch_span(std::uint64_t k, std::uint64_t records, std::uint64_t batch_records);

// A bound range of a buffer in bytes; kWholeBuffer (VK_WHOLE_SIZE) binds to the end.
struct BufferRange {
    std::uint64_t offset = 0;
    std::uint64_t range = 0;
    bool operator==(const BufferRange&) const = default;
};
inline constexpr std::uint64_t kWholeBuffer = ~std::uint64_t{0};

// What batch k's set binds of the particle buffer (binding 0) and the
// compensation buffer (binding 5): 64-bit byte offsets and ranges. Without
// protons the (non-empty) buffers are bound whole.
struct BatchBindings {
    BufferRange particles;
    BufferRange compensation;
};
BatchBindings batch_bindings(const DescriptorTargets& targets, std::uint64_t k);

// Move-only; cleanup() releases everything and is safe to call twice.
struct ComputePipeline {
    gpu::Owned<VkPipeline> pipeline;
    gpu::Owned<VkPipelineLayout> pipeline_layout;
    gpu::Owned<VkDescriptorSetLayout> descriptor_set_layout;
    gpu::Owned<VkDescriptorPool> descriptor_pool;
    std::vector<VkDescriptorSet> descriptor_sets;  // one per batch, freed with the pool
    // Whether the pipeline samples the electric field (the shader's SAMPLE_E_FIELD
    // specialisation constant); a magnetic-only pipeline treats E as zero.
    bool samples_e_field = true;

    static Result<ComputePipeline> create(VkDevice device, std::span<const std::uint32_t> spirv,
                                          bool sample_e_field = true);

    // A new pool with one set per batch, each pointing bindings 0-7 at its range of
    // the particle buffer, the B texture, hit buffer, count image (storage view,
    // general layout), E texture, its range of the compensation buffer, the stack
    // buffer and the stack-image buffer. Call with no work in flight that uses
    // the old sets.
    Result<void> update_descriptors(VkDevice device, const DescriptorTargets& targets);

    // Destroys pipeline, layout, pool (and with it the sets) and set layout.
    void cleanup();
};

}  // namespace tarvosk::engine::vulkan
