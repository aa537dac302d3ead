/*
 * Builds the push engine of a batch run: in a GPU build a headless Vulkan context and a renderer
 * on it, otherwise an error naming the missing support.
 */
#include "cli/engine_factory.hpp"

#include "common/log.hpp"

#if TARVOSK_HAVE_GPU
#include "gpu/context.hpp"
#include "gpu/renderer.hpp"
#endif

namespace tarvosk::cli {

namespace {

constexpr std::string_view kTarget = "tarvosk";

}  // namespace

Result<std::unique_ptr<engine::PushEngine>> create_engine() {
#if TARVOSK_HAVE_GPU
    auto context = gpu::context::VulkanContext::new_headless();
    if (!context) return fail(std::move(context.error()));
    log::info(kTarget, "Vulkan initialized (headless): {}", (*context)->device_name);
    // The renderer is built on the context just created, so a context failure returns before the
    // renderer is attempted.
    auto renderer = gpu::renderer::Renderer::new_headless(*context);
    if (!renderer) return fail(std::move(renderer.error()));
    log::info(kTarget, "Renderer created (headless)");
    return std::unique_ptr<engine::PushEngine>(std::move(*renderer));
#else
    (void)kTarget;
    return fail("this build has no GPU support (built without Vulkan): `run` needs a push engine");
#endif
}

}  // namespace tarvosk::cli
