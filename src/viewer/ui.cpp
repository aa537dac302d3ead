/*
 * Bridges Dear ImGui to the viewer's own UI renderer. create sets up a context and the GLFW
 * adapter without installing window callbacks, so the event loop forwards each event through the
 * input methods and uses the returned capture flag. begin_pass and end_pass bracket each frame.
 * end_pass turns ImGui's draw data into UiDrawList spans that point straight into ImGui's buffers,
 * which the static_asserts tie to an identical vertex layout. The font atlas is built in
 * begin_pass and shipped once, as a full texture update, in the first end_pass.
 */
#include "viewer/ui.hpp"

#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#include <cstddef>
#include <cstring>

namespace tarvosk::viewer {

using viewer::UiCommand;
using viewer::UiDrawList;
using viewer::UiTextureUpdate;
using viewer::UiVertex;

// The UI renderer's vertex is the UI library's vertex, byte for byte.
static_assert(sizeof(ImDrawVert) == sizeof(UiVertex));
// Each field offset must match because end_pass reinterprets ImGui's vertex array as UiVertex.
static_assert(offsetof(ImDrawVert, pos) == offsetof(UiVertex, x));
static_assert(offsetof(ImDrawVert, uv) == offsetof(UiVertex, u));
static_assert(offsetof(ImDrawVert, col) == offsetof(UiVertex, color));
// Draw lists carry 16-bit indices; the renderer widens them itself.
static_assert(sizeof(ImDrawIdx) == sizeof(std::uint16_t));

Result<std::unique_ptr<UiContext>> UiContext::create(GLFWwindow* window) {
    // The constructor is private, hence the explicit new.
    std::unique_ptr<UiContext> ui(new UiContext());
    ui->window_ = window;
    ui->context_ = ImGui::CreateContext();
    // On failure the half-built object is destroyed, and the destructor returns early on its null
    // context.
    if (!ui->context_) return fail("Failed to create the UI context");
    ImGui::SetCurrentContext(ui->context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing written to the working directory
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();
    // The false asks the adapter not to install its own GLFW callbacks, leaving them with the
    // caller.
    if (!ImGui_ImplGlfw_InitForOther(window, false))
        return fail("Failed to initialise the UI's window adapter");
    // Gates the adapter shutdown in the destructor, so a failed initialisation is not shut down.
    ui->backend_ready_ = true;
    return ui;
}

UiContext::~UiContext() {
    if (!context_) return;
    // ImGui calls act on the current context, so it is selected before shutdown.
    ImGui::SetCurrentContext(context_);
    if (backend_ready_) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(context_);
}

bool UiContext::mouse_button(int button, int action, int mods) {
    ImGui_ImplGlfw_MouseButtonCallback(window_, button, action, mods);
    return ImGui::GetIO().WantCaptureMouse;
}

// Nothing is passed to the adapter. The result is the capture flag from the latest pass.
bool UiContext::cursor_moved() { return ImGui::GetIO().WantCaptureMouse; }

bool UiContext::scroll(double x, double y) {
    ImGui_ImplGlfw_ScrollCallback(window_, x, y);
    return ImGui::GetIO().WantCaptureMouse;
}

bool UiContext::key(int key, int scancode, int action, int mods) {
    ImGui_ImplGlfw_KeyCallback(window_, key, scancode, action, mods);
    return ImGui::GetIO().WantCaptureKeyboard;
}

bool UiContext::character(unsigned int codepoint) {
    ImGui_ImplGlfw_CharCallback(window_, codepoint);
    return ImGui::GetIO().WantCaptureKeyboard;
}

void UiContext::focus(int focused) { ImGui_ImplGlfw_WindowFocusCallback(window_, focused); }
void UiContext::cursor_enter(int entered) { ImGui_ImplGlfw_CursorEnterCallback(window_, entered); }

void UiContext::begin_pass() {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // The atlas is built and given a texture ID before NewFrame. This repeats each pass until
    // end_pass ships it.
    if (!atlas_sent_) {
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);  // builds the atlas
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
    }
    // The adapter's NewFrame fills the IO state that ImGui::NewFrame then reads.
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
}

UiOutput UiContext::end_pass() {
    ImGui::Render();
    UiOutput out;
    ImGuiIO& io = ImGui::GetIO();
    // Only the first pass ships the atlas. Setting atlas_sent_ also stops begin_pass from
    // rebuilding it.
    if (!atlas_sent_) {
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        // No position means a full texture replacement rather than a region update.
        UiTextureUpdate atlas{std::nullopt, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
        // RGBA32 is 4 bytes per texel; a 512x64 atlas copies 131072 bytes.
        atlas.rgba.assign(pixels, pixels + std::size_t(w) * std::size_t(h) * 4);
        out.textures.push_back(std::move(atlas));
        atlas_sent_ = true;
    }
    const ImDrawData* data = ImGui::GetDrawData();
    // The horizontal framebuffer scale serves as pixels per point; a non-positive scale falls back
    // to 1.
    out.pixels_per_point = io.DisplayFramebufferScale.x > 0.0f ? io.DisplayFramebufferScale.x : 1.0f;
    // Without draw data, the output carries only texture updates, if any.
    if (!data) return out;
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        UiDrawList dl;
        dl.vertices = {reinterpret_cast<const UiVertex*>(list->VtxBuffer.Data),
                       static_cast<std::size_t>(list->VtxBuffer.Size)};
        dl.indices = {reinterpret_cast<const std::uint16_t*>(list->IdxBuffer.Data),
                      static_cast<std::size_t>(list->IdxBuffer.Size)};
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback) continue;  // the panel uses none
            const ImVec4 c = cmd.ClipRect;
            const ImVec2 o = data->DisplayPos;
            // Clip rectangles are shifted by DisplayPos so they are relative to the display's
            // top-left. With DisplayPos (0,0) they are unchanged.
            dl.commands.push_back(UiCommand{
                {c.x - o.x, c.y - o.y, c.z - o.x, c.w - o.y}, cmd.IdxOffset, cmd.ElemCount, cmd.VtxOffset});
        }
        out.lists.push_back(std::move(dl));
    }
    return out;
}

}  // namespace tarvosk::viewer
