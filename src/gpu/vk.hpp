// The Vulkan C API through volk (function pointers loaded at run time), and the
// error form of a failed call. Included by the engine's .cpp files only.
#pragma once

#include <volk.h>

#include <string_view>

#include "common/error.hpp"
#include "gpu/owned.hpp"

namespace tarvosk::gpu {

// The result's name without the "VK_" prefix: "ERROR_OUT_OF_DEVICE_MEMORY".
std::string_view vk_result_name(VkResult result);

// An error carrying the result's name.
Error vk_error(VkResult result);

// Success, or the result as an error under the given context message (none: the result alone).
Result<void> vk_check(VkResult result, std::string_view context = {});

// Creates one object on `device` with `create` (a vkCreate* call given the
// handle to write): on failure the wrapper stays empty and the result's name is
// the error, under `context` when given.
template <typename T, typename Create>
Result<void> create_object(Owned<T>& owned, VkDevice device, Create&& create, std::string_view context = {}) {
    if (VkResult r = create(owned.put(device)); r != VK_SUCCESS) {
        (void)owned.release();
        return vk_check(r, context);
    }
    return {};
}

// A layout transition of the whole single-level colour image, no queue-family transfer.
VkImageMemoryBarrier image_barrier(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                                   VkAccessFlags dst);

}  // namespace tarvosk::gpu
