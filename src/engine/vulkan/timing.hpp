// The Vulkan engine's timer: each step's time from its recording until its work
// is seen finished (the fence its submission signals), and the interval between
// finished steps, measured on the CPU around those synchronisation points. The
// batch loop and the viewer's frames feed the same timer.
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/benchmark.hpp"

namespace tarvosk::engine::vulkan {

class GpuTiming {
public:
    using Clock = std::chrono::steady_clock;

    // Starts accumulating a benchmark of `particles` protons at `steps_per_dispatch`
    // steps per dispatch, one dispatch per frame; logs "Benchmark started: …".
    void start_benchmark(std::uint64_t particles, std::uint64_t steps_per_dispatch);
    // Stops accumulating; the results stay.
    void end_benchmark() { active_ = false; }
    bool active() const { return active_; }

    // A step recorded at `recorded_at` whose work was seen finished at `now`.
    void sample(Clock::time_point recorded_at, Clock::time_point now);

    const BenchmarkResults& results() const { return results_; }

private:
    BenchmarkResults results_;
    Clock::time_point last_sample_ = Clock::now();
    bool active_ = false;
};

}  // namespace tarvosk::engine::vulkan
