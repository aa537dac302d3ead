/*
 * Turns VkResult codes into names and Error values, and fills image barriers. vk_result_name is
 * the base: vk_error makes an Error from its name and falls back to the numeric code for any
 * result the switch does not list. vk_check wraps a non-success result in such an error, with an
 * optional context. image_barrier builds a layout transition for one level and one layer of a
 * colour image.
 */
#include "gpu/vk.hpp"

#include <string>

namespace tarvosk::gpu {

std::string_view vk_result_name(VkResult result) {
    switch (result) {
// The macro pastes VK_ onto the argument for the case label and stringises the bare argument for
// the return value, so TARVOSK_VK_RESULT(TIMEOUT) becomes case VK_TIMEOUT: return "TIMEOUT";.
#define TARVOSK_VK_RESULT(name) \
    case VK_##name:             \
        return #name;
        TARVOSK_VK_RESULT(SUCCESS)
        TARVOSK_VK_RESULT(NOT_READY)
        TARVOSK_VK_RESULT(TIMEOUT)
        TARVOSK_VK_RESULT(EVENT_SET)
        TARVOSK_VK_RESULT(EVENT_RESET)
        TARVOSK_VK_RESULT(INCOMPLETE)
        TARVOSK_VK_RESULT(ERROR_OUT_OF_HOST_MEMORY)
        TARVOSK_VK_RESULT(ERROR_OUT_OF_DEVICE_MEMORY)
        TARVOSK_VK_RESULT(ERROR_INITIALIZATION_FAILED)
        TARVOSK_VK_RESULT(ERROR_DEVICE_LOST)
        TARVOSK_VK_RESULT(ERROR_MEMORY_MAP_FAILED)
        TARVOSK_VK_RESULT(ERROR_LAYER_NOT_PRESENT)
        TARVOSK_VK_RESULT(ERROR_EXTENSION_NOT_PRESENT)
        TARVOSK_VK_RESULT(ERROR_FEATURE_NOT_PRESENT)
        TARVOSK_VK_RESULT(ERROR_INCOMPATIBLE_DRIVER)
        TARVOSK_VK_RESULT(ERROR_TOO_MANY_OBJECTS)
        TARVOSK_VK_RESULT(ERROR_FORMAT_NOT_SUPPORTED)
        TARVOSK_VK_RESULT(ERROR_FRAGMENTED_POOL)
        TARVOSK_VK_RESULT(ERROR_UNKNOWN)
        TARVOSK_VK_RESULT(ERROR_OUT_OF_POOL_MEMORY)
        TARVOSK_VK_RESULT(ERROR_INVALID_EXTERNAL_HANDLE)
        TARVOSK_VK_RESULT(ERROR_FRAGMENTATION)
        TARVOSK_VK_RESULT(ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS)
        TARVOSK_VK_RESULT(PIPELINE_COMPILE_REQUIRED)
        TARVOSK_VK_RESULT(ERROR_SURFACE_LOST_KHR)
        TARVOSK_VK_RESULT(ERROR_NATIVE_WINDOW_IN_USE_KHR)
        TARVOSK_VK_RESULT(SUBOPTIMAL_KHR)
        TARVOSK_VK_RESULT(ERROR_OUT_OF_DATE_KHR)
        TARVOSK_VK_RESULT(ERROR_INCOMPATIBLE_DISPLAY_KHR)
        TARVOSK_VK_RESULT(ERROR_VALIDATION_FAILED_EXT)
        TARVOSK_VK_RESULT(ERROR_INVALID_SHADER_NV)
#undef TARVOSK_VK_RESULT
        default:
            // vk_error compares against this exact string, so the two must change together.
            return "UNKNOWN_RESULT";
    }
}

Error vk_error(VkResult result) {
    std::string_view name = vk_result_name(result);
    // An unlisted code is reported by its integer value, such as "VkResult " followed by the
    // number.
    if (name == "UNKNOWN_RESULT") return Error("VkResult " + std::to_string(static_cast<int>(result)));
    return Error(std::string(name));
}

Result<void> vk_check(VkResult result, std::string_view context) {
    // Every code other than VK_SUCCESS becomes an error, including status codes such as TIMEOUT,
    // INCOMPLETE or SUBOPTIMAL_KHR.
    if (result == VK_SUCCESS) return {};
    Error e = vk_error(result);
    // With no context given, the error carries the result name alone.
    if (context.empty()) return std::unexpected(std::move(e));
    return std::unexpected(std::move(e).context(std::string(context)));
}

VkImageMemoryBarrier image_barrier(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                                   VkAccessFlags dst) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    // Colour aspect, mip level 0 with one level, layer 0 with one layer; any other image shape
    // needs a different range.
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return b;
}

}  // namespace tarvosk::gpu
