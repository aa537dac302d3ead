/*
 * Formats run progress as a bar or a log line and shows it through ProgressReporter, an observer
 * the run calls at start and on each progress event. The constructor chooses once between the bar
 * and log lines. on_start resets the throttle clock. on_progress then redraws at most every 200 ms
 * or logs at most every 5 s, and finishes the bar on completion or stop.
 */
#include "cli/progress.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/format.hpp"
#include "common/log.hpp"

namespace tarvosk::cli {

namespace {

// The progress lines keep the engine's target.
constexpr std::string_view kProgressTarget = "tarvosk::engine";
// How often a progress line goes to a log that is not a terminal.
constexpr auto kProgressLineInterval = std::chrono::seconds(5);
// How often the terminal's progress bar is redrawn.
constexpr auto kProgressBarInterval = std::chrono::milliseconds(200);

}  // namespace

namespace {

// Elapsed time, plus the time left when seconds_left gives an estimate, else "estimating time
// left".
std::string timing(double fraction, double elapsed_s) {
    const auto left = seconds_left(fraction, elapsed_s);
    return fmt::format("{} elapsed, {}", fmt_duration(elapsed_s),
                       left ? "~" + fmt_duration(*left) + " left" : std::string("estimating time left"));
}

}  // namespace

std::string progress_bar(double fraction, double elapsed_s, std::size_t width) {
    // The bar uses the clamped fraction while timing gets the raw one. A fraction of 0.42 over 30
    // cells fills 12 (12.6 truncated) and leaves 18 dots.
    const double f = std::clamp(fraction, 0.0, 1.0);
    const auto filled = static_cast<std::size_t>(f * static_cast<double>(width));
    return fmt::format("[{}{}] {:>5}%  {}", std::string(filled, '#'), std::string(width - filled, '.'),
                       fixed(100.0 * f, 1), timing(fraction, elapsed_s));
}

std::string progress_line(double fraction, std::uint32_t frame, std::uint64_t steps_done,
                          std::uint64_t expected_steps, std::uint64_t finished, std::uint64_t total,
                          double elapsed_s) {
    return fmt::format("{}% (frame {}, {} of ~{} steps per proton, {} of {} protons ended); {}",
                       fixed(100.0 * fraction, 1), frame, steps_done, expected_steps, finished, total,
                       timing(fraction, elapsed_s));
}

// The bar is used only when standard error is a terminal and Info messages for the engine target
// are enabled; otherwise progress goes to log lines.
ProgressReporter::ProgressReporter()
    : bar_(::isatty(STDERR_FILENO) == 1 && log::enabled(log::Level::Info, kProgressTarget)) {}

void ProgressReporter::on_start(const setup::LoadedSimulation*, std::uint32_t) {
    // Since the clock starts here, the first report comes one interval after start, not at once.
    last_report_ = Clock::now();
    drawn_ = false;
}

void ProgressReporter::end_bar() {
    // Ends the bar's line so later output starts on a fresh line.
    if (drawn_) std::fputs("\n", stderr);
    drawn_ = false;
}

void ProgressReporter::on_progress(const engine::RunProgress& p) {
    if (p.done) {
        // On completion, a bar already on screen is redrawn full at 100 % before its line ends.
        if (drawn_) std::fprintf(stderr, "\r%s\x1b[K", progress_bar(1.0, p.elapsed_s).c_str());
        end_bar();
        return;
    }
    if (p.stopped) {
        end_bar();
        return;
    }
    const auto now = Clock::now();
    if (now - last_report_ < (bar_ ? kProgressBarInterval : kProgressLineInterval)) return;
    last_report_ = now;
    const std::uint64_t finished = p.counters.finished();
    const double fraction = progress_fraction(finished, p.total, p.steps, p.expected_steps);
    if (bar_) {
        // Carriage return, the bar, and clear what a longer earlier bar left.
        std::fprintf(stderr, "\r%s\x1b[K", progress_bar(fraction, p.elapsed_s).c_str());
        std::fflush(stderr);
        drawn_ = true;
    } else {
        log::info(kProgressTarget, "Progress: {}",
                  progress_line(fraction, p.frame, std::min(p.steps, p.expected_steps), p.expected_steps,
                                finished, p.total, p.elapsed_s));
    }
}

}  // namespace tarvosk::cli
