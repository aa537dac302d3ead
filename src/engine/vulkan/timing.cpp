/*
 * Accumulates benchmark timing from CPU-side time points: start_benchmark clears the totals and
 * marks the benchmark active, and each sample then adds one step's time from recording to
 * seen-finished, plus the interval since the previous sample, for as long as the benchmark is
 * active.
 */
#include "engine/vulkan/timing.hpp"

#include <string_view>

#include "common/log.hpp"

namespace tarvosk::engine::vulkan {

namespace {

constexpr std::string_view kTarget = "tarvosk::gpu::timing";

// Whole seconds plus the nanosecond remainder, in milliseconds; for example, 1.5 s gives 1 * 1000
// + 500000000 / 1e6 = 1500.
double millis(GpuTiming::Clock::duration d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
    return static_cast<double>(s.count()) * 1000.0 + static_cast<double>(ns.count()) / 1e6;
}

}  // namespace

void GpuTiming::start_benchmark(std::uint64_t particles, std::uint64_t steps_per_dispatch) {
    results_ = BenchmarkResults{0, particles, steps_per_dispatch, steps_per_dispatch, 0.0, 0.0};
    active_ = true;
    last_sample_ = Clock::now();
    log::info(kTarget, "Benchmark started: {} particles × {} steps/frame ({} steps/dispatch = {} dispatches)",
              particles, steps_per_dispatch, steps_per_dispatch,
              dispatches_per_frame(steps_per_dispatch, steps_per_dispatch));
}

void GpuTiming::sample(Clock::time_point recorded_at, Clock::time_point now) {
    const double gpu = millis(now - recorded_at);
    const double wall = millis(now - last_sample_);
    // This is advanced before the active check, so the wall interval always runs from the previous
    // finished step, including steps sampled while no benchmark is active.
    last_sample_ = now;
    if (!active_) return;
    results_.frames += 1;
    results_.gpu_ms += gpu;
    results_.wall_ms += wall;
}

}  // namespace tarvosk::engine::vulkan
