// Throughput of the particle push, timed on the CPU around GPU synchronisation
// points, and the benchmark summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "gpu/owned.hpp"
#include "gpu/vk_fwd.hpp"

namespace tarvosk::gpu::timing {

struct BenchmarkResults {
    std::uint64_t frames = 0;
    std::uint64_t particles = 0;
    std::uint64_t steps_per_frame = 0;
    std::uint64_t steps_per_dispatch = 0;
    double gpu_ms = 0.0;   // total of the synchronised frame times
    double wall_ms = 0.0;  // total of the frame intervals

    // The boxed summary at info level (target "tarvosk::gpu::timing").
    void log_summary() const;
};

// ⌈steps_per_frame / steps_per_dispatch⌉, or steps_per_frame when steps_per_dispatch is 0.
std::uint64_t dispatches_per_frame(std::uint64_t steps_per_frame, std::uint64_t steps_per_dispatch);

// "1.5M", "2.5K", "999".
std::string format_particle_count(std::uint64_t particles);

struct GpuTiming {
    using Clock = std::chrono::steady_clock;

    Clock::time_point frame_start;
    Clock::time_point last_frame;
    Owned<VkQueryPool> query_pool;  // 8 timestamp queries, when supported
    float timestamp_period = 0.0f;          // ns per tick
    BenchmarkResults results;
    std::uint64_t particles = 0;
    std::uint64_t steps_per_frame = 0;
    std::uint64_t steps_per_dispatch = 0;
    bool timestamps_supported = false;
    bool active = false;

    static Result<GpuTiming> create(VkDevice device, bool timestamps_supported, float timestamp_period);

    void start_benchmark();
    // One sample after the frame's GPU work has been waited for.
    void sample_frame(bool simulation_running);

    // Destroys the query pool, if any.
    void cleanup(VkDevice device);
};

}  // namespace tarvosk::gpu::timing
