// GPU memory objects: plain buffers, upload buffers, the 3-D field textures and
// the 2-D detector count image. Each is move-only and holds its objects and its
// memory with what releases them: cleanup() releases everything (in order, and
// safe to call twice), as does the destructor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "gpu/allocator.hpp"
#include "gpu/context.hpp"
#include "gpu/owned.hpp"
#include "gpu/vk_fwd.hpp"

namespace tarvosk::gpu::buffers {

using allocator::Allocation;
using allocator::GpuAllocator;
using allocator::MemoryLocation;
using allocator::OwnedAllocation;

struct GpuBuffer {
    Owned<VkBuffer> buffer;
    std::uint64_t size = 0;  // bytes, as requested
    OwnedAllocation allocation;

    static Result<GpuBuffer> create(VkDevice device, GpuAllocator& allocator, std::uint64_t size,
                                    VkBufferUsageFlags usage, MemoryLocation location, std::string_view name);

    // The persistent mapping, or null for device-local memory or after cleanup.
    void* mapped() const { return allocation ? allocation->mapped : nullptr; }
    // Whether it holds a buffer (false once cleaned up).
    explicit operator bool() const { return static_cast<bool>(buffer); }

    // Copies bytes to / from the start of a host-visible buffer.
    Result<void> write_bytes(const void* data, std::uint64_t byte_count);
    Result<void> read_bytes(void* data, std::uint64_t byte_count) const;

    template <typename T>
    Result<void> write(std::span<const T> elements) {
        return write_bytes(elements.data(), elements.size_bytes());
    }
    template <typename T>
    Result<void> read(std::span<T> elements) const {
        return read_bytes(elements.data(), elements.size_bytes());
    }

    // Destroys the buffer and frees its memory; a second call does nothing.
    void cleanup();
};

// A host-visible upload buffer (transfer source and destination), named "staging".
struct StagingBuffer {
    GpuBuffer buffer;

    static Result<StagingBuffer> create(VkDevice device, GpuAllocator& allocator, std::uint64_t size);
    Result<void> write(std::span<const float> values) { return buffer.write(values); }
    void cleanup() { buffer.cleanup(); }
};

// A 3-D RGBA32F texture holding a vector field (xyz in RGB), with a trilinear,
// clamp-to-edge sampler.
struct FieldTexture {
    Owned<VkImage> image;
    Owned<VkImageView> view;
    Owned<VkSampler> sampler;
    OwnedAllocation allocation;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t depth = 0;

    static Result<FieldTexture> create(VkDevice device, GpuAllocator& allocator, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t depth);
    void cleanup();
};

// The 2-D R32_UINT count image: one counter per detector pixel, with a sampled
// and a storage view.
struct DetectorTexture {
    Owned<VkImage> image;
    Owned<VkImageView> view;
    Owned<VkImageView> storage_view;
    OwnedAllocation allocation;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    static Result<DetectorTexture> create(VkDevice device, GpuAllocator& allocator, std::uint32_t width,
                                          std::uint32_t height);
    void cleanup();
};

// A 2-D RGBA8 image sampled by a fragment shader and written by transfers (the
// UI's font atlas), with its view.
struct ColorTexture {
    Owned<VkImage> image;
    Owned<VkImageView> view;
    OwnedAllocation allocation;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    static Result<ColorTexture> create(VkDevice device, GpuAllocator& allocator, std::uint32_t width,
                                       std::uint32_t height, std::string_view name);
    void cleanup();
};

// A sampler with linear filtering and clamp-to-edge addressing on every axis, one
// mip level: the field textures' and the UI's.
Result<void> create_linear_clamp_sampler(VkDevice device, Owned<VkSampler>& out, std::string_view name);

// Uploads a field grid (3 floats per sample, x fastest; nx·ny·nz samples) into a
// new field texture left in shader-read-only layout.
Result<FieldTexture> upload_field_texture(const context::VulkanContext& context, GpuAllocator& allocator,
                                          std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
                                          std::span<const float> vectors);

// Clears the count image to zero and leaves it in shader-read-only layout.
Result<void> clear_detector_texture(const context::VulkanContext& context, const DetectorTexture& texture);

// The pipeline stage that reads the count image for display: the fragment shader
// when the compute queue family also does graphics, else the compute shader.
std::uint32_t display_read_stage(const context::VulkanContext& context);

}  // namespace tarvosk::gpu::buffers
