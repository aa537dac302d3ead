// The scene shaders' declarations, generated from the C++ (scene.glsl): a compute
// probe reads the parameter blocks uploaded from the C++ records, member by
// member, and samples the generated colormaps, on the machine's Vulkan driver.
#include <gtest/gtest.h>
#include <volk.h>

#include <cstring>
#include <vector>

#include "gpu/allocator.hpp"
#include "gpu/buffers.hpp"
#include "gpu/context.hpp"
#include "gpu/one_time.hpp"
#include "gpu/vk.hpp"
#include "imaging/colormap.hpp"
#include "scene/settings.hpp"

using namespace tarvosk;
using gpu::Owned;

namespace {

// The probe's SPIR-V words, included at build time; `codeSize` at 112 is `sizeof` this array, so
// the size is in bytes and always a multiple of 4.
const std::uint32_t kProbeWords[] = {
#include "scene_probe.comp.spv.inc"
};

// The 97 samples run from t = -0.25 (i = 0) to 1.25 (i = 96) in steps of 1/64. i = 16 and i = 80
// land exactly on 0 and 1, and the 16 samples on each side fall outside and test clamping.
constexpr std::uint32_t kSamples = 97;  // t = i/64 - 0.25, i = 0 … 96
// This is the probe's output layout. It holds 33 words for the detector block, 50 for the volume
// block and 24 for the marker block, then two colormaps × 97 samples × 3 channels (582 words), 689
// words in all.
constexpr std::uint32_t kOutputWords = 33 + 50 + 24 + 2 * kSamples * 3;

// Each 4-byte word of the record's first `bytes` set to a distinct float, then
// the uint members to distinct integers: no two members hold the same bits.
template <typename T>
T distinct(std::uint32_t bytes, std::uint32_t first) {
    // Value-initialised, so anything past the first `bytes` stays zero.
    T record{};
    for (std::uint32_t w = 0; w < bytes / 4; ++w) {
        // For example, first = 1000 gives 1000.25, 1001.25, …. Values like these are exact in
        // float, so each word's bits are distinct.
        const float v = static_cast<float>(first + w) + 0.25f;
        // The bytes are copied whatever each member's type is. The uint members get float bit
        // patterns here, which the callers overwrite at 183–186.
        std::memcpy(reinterpret_cast<char*>(&record) + 4 * w, &v, 4);
    }
    return record;
}

// Collects the expected words in the order the probe writes them. Floats go in by bit pattern, so
// the comparison at 214 is bit-exact.
struct Words {
    std::vector<std::uint32_t> words;
    void put(float v) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        words.push_back(u);
    }
    void put(std::uint32_t v) { words.push_back(v); }
    // A Vec4 is four words in x, y, z, w order.
    void put(const physics::Vec4& v) {
        for (float c : {v.x, v.y, v.z, v.w}) put(c);
    }
    // A Mat4 is sixteen words, taken in its own iteration order.
    void put(const camera::Mat4& m) {
        for (float c : m) put(c);
    }
};

// Runs the probe once with the three blocks; the probe buffer's words.
std::vector<std::uint32_t> run_probe(const scene::DetectorParams& detector, const scene::VolumeParams& volume,
                                     const scene::MarkerParams& marker) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Whatever is printed while the headless context is created is captured and then discarded.
    auto ctx = gpu::context::VulkanContext::new_headless();
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    // A failure is recorded and an empty vector returned; the callers' size ASSERT then stops the
    // test.
    EXPECT_TRUE(ctx) << ctx.error().report();
    if (!ctx) return {};
    const VkDevice device = (*ctx)->device;
    auto alloc = gpu::allocator::GpuAllocator::create(*ctx);
    EXPECT_TRUE(alloc) << alloc.error().report();
    if (!alloc) return {};

    using gpu::allocator::MemoryLocation;
    using gpu::buffers::GpuBuffer;
    // Index i is bound at binding i. The three blocks therefore take bindings 0–2, and the output
    // buffer takes binding 3, which is read back at 172.
    std::vector<GpuBuffer> buffers;
    // Each block is uploaded with the byte count from the scene constants, the same count
    // `distinct` filled.
    const std::pair<const void*, std::uint32_t> blocks[] = {{&detector, scene::kDetectorParamsBytes},
                                                            {&volume, scene::kVolumeParamsBytes},
                                                            {&marker, scene::kMarkerParamsBytes}};
    for (const auto& [data, bytes] : blocks) {
        // CpuToGpu memory lets `write_bytes` fill the block from the host.
        auto b = GpuBuffer::create(device, **alloc, bytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                   MemoryLocation::CpuToGpu, "scene block");
        // A failed write is recorded here, but only a failed create returns early.
        EXPECT_TRUE(b && b->write_bytes(data, bytes));
        if (!b) return {};
        buffers.push_back(std::move(*b));
    }
    // The output is kOutputWords × 4 bytes in GpuToCpu memory, so the host can read it after the
    // barrier.
    auto out = GpuBuffer::create(device, **alloc, kOutputWords * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                 MemoryLocation::GpuToCpu, "probe");
    EXPECT_TRUE(out);
    if (!out) return {};
    buffers.push_back(std::move(*out));

    // Bindings 0–2 are uniform buffers and binding 3 is a storage buffer. Each holds one
    // descriptor for the compute stage.
    VkDescriptorSetLayoutBinding bindings[4]{};
    for (std::uint32_t i = 0; i < 4; ++i) {
        bindings[i] = {i, i < 3 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                       VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = 4;
    set_info.pBindings = bindings;
    Owned<VkDescriptorSetLayout> set_layout;
    // The create calls only record failures. Only the pipeline and the set are checked before use,
    // at 147.
    EXPECT_EQ(vkCreateDescriptorSetLayout(device, &set_info, nullptr, set_layout.put(device)), VK_SUCCESS);
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = set_layout.ptr();
    Owned<VkPipelineLayout> layout;
    EXPECT_EQ(vkCreatePipelineLayout(device, &layout_info, nullptr, layout.put(device)), VK_SUCCESS);
    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    module_info.codeSize = sizeof kProbeWords;
    module_info.pCode = kProbeWords;
    Owned<VkShaderModule> module;
    EXPECT_EQ(vkCreateShaderModule(device, &module_info, nullptr, module.put(device)), VK_SUCCESS);
    VkComputePipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    // The compute stage enters at "main" with no specialization constants.
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                           nullptr,
                           0,
                           VK_SHADER_STAGE_COMPUTE_BIT,
                           module,
                           "main",
                           nullptr};
    pipeline_info.layout = layout;
    Owned<VkPipeline> pipeline;
    EXPECT_EQ(
        vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, pipeline.put(device)),
        VK_SUCCESS);

    // The pool holds exactly one set's descriptors: three uniform and one storage.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = sizes;
    Owned<VkDescriptorPool> pool;
    EXPECT_EQ(vkCreateDescriptorPool(device, &pool_info, nullptr, pool.put(device)), VK_SUCCESS);
    VkDescriptorSetAllocateInfo alloc_info{};
    alloc_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc_info.descriptorPool = pool;
    alloc_info.descriptorSetCount = 1;
    alloc_info.pSetLayouts = set_layout.ptr();
    VkDescriptorSet set = nullptr;
    EXPECT_EQ(vkAllocateDescriptorSets(device, &alloc_info, &set), VK_SUCCESS);
    if (!pipeline || !set) return {};
    VkDescriptorBufferInfo infos[4];
    VkWriteDescriptorSet writes[4]{};
    for (std::uint32_t i = 0; i < 4; ++i) {
        // Each descriptor covers its whole buffer, from offset 0 for `size` bytes.
        infos[i] = {buffers[i].buffer, 0, buffers[i].size};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        // The binding's own type is reused, so each write agrees with the layout.
        writes[i].descriptorType = bindings[i].descriptorType;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, 4, writes, 0, nullptr);

    // A single workgroup runs. The barrier makes the shader's writes visible to host reads before
    // `read` at 172.
    auto ran = gpu::run_one_time_commands(**ctx, [&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
        vkCmdDispatch(cmd, 1, 1, 1);
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT,
                                VK_ACCESS_HOST_READ_BIT};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                             &barrier, 0, nullptr, 0, nullptr);
    });
    // `error()` is touched only when the run failed.
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().report());
    std::vector<std::uint32_t> words(kOutputWords);
    EXPECT_TRUE(buffers[3].read(std::span(words)));
    return words;
}

}  // namespace

// Every member of the three blocks, written by name on the C++ side and read by
// name in GLSL, arrives with its bits: the generated std140 declarations place
// each where the C++ record has it.
TEST(SceneShaders, BlocksReadEveryMemberWhereTheCppRecordPutsIt) {
    // The bases 1000, 2000 and 3000 keep the blocks disjoint: the detector fills 1000.25–1032.25,
    // the volume 2000.25–2049.25 and the marker 3000.25–3023.25.
    auto detector = distinct<scene::DetectorParams>(scene::kDetectorParamsBytes, 1000);
    // The uint members get small integers (7, 3, 129), unlike every float bit pattern around them.
    detector.use_log_scale = 7;
    detector.colormap_mode = 3;
    auto volume = distinct<scene::VolumeParams>(scene::kVolumeParamsBytes, 2000);
    volume.num_steps = 129;
    const auto marker = distinct<scene::MarkerParams>(scene::kMarkerParamsBytes, 3000);

    // The order must be the probe's write order: the detector's members, then the volume's, then
    // the marker's.
    Words want;
    want.put(detector.view_proj);
    want.put(detector.detector_pos);
    want.put(detector.detector_normal);
    want.put(detector.detector_extent);
    want.put(detector.max_count);
    want.put(detector.gamma);
    want.put(detector.exposure);
    want.put(detector.use_log_scale);
    want.put(detector.colormap_mode);
    want.put(volume.inv_view_proj);
    want.put(volume.view_proj);
    want.put(volume.camera_pos);
    want.put(volume.volume_min);
    want.put(volume.volume_max);
    want.put(volume.step_size);
    want.put(volume.num_steps);
    want.put(volume.transfer);
    want.put(marker.view_proj);
    want.put(marker.position);
    want.put(marker.color);

    const auto got = run_probe(detector, volume, marker);
    ASSERT_EQ(got.size(), kOutputWords);
    // Pins the 107 block words, so that a "word i" message points at a fixed member.
    ASSERT_EQ(want.words.size(), 33u + 50u + 24u);
    for (std::size_t i = 0; i < want.words.size(); ++i) EXPECT_EQ(got[i], want.words[i]) << "word " << i;
}

// The shader's film and scientific maps give the colours of the PNG output: the
// shader's float, as the PNG writer turns it into a byte (× 255, truncated),
// is the C++ byte, across [0, 1], at the control points and clamped outside.
TEST(SceneShaders, GeneratedColormapsMatchThePngColormaps) {
    // Zeroed blocks; only the colormap words after the block words are checked.
    const auto got = run_probe({}, {}, {});
    ASSERT_EQ(got.size(), kOutputWords);
    const imaging::Colormap maps[] = {imaging::Colormap::RcfFilm, imaging::Colormap::Scientific};
    // The colormaps start after the 107 block words. Each map has 97 samples × 3 channels, in
    // sample order.
    std::size_t at = 33 + 50 + 24;
    for (const auto map : maps) {
        for (std::uint32_t i = 0; i < kSamples; ++i) {
            // Uses the same t as kSamples describes, so sample i here matches sample i in the
            // shader.
            const float t = static_cast<float>(i) / 64.0f - 0.25f;
            const imaging::Rgb cpp = imaging::apply_colormap(map, t);
            for (int c = 0; c < 3; ++c, ++at) {
                float v;
                std::memcpy(&v, &got[at], 4);
                // A float within a rounding of a byte boundary may land on either side.
                EXPECT_GE(v * 255.0f, cpp[c] - 1e-3f)
                    << imaging::colormap_name(map) << " t=" << t << " c=" << c;
                EXPECT_LT(v * 255.0f, cpp[c] + 1.0f + 1e-3f)
                    << imaging::colormap_name(map) << " t=" << t << " c=" << c;
            }
        }
    }
}
