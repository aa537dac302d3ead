// Owned<T>: one Vulkan object together with the device that releases it. Move-
// only: a move leaves the source empty, so no two wrappers ever release the same
// object. reset() destroys the object and leaves the wrapper empty, and the
// destructor resets, so an error path is a plain early return. Where objects
// must go in a fixed order (after a device wait), their owner resets them in
// that order. name() gives the object a debug name (VK_EXT_debug_utils) when the
// context could enable the extension.
#pragma once

#include <string_view>
#include <utility>

#include "gpu/vk_fwd.hpp"

namespace tarvosk::gpu {

// The destroy call of each kind of object (no-ops for a null handle).
void destroy(VkDevice device, VkBuffer object);
void destroy(VkDevice device, VkImage object);
void destroy(VkDevice device, VkImageView object);
void destroy(VkDevice device, VkSampler object);
void destroy(VkDevice device, VkFence object);
void destroy(VkDevice device, VkSemaphore object);
void destroy(VkDevice device, VkPipeline object);
void destroy(VkDevice device, VkPipelineLayout object);
void destroy(VkDevice device, VkDescriptorSetLayout object);
void destroy(VkDevice device, VkDescriptorPool object);
void destroy(VkDevice device, VkRenderPass object);
void destroy(VkDevice device, VkFramebuffer object);
void destroy(VkDevice device, VkSwapchainKHR object);
void destroy(VkDevice device, VkShaderModule object);

// Names an object for debuggers and the validation layer's messages; nothing
// when the instance has no VK_EXT_debug_utils.
void set_debug_name(VkDevice device, VkBuffer object, std::string_view name);
void set_debug_name(VkDevice device, VkImage object, std::string_view name);
void set_debug_name(VkDevice device, VkImageView object, std::string_view name);
void set_debug_name(VkDevice device, VkSampler object, std::string_view name);
void set_debug_name(VkDevice device, VkFence object, std::string_view name);
void set_debug_name(VkDevice device, VkSemaphore object, std::string_view name);
void set_debug_name(VkDevice device, VkPipeline object, std::string_view name);
void set_debug_name(VkDevice device, VkPipelineLayout object, std::string_view name);
void set_debug_name(VkDevice device, VkDescriptorSetLayout object, std::string_view name);
void set_debug_name(VkDevice device, VkDescriptorPool object, std::string_view name);
void set_debug_name(VkDevice device, VkRenderPass object, std::string_view name);
void set_debug_name(VkDevice device, VkFramebuffer object, std::string_view name);
void set_debug_name(VkDevice device, VkSwapchainKHR object, std::string_view name);
void set_debug_name(VkDevice device, VkShaderModule object, std::string_view name);
void set_debug_name(VkDevice device, VkCommandBuffer object, std::string_view name);

// Whether objects get debug names (set by a context that enabled VK_EXT_debug_utils).
void enable_debug_names(bool enabled);

template <typename T>
class Owned {
public:
    Owned() = default;
    Owned(VkDevice device, T object) : device_(device), object_(object) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : device_(other.device_), object_(std::exchange(other.object_, T{})) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            device_ = other.device_;
            object_ = std::exchange(other.object_, T{});
        }
        return *this;
    }
    ~Owned() { reset(); }

    // The out-parameter of a vkCreate* call on `device`; what the wrapper held is released first.
    T* put(VkDevice device) {
        reset();
        device_ = device;
        return &object_;
    }
    // Destroys the object; the wrapper is empty afterwards (a second call does nothing).
    void reset() {
        if (object_) destroy(device_, std::exchange(object_, T{}));
    }
    // Hands the object over without destroying it; the wrapper is empty afterwards.
    T release() { return std::exchange(object_, T{}); }

    // A debug name for the object (see set_debug_name); returns the wrapper.
    const Owned& name(std::string_view name) const {
        if (object_) set_debug_name(device_, object_, name);
        return *this;
    }

    // The handle, where one is asked for.
    operator T() const { return object_; }
    T get() const { return object_; }
    explicit operator bool() const { return object_ != T{}; }
    // The address of the handle, for create-info arrays of one.
    const T* ptr() const { return &object_; }
    VkDevice device() const { return device_; }

private:
    VkDevice device_ = nullptr;
    T object_{};
};

}  // namespace tarvosk::gpu
