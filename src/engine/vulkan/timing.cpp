#include "engine/vulkan/timing.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "gpu/vk.hpp"

namespace tarvosk::engine::vulkan {

namespace {

constexpr std::string_view kTarget = "tarvosk::gpu::timing";

// Reference bandwidth printed beside the measured one, GB/s.
constexpr double kReferenceBandwidthGbs = 120.0;
// Bytes moved per particle and dispatch: one 32-byte record read and one written.
constexpr double kParticleBytesPerDispatch = 64.0;

std::string rule(std::string_view glyph) {
    std::string out;
    for (int i = 0; i < 59; ++i) out += glyph;
    return out;
}

double millis(GpuTiming::Clock::duration d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
    return static_cast<double>(s.count()) * 1000.0 + static_cast<double>(ns.count()) / 1e6;
}

}  // namespace

std::uint64_t dispatches_per_frame(std::uint64_t steps_per_frame, std::uint64_t steps_per_dispatch) {
    if (steps_per_dispatch == 0) return steps_per_frame;
    return (steps_per_frame + steps_per_dispatch - 1) / steps_per_dispatch;
}

std::string format_particle_count(std::uint64_t particles) {
    if (particles >= 1000000) return fmt::format("{:.1f}M", static_cast<double>(particles) / 1e6);
    if (particles >= 1000) return fmt::format("{:.1f}K", static_cast<double>(particles) / 1000.0);
    return fmt::format("{}", particles);
}

void BenchmarkResults::log_summary() const {
    const double d = static_cast<double>(dispatches_per_frame(steps_per_frame, steps_per_dispatch));
    const double f = static_cast<double>(frames);
    const double p = static_cast<double>(particles);
    const double gpu_per_frame = frames == 0 ? 0.0 : gpu_ms / f;
    const double fps = wall_ms > 0.0 ? f / (wall_ms / 1000.0) : 0.0;
    const double billions =
        gpu_ms > 0.0 ? p * static_cast<double>(steps_per_frame) * f * 1000.0 / gpu_ms / 1e9 : 0.0;
    const double bandwidth =
        gpu_ms > 0.0 ? f * d * p * kParticleBytesPerDispatch * 1000.0 / (1e9 * gpu_ms) : 0.0;

    const std::string heavy = rule("═");
    const std::string light = rule("─");
    auto line = [](const std::string& text) { log::info(kTarget, "{}", text); };
    line(heavy);
    line("                    BENCHMARK RESULTS                       ");
    line(heavy);
    line("Configuration:");
    line(fmt::format("  Particles:        {:>10}", format_particle_count(particles)));
    line(fmt::format("  Steps/frame:      {:>10}", steps_per_frame));
    line(fmt::format("  Steps/dispatch:   {:>10} (batched)", steps_per_dispatch));
    line(
        fmt::format("  Dispatches/frame: {:>10}", dispatches_per_frame(steps_per_frame, steps_per_dispatch)));
    line(fmt::format("  Total frames:     {:>10}", frames));
    line(light);
    line("Timing:");
    line(fmt::format("  GPU time:      {:>10.2f} ms/frame", gpu_per_frame));
    line(fmt::format("  Total GPU:     {:>10.1f} ms", gpu_ms));
    line(fmt::format("  Avg FPS:       {:>10.1f} fps", fps));
    line(light);
    line("Throughput:");
    line(fmt::format("  Particle-steps/sec: {:.2f} billion", billions));
    line(light);
    line("Memory:");
    line(fmt::format("  Particle buffer:  {:>6.1f} GB/s (actual)", bandwidth));
    line(fmt::format("  M4 theoretical:   {:>6.0f} GB/s", kReferenceBandwidthGbs));
    line(heavy);
}

Result<GpuTiming> GpuTiming::create(VkDevice device, bool timestamps_supported, float timestamp_period) {
    GpuTiming t;
    t.timestamps_supported = timestamps_supported;
    t.timestamp_period = timestamp_period;
    if (timestamps_supported) {
        VkQueryPoolCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        info.queryCount = 8;
        VkQueryPool pool = nullptr;
        if (VkResult r = vkCreateQueryPool(device, &info, nullptr, &pool); r != VK_SUCCESS) {
            return fail(gpu::vk_error(r).context("Failed to create timestamp query pool"));
        }
        t.query_pool = pool;
    } else {
        log::info(kTarget, "GPU timestamps not supported - using CPU timing with GPU sync");
    }
    t.frame_start = t.last_frame = Clock::now();
    return t;
}

void GpuTiming::start_benchmark() {
    results.frames = 0;
    results.gpu_ms = 0.0;
    results.wall_ms = 0.0;
    results.particles = particles;
    results.steps_per_frame = steps_per_frame;
    results.steps_per_dispatch = steps_per_dispatch;
    active = true;
    frame_start = Clock::now();
    log::info(kTarget, "Benchmark started: {} particles × {} steps/frame ({} steps/dispatch = {} dispatches)",
              particles, steps_per_frame, steps_per_dispatch,
              dispatches_per_frame(steps_per_frame, steps_per_dispatch));
}

void GpuTiming::sample_frame(bool simulation_running) {
    Clock::time_point now = Clock::now();
    double gpu_sample = millis(now - frame_start);
    double wall_sample = millis(now - last_frame);
    last_frame = now;
    if (active && simulation_running) {
        results.frames += 1;
        results.gpu_ms += gpu_sample;
        results.wall_ms += wall_sample;
    }
}

void GpuTiming::cleanup(VkDevice device) {
    if (query_pool) vkDestroyQueryPool(device, query_pool.take(), nullptr);
}

}  // namespace tarvosk::engine::vulkan
