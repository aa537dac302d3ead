// One run of a push engine: load → start → step → complete, for the batch loop
// and for the viewer's frames. Run is the one place that decides when a run has
// finished (every proton counted as a hit, an exit or out of steps) and when the
// viewer's display counts as complete, that logs the start and completion lines,
// and that reads the results back (crossings in particle order). What happens is
// told to observers: the progress bar, the run directory's recorder, the
// viewer's panel, display and radiograph export.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "engine/push_engine.hpp"
#include "physics/crossing.hpp"
#include "physics/layouts.hpp"
#include "setup/simulation.hpp"

namespace tarvosk::engine {

// What may stop a batch run before its end, asked between steps: the stop's
// reason ("SIGINT") once one was requested.
class StopToken {
public:
    StopToken() = default;
    explicit StopToken(std::function<std::optional<std::string>()> poll) : poll_(std::move(poll)) {}
    std::optional<std::string> stop_requested() const { return poll_ ? poll_() : std::nullopt; }

private:
    std::function<std::optional<std::string>()> poll_;
};

// How far a running simulation is.
struct RunProgress {
    std::uint32_t frame = 0;           // engine steps since the start
    std::uint64_t steps = 0;           // steps a live proton has taken: frame × kStepsPerDispatch
    std::uint64_t expected_steps = 1;  // a proton's straight line from source to detector, at most max_steps
    PushCounters counters;
    std::uint32_t total = 0;  // protons
    double elapsed_s = 0.0;   // since the start
    bool done = false;        // every proton has ended (the last progress)
    bool stopped = false;     // the push stopped short of the end (the last progress)
};

// A finished run, read back once after its last step.
struct RunResult {
    std::vector<std::uint32_t> counts;  // the count image, image.pixels() values
    ImageSize image;
    // Every crossing of the detector plane in particle-id order, read from the
    // engine chunk by chunk: valid while the Run that made it lives.
    physics::CrossingSource crossings;
    // The stack images (records × image pixels, fixed point: matter/stack_scoring),
    // empty without a stack.
    std::vector<std::uint64_t> stack_images;
    PushCounters counters;
    std::uint32_t n_particles = 0;
    double elapsed_s = 0.0;  // since the load began: loading, sampling and pushing
    double push_s = 0.0;     // since the push started
    // Push steps of every proton together (none when the engine could not say).
    std::optional<std::uint64_t> total_steps;
};

// A run that ended without its results.
struct RunFailure {
    enum class Kind {
        Step,         // an engine step failed
        Interrupted,  // the stop token asked
        Results,      // the results could not be read back
    };
    Kind kind = Kind::Step;
    Error error;
};

class RunObserver {
public:
    virtual ~RunObserver() = default;
    // The simulation is configured (field, geometry, time step): before its
    // summary is logged and its protons are sampled.
    // A failure fails the load (the observers after it are not told).
    virtual Result<void> on_loaded(const setup::LoadedSimulation&) { return {}; }
    // The push started (or resumed).
    virtual void on_start(const setup::LoadedSimulation*, std::uint32_t /*n_particles*/) {}
    // After every step of a running simulation that has not finished, and once
    // more when the batch loop ends (done or stopped), before anything is logged.
    virtual void on_progress(const RunProgress&) {}
    // The viewer's display counts the run as complete: the count image, read back.
    virtual void on_display_complete(const Result<std::vector<std::uint32_t>>& /*counts*/) {}
    // Every proton has ended. A failure fails the run (after every observer was told).
    virtual Result<void> on_end(const RunResult&) { return {}; }
    virtual void on_failed(const RunFailure&) {}
};

class Run {
public:
    using Clock = std::chrono::steady_clock;

    explicit Run(std::unique_ptr<PushEngine> engine) : engine_(std::move(engine)) {}

    PushEngine& engine() { return *engine_; }
    const PushEngine& engine() const { return *engine_; }

    // Observers are told in the order they were added; the run does not own them.
    void add_observer(RunObserver& observer);
    void remove_observer(RunObserver& observer);

    // Loads a simulation read by setup::load: its remaining stages up to the
    // field, the observers' on_loaded, the experiment summary in the log, the
    // protons, then the engine ("Simulation ready"). The run's clock starts here.
    Result<void> load(setup::LoadedSimulation simulation);
    bool loaded() const { return loaded_; }
    // The loaded simulation (set from the start of a load that got that far).
    const setup::LoadedSimulation* simulation() const { return simulation_ ? &*simulation_ : nullptr; }

    // The batch run: starts, steps until every proton has ended or `stop` asks,
    // logs "Simulation complete in {:.2}s", reads the results back and tells the
    // observers. A stop ends with "Interrupted by {reason}" after the warning
    // "Interrupted by {reason} after {} steps ({} of {} protons had ended)".
    Result<RunResult> run_to_end(const StopToken& stop = {});

    // The viewer: starts and pauses the push; a start after a pause resumes it
    // (steps and clock go on, observers are not told again). The display records
    // the engine's steps into its frames while running().
    void start();
    void pause();
    bool running() const { return engine_->running(); }
    // After every frame: the panel's progress, every 30th step the progress line
    // and the display's completion (every proton ended, or 99 % of them hits),
    // and once every proton has ended, "GUI run complete: {} hits, {} exits" and
    // the end of the run. Returns the observers' or the read-back's failure.
    Result<void> after_frame();
    bool finished() const { return finished_; }
    bool display_complete() const { return display_complete_; }

    // The engine's hit list in particle order (the engines record them in
    // whatever order their threads finish; at most kHitListCapacity).
    Result<std::vector<physics::DetectorHit>> read_hits() const;
    // Every crossing of the detector plane of the loaded protons, by id.
    physics::CrossingSource crossings() const;
    // Seconds since the load began (whole seconds plus nanoseconds / 1e9).
    double elapsed_s() const;

private:
    RunProgress progress() const;
    Result<RunResult> read_results();
    Result<RunResult> end();
    void fail_with(RunFailure failure);
    void check_display(const PushCounters& c);

    std::unique_ptr<PushEngine> engine_;
    std::vector<RunObserver*> observers_;
    std::optional<setup::LoadedSimulation> simulation_;
    std::optional<Clock::time_point> loaded_at_;
    Clock::time_point started_at_ = Clock::now();
    std::uint64_t expected_steps_ = 1;
    std::uint32_t checked_frame_ = 0;
    bool loaded_ = false;
    bool started_ = false;
    bool finished_ = false;
    bool display_complete_ = false;
};

}  // namespace tarvosk::engine
