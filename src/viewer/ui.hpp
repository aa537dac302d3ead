// The viewer's UI context: a Dear ImGui context with the GLFW input adapter of
// one window, one UI pass per frame, and the pass's output as plain draw lists
// and texture updates for the UI renderer.
#pragma once

#include <memory>
#include <vector>

#include "common/error.hpp"
#include "viewer/ui_renderer.hpp"

struct GLFWwindow;
struct ImGuiContext;

namespace tarvosk::viewer {

// What one UI pass produced. The draw lists point into the UI library's buffers
// and stay valid until the next pass begins.
struct UiOutput {
    std::vector<viewer::UiDrawList> lists;
    std::vector<viewer::UiTextureUpdate> textures;
    float pixels_per_point = 1.0f;
};

class UiContext {
public:
    // A fresh context (no settings file) with the adapter on `window`; the
    // window's own callbacks stay with the caller, which offers events below.
    static Result<std::unique_ptr<UiContext>> create(GLFWwindow* window);
    UiContext(const UiContext&) = delete;
    UiContext& operator=(const UiContext&) = delete;
    ~UiContext();

    // Each offers one window event to the UI and says whether the UI took it.
    bool mouse_button(int button, int action, int mods);
    bool cursor_moved();
    bool scroll(double x, double y);
    bool key(int key, int scancode, int action, int mods);
    bool character(unsigned int codepoint);
    void focus(int focused);
    void cursor_enter(int entered);

    // Starts a pass (input taken from the adapter); the caller lays out widgets.
    void begin_pass();
    // Ends the pass and returns its draw lists; the first pass also carries the
    // font atlas as a full texture update.
    UiOutput end_pass();

private:
    UiContext() = default;
    GLFWwindow* window_ = nullptr;
    ImGuiContext* context_ = nullptr;
    bool atlas_sent_ = false;
    bool backend_ready_ = false;
};

}  // namespace tarvosk::viewer
