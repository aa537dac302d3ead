// The push benchmark: frames, particle-steps, GPU and wall time of a run's
// steps, and the boxed summary the viewer prints when a run completes.
#pragma once

#include <cstdint>
#include <string>

namespace tarvosk::engine {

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

}  // namespace tarvosk::engine
