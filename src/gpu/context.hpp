// The Vulkan context: loader, instance, the chosen device, its queues and the
// command pool, shared read-only by every part of the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "gpu/vk_fwd.hpp"

namespace tarvosk::gpu::context {

class VulkanContext;
using SharedContext = std::shared_ptr<const VulkanContext>;

class VulkanContext {
public:
    // The full set-up without a window: loader, instance, device, queues, pool.
    static Result<SharedContext> new_headless();
    // Makes the presentation surface of a window on a new instance (the window
    // system's call, kept out of the engine).
    using SurfaceFactory = std::function<Result<VkSurfaceKHR>(VkInstance)>;
    // The windowed variant: the instance with the window system's extensions, the
    // window's surface, a device with VK_KHR_swapchain and one queue family that
    // does graphics, compute and presentation to that surface (so the count image
    // never changes queue family ownership).
    static Result<SharedContext> create(std::span<const char* const> instance_extensions,
                                        const SurfaceFactory& make_surface);

    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;
    // Waits for the device, then destroys the pool, the device, the surface, the
    // instance, and releases the loader library.
    ~VulkanContext();

    // apiVersion of the device as "major.minor.patch".
    std::string vulkan_api_version() const;
    // Whether the compute queue family writes timestamps (timestampValidBits ≠ 0).
    bool timestamps_supported() const;
    // timestampPeriod of the device, nanoseconds per tick.
    float timestamp_period() const;
    // The device limits the push has to respect.
    struct Limits {
        std::uint32_t max_image_dimension_3d = 0;
        std::uint32_t max_storage_buffer_range = 0;  // bytes one storage-buffer binding may span
        std::uint32_t max_work_group_count_x = 0;
        std::uint64_t min_storage_buffer_offset_alignment = 1;
        std::uint32_t max_image_dimension_2d = 0;
        // Bytes one buffer may hold (VkPhysicalDeviceMaintenance4Properties::maxBufferSize);
        // 0 on a device older than Vulkan 1.3, which does not say.
        std::uint64_t max_buffer_size = 0;
    };
    Limits limits() const;

    void* entry = nullptr;  // the loader library, opened at run time
    VkInstance instance = nullptr;
    void* surface_loader = nullptr;  // vkDestroySurfaceKHR of the instance
    VkSurfaceKHR surface = nullptr;
    VkPhysicalDevice physical_device = nullptr;
    std::string device_name;
    VkDevice device = nullptr;
    std::uint32_t compute_queue_family = 0;
    std::uint32_t graphics_queue_family = 0;
    VkQueueFlags compute_queue_flags = 0;  // capabilities of compute_queue_family
    VkQueue compute_queue = nullptr;
    VkQueue graphics_queue = nullptr;
    VkCommandPool command_pool = nullptr;  // on compute_queue_family, resettable buffers

private:
    VulkanContext() = default;
};

// The device new_headless would choose, looked at without creating it (no
// output): its name and VkPhysicalDeviceType.
struct DeviceProbe {
    std::string name;
    std::int32_t type = 0;
    // A discrete, integrated or virtual GPU; false for a CPU driver (llvmpipe) or "other".
    bool is_gpu() const;
};
// Fails like new_headless when there is no loader, no instance or no device.
Result<DeviceProbe> probe_device();

// Device choice: the first discrete GPU in enumeration order, else the first device
// (VkPhysicalDeviceType values); none for an empty list.
std::optional<std::size_t> choose_physical_device(std::span<const std::int32_t> device_types);

struct QueueFamilies {
    std::uint32_t compute = 0;
    std::uint32_t graphics = 0;
};
// Queue families from each family's VkQueueFlags: the highest-index family with
// compute, the highest-index family with graphics (the compute family when there
// is none). Error "No compute queue family found" without any compute family.
Result<QueueFamilies> choose_queue_families(std::span<const VkQueueFlags> family_flags);

// The one queue family of a windowed context: the lowest-index family with
// graphics and compute that can present to the surface; none when there is none.
std::optional<std::uint32_t> choose_windowed_queue_family(std::span<const VkQueueFlags> family_flags,
                                                          std::span<const bool> can_present);

// "major.minor.patch" of a packed Vulkan version number.
std::string format_api_version(std::uint32_t version);

// Whether a device name is one of Mesa's software renderers (llvmpipe, softpipe).
bool is_software_renderer(std::string_view device_name);

// Text of a fixed-size, NUL-terminated name field: UTF-8 with each invalid byte
// replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace tarvosk::gpu::context
