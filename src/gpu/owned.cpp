/*
 * Defines the per-type destroy and debug-name calls that Owned<T> picks by overload. Each destroy
 * skips a null handle and calls the matching vkDestroy* with no allocator callbacks. Each
 * set_debug_name forwards to one shared template with the matching VkObjectType. A process-wide
 * flag, set through enable_debug_names, gates all naming, so no object gets a name until the flag
 * is turned on.
 */
#include "gpu/owned.hpp"

#include <atomic>
#include <string>

#include "gpu/vk.hpp"

namespace tarvosk::gpu {

namespace {

// Relaxed ordering is enough: the flag guards no other data, only whether the naming call is made.
std::atomic<bool> g_debug_names{false};

// Returns quietly when naming is off, when the extension's entry point was not loaded (null
// function pointer), or when the device or object handle is null, so callers never need to check
// first.
template <typename T>
void name_object(VkDevice device, VkObjectType type, T object, std::string_view name) {
    if (!g_debug_names.load(std::memory_order_relaxed) || !vkSetDebugUtilsObjectNameEXT || !device ||
        !object) {
        return;
    }
    // A string_view need not be NUL-terminated, so it is copied into a string to get a c_str for
    // pObjectName; the copy lives until the call returns.
    const std::string text(name);
    VkDebugUtilsObjectNameInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
    info.objectType = type;
    // The handle goes in as its 64-bit value, the form VkDebugUtilsObjectNameInfoEXT takes for
    // every object type.
    info.objectHandle = reinterpret_cast<std::uint64_t>(object);
    info.pObjectName = text.c_str();
    (void)vkSetDebugUtilsObjectNameEXT(device, &info);  // a name is an aid: its failure changes nothing
}

}  // namespace

// Until this stores true, every name call returns at once; storing false stops naming for later
// calls.
void enable_debug_names(bool enabled) { g_debug_names.store(enabled, std::memory_order_relaxed); }

// Every overload below follows the same pattern: a null handle is a no-op, so Owned::reset and
// error paths can call destroy without checking first.
void destroy(VkDevice device, VkBuffer object) {
    if (object) vkDestroyBuffer(device, object, nullptr);
}
void set_debug_name(VkDevice device, VkBuffer object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_BUFFER, object, name);
}

void destroy(VkDevice device, VkImage object) {
    if (object) vkDestroyImage(device, object, nullptr);
}
void set_debug_name(VkDevice device, VkImage object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_IMAGE, object, name);
}

void destroy(VkDevice device, VkImageView object) {
    if (object) vkDestroyImageView(device, object, nullptr);
}
void set_debug_name(VkDevice device, VkImageView object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_IMAGE_VIEW, object, name);
}

void destroy(VkDevice device, VkSampler object) {
    if (object) vkDestroySampler(device, object, nullptr);
}
void set_debug_name(VkDevice device, VkSampler object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_SAMPLER, object, name);
}

void destroy(VkDevice device, VkFence object) {
    if (object) vkDestroyFence(device, object, nullptr);
}
void set_debug_name(VkDevice device, VkFence object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_FENCE, object, name);
}

void destroy(VkDevice device, VkSemaphore object) {
    if (object) vkDestroySemaphore(device, object, nullptr);
}
void set_debug_name(VkDevice device, VkSemaphore object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_SEMAPHORE, object, name);
}

void destroy(VkDevice device, VkPipeline object) {
    if (object) vkDestroyPipeline(device, object, nullptr);
}
void set_debug_name(VkDevice device, VkPipeline object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_PIPELINE, object, name);
}

void destroy(VkDevice device, VkPipelineLayout object) {
    if (object) vkDestroyPipelineLayout(device, object, nullptr);
}
void set_debug_name(VkDevice device, VkPipelineLayout object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_PIPELINE_LAYOUT, object, name);
}

void destroy(VkDevice device, VkDescriptorSetLayout object) {
    if (object) vkDestroyDescriptorSetLayout(device, object, nullptr);
}
void set_debug_name(VkDevice device, VkDescriptorSetLayout object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, object, name);
}

void destroy(VkDevice device, VkDescriptorPool object) {
    if (object) vkDestroyDescriptorPool(device, object, nullptr);
}
void set_debug_name(VkDevice device, VkDescriptorPool object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_DESCRIPTOR_POOL, object, name);
}

void destroy(VkDevice device, VkRenderPass object) {
    if (object) vkDestroyRenderPass(device, object, nullptr);
}
void set_debug_name(VkDevice device, VkRenderPass object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_RENDER_PASS, object, name);
}

void destroy(VkDevice device, VkFramebuffer object) {
    if (object) vkDestroyFramebuffer(device, object, nullptr);
}
void set_debug_name(VkDevice device, VkFramebuffer object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_FRAMEBUFFER, object, name);
}

void destroy(VkDevice device, VkSwapchainKHR object) {
    if (object) vkDestroySwapchainKHR(device, object, nullptr);
}
void set_debug_name(VkDevice device, VkSwapchainKHR object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_SWAPCHAIN_KHR, object, name);
}

void destroy(VkDevice device, VkShaderModule object) {
    if (object) vkDestroyShaderModule(device, object, nullptr);
}
void set_debug_name(VkDevice device, VkShaderModule object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_SHADER_MODULE, object, name);
}

// Command buffers have only a naming overload; with no matching destroy, the reset of an
// Owned<VkCommandBuffer> would not compile.
void set_debug_name(VkDevice device, VkCommandBuffer object, std::string_view name) {
    name_object(device, VK_OBJECT_TYPE_COMMAND_BUFFER, object, name);
}

}  // namespace tarvosk::gpu
