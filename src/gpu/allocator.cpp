/*
 * Sub-allocates Vulkan device memory. allocate_range picks a memory type for the requested
 * location, takes the first fitting range from an existing block of that type and visibility, and
 * otherwise allocates a new block. free returns a range, merges it with adjacent free ranges, and
 * gives the block back to the device once nothing in it is live. Each block keeps a map of free
 * ranges and a map of live ranges by offset, and one mutex guards every block. OwnedAllocation
 * holds a shared pointer to the allocator, so its range is freed on reset or destruction.
 */
#include "gpu/allocator.hpp"

#include <fmt/format.h>

#include "common/format.hpp"
#include "common/log.hpp"
#include "gpu/vk.hpp"

namespace tarvosk::gpu::allocator {

namespace {

constexpr std::string_view kTarget = "tarvosk::gpu::allocator";

// Rounds up to the next multiple; for example, align_up(300, 256) = (300 + 255) / 256 * 256 = 512.
// Every caller passes an alignment of at least 1.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

GpuAllocator::GpuAllocator(context::SharedContext context, AllocatorSettings settings)
    : context_(std::move(context)), settings_(settings) {}

Result<std::shared_ptr<GpuAllocator>> GpuAllocator::create(context::SharedContext context,
                                                           AllocatorSettings settings) {
    if (!context || !context->device) return fail("No Vulkan device");
    // Built with new because the constructor is private; it is owned by a shared_ptr from the
    // start so that allocate can call shared_from_this.
    std::shared_ptr<GpuAllocator> a(new GpuAllocator(std::move(context), settings));
    VkPhysicalDeviceMemoryProperties mem;
    vkGetPhysicalDeviceMemoryProperties(a->context_->physical_device, &mem);
    // Index i here matches bit i of a resource's memory type bits, which is how choose_memory_type
    // tests them.
    for (std::uint32_t i = 0; i < mem.memoryTypeCount; ++i)
        a->memory_types_.push_back({mem.memoryTypes[i].propertyFlags});
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(a->context_->physical_device, &props);
    // Buffers and optimally tiled images may share a block: keeping every range on
    // the buffer-image granularity keeps them from sharing a page.
    a->granularity_ = std::max<std::uint64_t>(props.limits.bufferImageGranularity, 1);
    return a;
}

// Every block is freed here, including blocks that still hold live ranges; those ranges are only
// logged when the setting asks for it.
GpuAllocator::~GpuAllocator() {
    std::lock_guard lock(mutex_);
    for (auto& [id, block] : blocks_) {
        if (settings_.log_leaks_on_shutdown) {
            for (const auto& [offset, live] : block.live) {
                log::warn(kTarget, "Leaked GPU allocation {} ({} bytes)", debug(live.second), live.first);
            }
        }
        if (block.mapped) vkUnmapMemory(context_->device, block.memory);
        vkFreeMemory(context_->device, block.memory, nullptr);
    }
}

Result<std::uint32_t> GpuAllocator::choose_memory_type(std::uint32_t type_bits,
                                                       MemoryLocation location) const {
    VkFlags required = 0;
    VkFlags preferred = 0;
    switch (location) {
        case MemoryLocation::GpuOnly:
            preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            break;
        case MemoryLocation::CpuToGpu:
            required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            break;
        case MemoryLocation::GpuToCpu:
            required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
            break;
    }
    // There are two passes: first a type with both the required and the preferred flags, then any
    // type with the required flags alone. For example, GpuToCpu prefers host-cached memory but
    // falls back to plain host-visible coherent memory. For GpuOnly nothing is required, so the
    // second pass takes the first type the resource allows.
    for (VkFlags want : {required | preferred, required}) {
        for (std::uint32_t i = 0; i < memory_types_.size(); ++i) {
            if ((type_bits & (1u << i)) && (memory_types_[i].flags & want) == want) return i;
        }
    }
    return fail("No compatible memory type available");
}

OwnedAllocation::OwnedAllocation(OwnedAllocation&& other) noexcept
    : allocator_(std::move(other.allocator_)), allocation_(std::exchange(other.allocation_, std::nullopt)) {}

OwnedAllocation& OwnedAllocation::operator=(OwnedAllocation&& other) noexcept {
    if (this != &other) {
        reset();
        allocator_ = std::move(other.allocator_);
        allocation_ = std::exchange(other.allocation_, std::nullopt);
    }
    return *this;
}

void OwnedAllocation::reset() {
    if (allocation_ && allocator_)
        (void)allocator_->free(*allocation_);  // a failed free leaves nothing to undo
    allocation_.reset();
    allocator_.reset();
}

Allocation OwnedAllocation::release() {
    Allocation a = std::move(*allocation_);
    allocation_.reset();
    allocator_.reset();
    return a;
}

Result<OwnedAllocation> GpuAllocator::allocate(const AllocationDesc& desc) {
    auto range = allocate_range(desc);
    if (!range) return fail(std::move(range.error()));
    // The returned handle holds a shared_ptr to this allocator, which keeps the allocator alive
    // while the range exists.
    return OwnedAllocation(shared_from_this(), std::move(*range));
}

Result<Allocation> GpuAllocator::allocate_range(const AllocationDesc& desc) {
    std::lock_guard lock(mutex_);
    auto type = choose_memory_type(desc.requirements.memory_type_bits, desc.location);
    if (!type) return fail(type.error());
    // Blocks are kept apart by visibility because host-visible blocks carry a persistent mapping.
    const bool host_visible = desc.location != MemoryLocation::GpuOnly;
    const std::uint64_t alignment = std::max(desc.requirements.alignment, granularity_);
    // Sizes are rounded up to the granularity, and a zero size counts as one byte, so every range
    // ends on a granularity boundary; with a granularity of 1024, a 100-byte request takes 1024
    // bytes.
    const std::uint64_t size = align_up(std::max<std::uint64_t>(desc.requirements.size, 1), granularity_);

    // First fit in offset order, starting from the aligned start of each free range. For example,
    // a free range at 512 of 4096 bytes, with alignment 1024 and size 2048, gives start 1024,
    // leaves 512 bytes free at 512 and leaves 1536 bytes free at 3072.
    auto take = [&](std::uint64_t id, Block& block) -> std::optional<Allocation> {
        for (auto it = block.free_ranges.begin(); it != block.free_ranges.end(); ++it) {
            std::uint64_t start = align_up(it->first, alignment);
            std::uint64_t end = it->first + it->second;
            if (start + size > end) continue;
            std::uint64_t range_start = it->first;
            // The iterator is erased before the split pieces are written, and the lambda returns
            // right after, so the invalidated iterator is never touched again.
            block.free_ranges.erase(it);
            if (start > range_start) block.free_ranges[range_start] = start - range_start;
            if (end > start + size) block.free_ranges[start + size] = end - (start + size);
            // Keyed by the aligned start, which is the offset that free later looks up.
            block.live[start] = {size, std::string(desc.name)};
            // Points into the block's persistent mapping; this is null for device-local blocks.
            void* mapped = block.mapped ? static_cast<char*>(block.mapped) + start : nullptr;
            return Allocation{block.memory, start, size, mapped, id, std::string(desc.name)};
        }
        return std::nullopt;
    };

    for (auto& [id, block] : blocks_) {
        if (block.memory_type != *type || block.host_visible != host_visible) continue;
        if (auto a = take(id, block)) return *a;
    }

    // A new block: the default size, or larger for a resource that needs it.
    Block block;
    block.memory_type = *type;
    block.host_visible = host_visible;
    // The block takes the default size, or the request's own size when that is larger, so an
    // oversized resource gets a block of exactly its size.
    block.size = std::max(host_visible ? settings_.host_block_size : settings_.device_block_size, size);
    VkMemoryAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.allocationSize = block.size;
    info.memoryTypeIndex = *type;
    if (VkResult r = vkAllocateMemory(context_->device, &info, nullptr, &block.memory); r != VK_SUCCESS) {
        return fail(vk_error(r));
    }
    if (host_visible) {
        // A host-visible block is mapped once in full and stays mapped until it is freed; if the
        // map fails, the memory is released before the error is returned.
        if (VkResult r = vkMapMemory(context_->device, block.memory, 0, VK_WHOLE_SIZE, 0, &block.mapped);
            r != VK_SUCCESS) {
            vkFreeMemory(context_->device, block.memory, nullptr);
            return fail(vk_error(r));
        }
    }
    block.free_ranges[0] = block.size;
    std::uint64_t id = next_block_id_++;
    auto [it, inserted] = blocks_.emplace(id, std::move(block));
    // Offset 0 meets any alignment and the block is at least size bytes, so take always succeeds
    // on this fresh block.
    return *take(id, it->second);
}

Result<void> GpuAllocator::free(const Allocation& allocation) {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(allocation.block_id);
    if (it == blocks_.end()) return fail("Allocation does not belong to this allocator");
    Block& block = it->second;
    auto live = block.live.find(allocation.offset);
    // Looking up the live range by offset makes a second free of the same range fail instead of
    // corrupting the free map.
    if (live == block.live.end()) return fail("Allocation was already freed");
    std::uint64_t start = allocation.offset;
    std::uint64_t size = live->second.first;
    block.live.erase(live);
    // Merge with the free neighbours on either side.
    auto next = block.free_ranges.lower_bound(start);
    if (next != block.free_ranges.end() && next->first == start + size) {
        size += next->second;
        next = block.free_ranges.erase(next);
    }
    if (next != block.free_ranges.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            start = prev->first;
            size += prev->second;
            block.free_ranges.erase(prev);
        }
    }
    block.free_ranges[start] = size;
    // An empty block goes back to the device right away, so the next allocation of that type
    // allocates and maps a new block.
    if (block.live.empty()) {
        if (block.mapped) vkUnmapMemory(context_->device, block.memory);
        vkFreeMemory(context_->device, block.memory, nullptr);
        blocks_.erase(it);
    }
    return {};
}

std::size_t GpuAllocator::block_count() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

}  // namespace tarvosk::gpu::allocator
