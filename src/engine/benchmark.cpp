/*
 * Derives throughput and bandwidth from a run's totals and logs them as a boxed, info-level
 * summary. dispatches_per_frame and format_particle_count also supply the printed configuration
 * lines.
 */
#include "engine/benchmark.hpp"

#include <fmt/format.h>

#include <string_view>

#include "common/log.hpp"

namespace tarvosk::engine {

namespace {

constexpr std::string_view kTarget = "tarvosk::gpu::timing";

// Reference bandwidth printed beside the measured one, GB/s.
constexpr double kReferenceBandwidthGbs = 120.0;
// Bytes moved per particle and dispatch: one 32-byte record read and one written.
constexpr double kParticleBytesPerDispatch = 64.0;

std::string rule(std::string_view glyph) {
    std::string out;
    // This makes 59 copies of the glyph; "═" and "─" take three bytes each in UTF-8, so the rule
    // is 59 columns wide but longer in bytes.
    for (int i = 0; i < 59; ++i) out += glyph;
    return out;
}
}  // namespace

std::uint64_t dispatches_per_frame(std::uint64_t steps_per_frame, std::uint64_t steps_per_dispatch) {
    // A dispatch size of zero counts each step as its own dispatch instead of dividing by zero.
    if (steps_per_dispatch == 0) return steps_per_frame;
    // Rounds up, so 100 steps in batches of 32 need 4 dispatches.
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
    // Zero frames, wall time or GPU time yield 0 instead of a division by zero.
    const double gpu_per_frame = frames == 0 ? 0.0 : gpu_ms / f;
    const double fps = wall_ms > 0.0 ? f / (wall_ms / 1000.0) : 0.0;
    // Particles × steps per frame × frames over GPU seconds; 1e6 particles, 100 steps and 10
    // frames in 500 ms give 2 billion.
    const double billions =
        gpu_ms > 0.0 ? p * static_cast<double>(steps_per_frame) * f * 1000.0 / gpu_ms / 1e9 : 0.0;
    // Counts 64 bytes per particle per dispatch: 10 frames × 4 dispatches × 1e6 particles × 64 B
    // in 500 ms gives 5.12 GB/s.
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
    // This line prints the fixed reference constant, not a measured value.
    line(fmt::format("  M4 theoretical:   {:>6.0f} GB/s", kReferenceBandwidthGbs));
    line(heavy);
}

}  // namespace tarvosk::engine
