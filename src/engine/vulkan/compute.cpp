/*
 * Builds the Vulkan compute pipeline that pushes the particles, and the descriptor sets it
 * dispatches with. create turns the embedded SPIR-V into a pipeline with one set layout of eight
 * compute bindings, a push constant range the size of physics::SimParams, and a specialization
 * constant that chooses whether the E field is sampled. update_descriptors needs that set layout,
 * so it runs after create; it makes one descriptor set per batch of particle records. Every set
 * shares the field textures, hit buffer, count image and stack buffers, while its particle and
 * compensation bindings cover only its batch, as batch_count, batch_span and batch_bindings work
 * out. Calling update_descriptors again drops the previous pool and sets first.
 */
#include "engine/vulkan/compute.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "gpu/vk.hpp"
#include "physics/layouts.hpp"

namespace tarvosk::engine::vulkan {

namespace {

// Particles, B texture, hit buffer, count image, E texture, compensation buffer,
// stack buffer, stack images. Each batch has a set of its own, whose particle and
// compensation bindings start at the batch's first record: a descriptor's offset
// is 64-bit, where a dynamic offset would be 32-bit.
constexpr std::uint32_t kBindings = 8;
// Entry i is the type of binding i. The pool sizes in update_descriptors are counted from this
// table: five storage buffers (bindings 0, 2, 5, 6, 7), two combined image samplers (1, 4) and one
// storage image (3), so the two must change together.
constexpr VkDescriptorType kTypes[kBindings] = {
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,         VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
    VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};

}  // namespace

namespace {

// The compute shader's words are compiled into the program from the included file;
// particle_push_spirv hands out a span over this static array, valid for the program's lifetime.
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
    // Nothing else has been created yet, so a failure here returns without any cleanup.
    if (VkResult r = vkCreateShaderModule(device, &module_info, nullptr, &module); r != VK_SUCCESS) {
        return fail(gpu::vk_error(r).context("Failed to create shader module"));
    }

    // Binding numbers equal indices into kTypes, and each binding holds a single descriptor used
    // only by the compute stage.
    VkDescriptorSetLayoutBinding bindings[kBindings]{};
    for (std::uint32_t i = 0; i < kBindings; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = kTypes[i];
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = kBindings;
    set_info.pBindings = bindings;

    // The lambda gathers every failure after the module exists, so the module is destroyed once,
    // below, and the partly built objects are cleaned up on every path.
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
        // The push constants recorded for a dispatch must fit this single range:
        // sizeof(physics::SimParams) bytes from offset 0.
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
        // Specialization constant 0 takes a VkBool32 at offset 0 of the data; with false the
        // pipeline is the magnetic-only variant named below.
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
    // A created pipeline no longer needs its module, so it is destroyed whether or not the build
    // succeeded.
    vkDestroyShaderModule(device, module, nullptr);
    if (!built) {
        // Releases whichever of the layout, pipeline layout and pipeline were made before the
        // failure.
        out.cleanup();
        return fail(built.error());
    }

    return out;
}

// Ceiling division, with at least one batch: 10 records in batches of 4 gives 3. Zero records or a
// zero batch size still gives 1, so at least one descriptor set is always made.
std::uint64_t batch_count(std::uint64_t records, std::uint64_t batch_records) {
    if (records == 0 || batch_records == 0) return 1;
    return (records + batch_records - 1) / batch_records;
}

// The last batch may be short, and one past the end is empty: with 10 records in batches of 4, k =
// 2 gives first 8 and count 2, and k = 3 gives first 12 and count 0.
BatchSpan batch_span(std::uint64_t k, std::uint64_t records, std::uint64_t batch_records) {
    const std::uint64_t first = k * batch_records;
    return {first, first < records ? std::min(batch_records, records - first) : 0};
}

BatchBindings batch_bindings(const DescriptorTargets& t, std::uint64_t k) {
    // BufferRange values go straight into VkDescriptorBufferInfo, so the whole-buffer marker must
    // be Vulkan's own.
    static_assert(kWholeBuffer == VK_WHOLE_SIZE);
    const BatchSpan span = batch_span(k, t.records, t.batch_records);
    auto range = [&](std::uint64_t record_bytes) -> BufferRange {
        // A buffer descriptor may not have a zero range, so an empty batch binds the whole buffer
        // from offset 0.
        if (span.count == 0) return {0, kWholeBuffer};
        return {span.first * record_bytes, span.count * record_bytes};
    };
    return {range(sizeof(physics::Particle)), range(sizeof(physics::ParticleCompensation))};
}

Result<void> ComputePipeline::update_descriptors(VkDevice device, const DescriptorTargets& t) {
    descriptor_sets.clear();
    descriptor_pool.reset();
    const std::uint64_t batches = batch_count(t.records, t.batch_records);
    // The storage buffer pool size is 5 × sets in 32 bits; more batches than this would overflow
    // it.
    if (batches > std::numeric_limits<std::uint32_t>::max() / 5) {
        return fail(fmt::format("{} batches of protons are more than one descriptor pool holds", batches));
    }
    const auto sets = static_cast<std::uint32_t>(batches);
    VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 5 * sets},
                                     {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2 * sets},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, sets}};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // No free flag: sets are never freed one by one, only together when the pool is reset.
    pool_info.flags = 0;
    pool_info.maxSets = sets;
    pool_info.poolSizeCount = 3;
    pool_info.pPoolSizes = sizes;
    if (VkResult r = vkCreateDescriptorPool(device, &pool_info, nullptr, descriptor_pool.put(device));
        r != VK_SUCCESS) {
        (void)descriptor_pool.release();
        return fail(
            gpu::vk_error(r).context(fmt::format("Failed to create descriptor pool ({} sets)", sets)));
    }
    descriptor_pool.name("particle_push");
    // Every set uses the same layout, repeated once per set.
    const std::vector<VkDescriptorSetLayout> layouts(sets, descriptor_set_layout);
    std::vector<VkDescriptorSet> allocated(sets, VK_NULL_HANDLE);
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = descriptor_pool;
    alloc.descriptorSetCount = sets;
    alloc.pSetLayouts = layouts.data();
    if (VkResult r = vkAllocateDescriptorSets(device, &alloc, allocated.data()); r != VK_SUCCESS) {
        // descriptor_sets was already cleared above, so after this failure no set or pool is kept.
        descriptor_pool.reset();
        return fail(gpu::vk_error(r).context(fmt::format("Failed to allocate {} descriptor sets", sets)));
    }

    // The sampled field textures must be in shader-read-only layout when dispatched, and the count
    // image in general layout, since the shader writes it as a storage image without a sampler.
    VkDescriptorImageInfo b_field{t.b_sampler, t.b_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorBufferInfo hits{t.hit_buffer, 0, t.hit_size};
    VkDescriptorImageInfo image{VK_NULL_HANDLE, t.detector_storage_view, VK_IMAGE_LAYOUT_GENERAL};
    VkDescriptorImageInfo e_field{t.e_sampler, t.e_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorBufferInfo stack{t.stack_buffer, 0, t.stack_size};
    VkDescriptorBufferInfo stack_images{t.stack_image_buffer, 0, t.stack_image_size};
    // Set k gets batch k's particle and compensation ranges; the other six descriptors are
    // identical across sets.
    for (std::uint32_t k = 0; k < sets; ++k) {
        const BatchBindings ranges = batch_bindings(t, k);
        VkDescriptorBufferInfo particles{t.particle_buffer, ranges.particles.offset, ranges.particles.range};
        VkDescriptorBufferInfo compensation{t.compensation_buffer, ranges.compensation.offset,
                                            ranges.compensation.range};
        VkWriteDescriptorSet writes[kBindings]{};
        for (std::uint32_t i = 0; i < kBindings; ++i) {
            writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[i].dstSet = allocated[k];
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = kTypes[i];
        }
        // The info pointers follow kTypes' order, and the local structs they point at outlive the
        // update call.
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
    // Sets are kept only once all have been written, so descriptor_sets[k] is always batch k's
    // set.
    descriptor_sets = std::move(allocated);
    return {};
}

// Also used by create after a failed build, when only some handles exist; sets are dropped before
// the pool they came from.
void ComputePipeline::cleanup() {
    pipeline.reset();
    pipeline_layout.reset();
    descriptor_sets.clear();
    descriptor_pool.reset();
    descriptor_set_layout.reset();
}

}  // namespace tarvosk::engine::vulkan
