// Progress of a headless push: how far the run is, from the protons that have
// ended and the steps the live ones have taken, with the time spent and an
// estimate of the time left; shown as one self-updating bar on a terminal, as a
// log line every few seconds otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/run.hpp"

namespace tarvosk::cli {

// The share of the work done, in [0, 1): the protons that have ended count whole,
// every live proton counts as far as its steps go towards the steps a proton is
// expected to need (straight line from source to detector, capped by max_steps),
// held below 1 until every proton has ended.
double progress_fraction(std::uint64_t finished, std::uint64_t total, std::uint64_t steps_done,
                         std::uint64_t expected_steps);

// Seconds left at the rate so far: elapsed × (1 − p) / p; none before any progress.
std::optional<double> seconds_left(double fraction, double elapsed_s);

// "12.3 s", "4 min 05 s", "1 h 02 min".
std::string fmt_duration(double seconds);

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
