/*
 * Wraps a GLFW window for Vulkan presentation. GLFW is initialised on the first create() and stays
 * up for the process. Each window is made without a client API. The window supplies the instance
 * extension list and a surface-making closure, and create_context() passes both to the Vulkan
 * context. Errors carry GLFW's own last-error description where there is one, else a fixed
 * message.
 */
#include "viewer/window.hpp"

#include <volk.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <mutex>

#include "gpu/vk.hpp"

namespace tarvosk::viewer {

namespace {

// GLFW's description of its last error, or the fallback.
std::string glfw_error(std::string_view fallback) {
    const char* description = nullptr;
    // glfwGetError also clears the pending error; it leaves description null when no error is
    // pending, so the fallback text is used then.
    glfwGetError(&description);
    return description ? std::string(description) : std::string(fallback);
}

// GLFW is initialised once and stays up for the process (windows may come and go).
Result<void> init_glfw() {
    static bool ok = false;
    static std::string error;
    static std::once_flag once;
    // call_once runs glfwInit at most once, even across threads; the result and message stay in
    // the statics, so a failed init is reported again on every later call and never retried.
    std::call_once(once, [] {
        ok = glfwInit() == GLFW_TRUE;
        if (!ok) error = glfw_error("GLFW could not be initialised");
    });
    if (!ok) return fail(error);
    // Checked on every call, after the one-time init.
    if (glfwVulkanSupported() != GLFW_TRUE) return fail("The window system has no Vulkan support");
    return {};
}

}  // namespace

Result<std::unique_ptr<Window>> Window::create(const std::string& title, int width, int height) {
    if (auto ok = init_glfw(); !ok) return fail(ok.error());
    // Resets hints first so that hints set by earlier code cannot leak into this window.
    glfwDefaultWindowHints();
    // Without GLFW_NO_API, GLFW would create an OpenGL context, and glfwCreateWindowSurface
    // refuses windows that have one.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
    GLFWwindow* w = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
    if (!w) return fail(glfw_error("GLFW could not create the window"));
    return std::unique_ptr<Window>(new Window(w));
}

Window::~Window() {
    if (window_) glfwDestroyWindow(window_);
}

std::vector<const char*> Window::required_instance_extensions() const {
    std::uint32_t count = 0;
    const char** names = glfwGetRequiredInstanceExtensions(&count);
    if (!names) return {};
    return std::vector<const char*>(names, names + count);
}

gpu::context::VulkanContext::SurfaceFactory Window::surface_factory() const {
    // The closure captures the raw handle rather than `this`, so it can be stored in the context;
    // it still needs the GLFW window to be alive when called.
    GLFWwindow* window = window_;
    return [window](VkInstance instance) -> Result<VkSurfaceKHR> {
        VkSurfaceKHR surface = nullptr;
        if (VkResult r = glfwCreateWindowSurface(instance, window, nullptr, &surface); r != VK_SUCCESS) {
            return fail(gpu::vk_error(r));
        }
        return surface;
    };
}

Result<gpu::context::SharedContext> Window::create_context() const {
    const std::vector<const char*> extensions = required_instance_extensions();
    // A null list from GLFW turns into an empty vector; that case is treated as a failure here and
    // not handed to the context.
    if (extensions.empty()) return fail(glfw_error("The window system names no Vulkan instance extensions"));
    return gpu::context::VulkanContext::create(extensions, surface_factory());
}

std::pair<std::uint32_t, std::uint32_t> Window::framebuffer_size() const {
    int w = 0;
    int h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    // Negative sizes are clamped to zero before the unsigned cast, so a bad value cannot wrap to
    // about 4 billion.
    return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
}

void Window::set_size(int width, int height) { glfwSetWindowSize(window_, width, height); }

void Window::poll_events() { glfwPollEvents(); }


}  // namespace tarvosk::viewer
