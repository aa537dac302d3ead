// The viewer's window: a GLFW window without a client API (Vulkan draws into it),
// the instance extensions the window system needs and the factory that makes the
// window's Vulkan surface. The GPU code sees only those two.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "gpu/context.hpp"

struct GLFWwindow;

namespace tarvosk::viewer {

class Window {
public:
    // Initialises GLFW (once per process) and opens a visible window of the given
    // logical size. Errors carry GLFW's description.
    static Result<std::unique_ptr<Window>> create(const std::string& title, int width, int height);
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window();

    // Instance extensions for presenting to a window ("VK_KHR_surface" and the
    // window system's own).
    std::vector<const char*> required_instance_extensions() const;
    // Creates this window's surface on an instance; the context owns it afterwards.
    gpu::context::VulkanContext::SurfaceFactory surface_factory() const;
    // The windowed Vulkan context of this window.
    Result<gpu::context::SharedContext> create_context() const;

    // The drawable size in physical pixels.
    std::pair<std::uint32_t, std::uint32_t> framebuffer_size() const;
    // Asks the window system for a new logical size (applied asynchronously).
    void set_size(int width, int height);
    // Handles pending window-system events.
    void poll_events();

    GLFWwindow* handle() const { return window_; }

private:
    explicit Window(GLFWwindow* window) : window_(window) {}
    GLFWwindow* window_ = nullptr;
};

}  // namespace tarvosk::viewer
