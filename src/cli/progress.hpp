// Progress of a headless push: how far the run is, from the protons that have
// ended and the steps the live ones have taken, with the time spent and an
// estimate of the time left; shown as one self-updating bar on a terminal, as a
// log line every few seconds otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/progress.hpp"
#include "engine/run.hpp"

namespace tarvosk::cli {

// How far a run is, the time left, durations: shared with the viewer's HUD.
using engine::fmt_duration;
using engine::progress_fraction;
using engine::seconds_left;

// "[#########...........]  42.0%  12.3 s elapsed, ~17.0 s left" (bar of `width`
// cells; "estimating time left" before any progress).
std::string progress_bar(double fraction, double elapsed_s, std::size_t width = 30);

// "42.0% (frame 120, 12000 of ~28500 steps per proton, 1234 of 200000 protons ended); 12.3 s elapsed, ~17.0 s
// left"
std::string progress_line(double fraction, std::uint32_t frame, std::uint64_t steps_done,
                          std::uint64_t expected_steps, std::uint64_t finished, std::uint64_t total,
                          double elapsed_s);

// The batch run's observer that shows its progress: a self-updating bar on
// standard error when it is a terminal (redrawn every 200 ms, completed to 100 %
// at the end), otherwise a log line "Progress: {}" every 5 s (target
// "tarvosk::engine").
class ProgressReporter final : public engine::RunObserver {
public:
    ProgressReporter();
    void on_start(const setup::LoadedSimulation*, std::uint32_t) override;
    void on_progress(const engine::RunProgress& progress) override;

private:
    using Clock = std::chrono::steady_clock;
    void end_bar();

    bool bar_ = false;
    bool drawn_ = false;
    Clock::time_point last_report_;
};

}  // namespace tarvosk::cli
