// The GPU memory allocator: sub-allocates buffers and images from large device
// memory blocks (256 MiB device-local, 64 MiB host-visible by default), one
// allocator per renderer, shared by every buffer and texture, mutex-guarded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "gpu/context.hpp"
#include "gpu/vk_fwd.hpp"

namespace tarvosk::gpu::allocator {

enum class MemoryLocation {
    GpuOnly,   // device-local
    CpuToGpu,  // host-visible upload: the CPU writes, the GPU reads
    GpuToCpu,  // host-visible readback: the GPU writes, the CPU reads
};

struct MemoryRequirements {
    std::uint64_t size = 0;
    std::uint64_t alignment = 1;
    std::uint32_t memory_type_bits = 0;
};

struct AllocationDesc {
    std::string_view name;
    MemoryRequirements requirements;
    MemoryLocation location = MemoryLocation::GpuOnly;
    bool linear = true;  // buffers are linear, optimally tiled images are not
};

// A range of a memory block; host-visible allocations carry a persistent mapping.
struct Allocation {
    VkDeviceMemory memory = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    void* mapped = nullptr;
    std::uint64_t block_id = 0;
    std::string name;
};

struct AllocatorSettings {
    std::uint64_t device_block_size = 256ull << 20;
    std::uint64_t host_block_size = 64ull << 20;
    bool log_leaks_on_shutdown = true;
};

class GpuAllocator;

// One allocation together with the allocator that frees it (kept alive as long
// as the allocation is). Move-only; reset() returns the range to its block, and
// the destructor resets.
class OwnedAllocation {
public:
    OwnedAllocation() = default;
    OwnedAllocation(std::shared_ptr<GpuAllocator> allocator, Allocation allocation)
        : allocator_(std::move(allocator)), allocation_(std::move(allocation)) {}
    OwnedAllocation(const OwnedAllocation&) = delete;
    OwnedAllocation& operator=(const OwnedAllocation&) = delete;
    OwnedAllocation(OwnedAllocation&& other) noexcept;
    OwnedAllocation& operator=(OwnedAllocation&& other) noexcept;
    ~OwnedAllocation() { reset(); }

    void reset();
    // Hands the range over without freeing it (it stays live in its block).
    Allocation release();
    explicit operator bool() const { return allocation_.has_value(); }
    const Allocation* operator->() const { return &*allocation_; }
    const Allocation& operator*() const { return *allocation_; }

private:
    std::shared_ptr<GpuAllocator> allocator_;
    std::optional<Allocation> allocation_;
};

class GpuAllocator : public std::enable_shared_from_this<GpuAllocator> {
public:
    static Result<std::shared_ptr<GpuAllocator>> create(context::SharedContext context,
                                                        AllocatorSettings settings = {});
    GpuAllocator(const GpuAllocator&) = delete;
    GpuAllocator& operator=(const GpuAllocator&) = delete;
    // Reports allocations still live (when enabled) and frees every block.
    ~GpuAllocator();

    Result<OwnedAllocation> allocate(const AllocationDesc& desc);
    // Returns the range to its block; a block left empty goes back to the device.
    Result<void> free(const Allocation& allocation);

    // Blocks currently held from the device (for tests and diagnostics).
    std::size_t block_count() const;

private:
    struct MemoryType {
        VkFlags flags = 0;
    };
    struct Block {
        VkDeviceMemory memory = nullptr;
        std::uint64_t size = 0;
        void* mapped = nullptr;
        std::uint32_t memory_type = 0;
        bool host_visible = false;
        std::map<std::uint64_t, std::uint64_t> free_ranges;                   // offset -> size
        std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> live;  // offset -> size, name
    };

    GpuAllocator(context::SharedContext context, AllocatorSettings settings);
    Result<Allocation> allocate_range(const AllocationDesc& desc);
    Result<std::uint32_t> choose_memory_type(std::uint32_t type_bits, MemoryLocation location) const;

    context::SharedContext context_;
    AllocatorSettings settings_;
    std::vector<MemoryType> memory_types_;
    std::uint64_t granularity_ = 1;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Block> blocks_;
    std::uint64_t next_block_id_ = 1;
};

using SharedAllocator = std::shared_ptr<GpuAllocator>;

}  // namespace tarvosk::gpu::allocator
