/*
 * Builds the push engine a run asked for. An explicit CPU choice gets the CPU engine directly. In
 * a GPU build, an explicit Vulkan choice builds a headless Vulkan context and renderer, passing
 * either one's error back. Auto probes the device first and falls back to the CPU engine when
 * there is none or it is not a GPU. Without GPU support, Vulkan fails and auto takes the CPU
 * engine, each path logging why.
 */
#include "engine/create.hpp"

#include <fmt/format.h>

#include "common/format.hpp"
#include "common/log.hpp"
#include "engine/cpu/cpu_engine.hpp"

#if TARVOSK_HAVE_GPU
#include "engine/vulkan/renderer.hpp"
#include "gpu/context.hpp"
#endif

namespace tarvosk::engine {

namespace {

constexpr std::string_view kTarget = "tarvosk";

// The reason string is only logged, with the thread count, instruction set and device that the
// built engine reports about itself.
std::unique_ptr<PushEngine> cpu_engine(unsigned threads, std::string_view why) {
    auto engine = std::make_unique<cpu::CpuEngine>(threads);
    const EngineDescription d = engine->describe();
    log::info(kTarget, "Push engine: CPU, {} threads, {} on {} ({})", d.threads, d.instruction_set, d.device,
              why);
    return engine;
}

#if TARVOSK_HAVE_GPU
// Either construction step can fail, and its error is returned unchanged; nothing logs "Push
// engine" unless both steps succeed.
Result<std::unique_ptr<PushEngine>> vulkan_engine(std::string_view why) {
    auto context = gpu::context::VulkanContext::new_headless();
    if (!context) return fail(std::move(context.error()));
    log::info(kTarget, "Vulkan initialized (headless): {}", (*context)->device_name);
    auto renderer = vulkan::Renderer::new_headless(*context);
    if (!renderer) return fail(std::move(renderer.error()));
    log::info(kTarget, "Renderer created (headless)");
    log::info(kTarget, "Push engine: Vulkan on {} ({})", (*context)->device_name, why);
    return std::unique_ptr<PushEngine>(std::move(*renderer));
}

// Codes 1 to 4 get their own phrase, and any other value, including 0, reads "not a GPU".
std::string_view device_kind(std::int32_t type) {
    switch (type) {
        case 1:
            return "an integrated GPU";
        case 2:
            return "a discrete GPU";
        case 3:
            return "a virtual GPU";
        case 4:
            return "a CPU driver";
        default:
            return "not a GPU";
    }
}
#endif

}  // namespace

Result<std::unique_ptr<PushEngine>> create_engine(const setup::EngineChoice& choice) {
    if (choice.backend == setup::Backend::Cpu) return cpu_engine(choice.threads, "--backend cpu");
#if TARVOSK_HAVE_GPU
    if (choice.backend == setup::Backend::Vulkan) return vulkan_engine("--backend vulkan");
    // A failed probe does not fail the run; its message becomes part of the logged reason for
    // falling back to the CPU engine.
    auto probe = gpu::context::probe_device();
    if (!probe) {
        return cpu_engine(choice.threads,
                          fmt::format("backend auto: no Vulkan device: {}", probe.error().message()));
    }
    // A device that is found but is not a GPU is also declined, with its name and kind logged.
    if (!probe->is_gpu()) {
        return cpu_engine(choice.threads, fmt::format("backend auto: the Vulkan device {} is {}", probe->name,
                                                      device_kind(probe->type)));
    }
    return vulkan_engine(fmt::format("backend auto: {}", device_kind(probe->type)));
#else
    // Only an explicit Vulkan request is an error here, while auto quietly uses the CPU engine.
    if (choice.backend == setup::Backend::Vulkan) {
        return fail(
            "this build has no GPU support (built without Vulkan): `--backend vulkan` needs the Vulkan "
            "engine");
    }
    return cpu_engine(choice.threads, "backend auto: this build has no Vulkan engine");
#endif
}

}  // namespace tarvosk::engine
