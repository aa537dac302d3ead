#include "engine/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/format.hpp"
#include "common/log.hpp"
#include "engine/hit_stats.hpp"
#include "physics/box.hpp"

namespace tarvosk::engine {

namespace {

// The run's own lines go under the program's target; the viewer's progress and
// completion lines keep the target of the engine that draws them.
constexpr std::string_view kTarget = "tarvosk";
constexpr std::string_view kViewerTarget = "tarvosk::gpu::renderer";
// The viewer reads progress and checks its display's completion every this many steps.
constexpr std::uint32_t kDisplayCheckInterval = 30;
// The display counts a run as complete once this share of its protons are hits.
constexpr std::uint64_t kDisplayCompletePercent = 99;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Protons that ended without a hit: left the domain or ran out of steps.
std::uint32_t ended_off(const PushCounters& c) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{c.exits} + c.out_of_steps, kU32Max));
}

// Every proton counted as ended (saturating, so the count is reached even when
// it would overflow).
bool all_ended(const PushCounters& c, std::uint32_t n) {
    return std::min<std::uint64_t>(c.finished(), kU32Max) >= n;
}

// The steps a proton is expected to take: the straight line from the source to
// the detector centre, at most max_steps; max_steps when there is no detector.
std::uint64_t expected_steps_per_proton(const setup::LoadedSimulation& sim) {
    const std::uint64_t budget = sim.config.max_steps;
    if (!sim.detector_center) return budget;
    const auto& s = sim.source_position;
    const setup::StepPlan plan =
        setup::plan_steps({s[0], s[1], s[2]}, *sim.detector_center, sim.field,
                          sim.config.source.particle_speed_m_s * sim.config.dt_s, sim.config.straight_flight);
    return std::clamp<std::uint64_t>(plan.needed, 1, std::max<std::uint64_t>(budget, 1));
}

// The push's figures: steps per proton, steps per second inside the field (the
// straight segment a proton starting outside the box takes with straight flight
// is one step that samples no field), protons per second, wall time per proton.
void log_push_rate(const setup::LoadedSimulation& sim, std::uint64_t steps, std::uint32_t n, double push_s) {
    if (n == 0 || !(push_s > 0.0)) return;
    std::uint64_t segments = 0;
    if (sim.config.straight_flight && sim.particles) {
        const auto& bd = sim.field.bounds;
        const physics::Vec3 lo{bd[0], bd[2], bd[4]}, hi{bd[1], bd[3], bd[5]};
        for (const physics::Particle& p : sim.particles->particles) {
            if (physics::outside_box(p.position, lo, hi)) segments += 1;
        }
    }
    const std::uint64_t in_field = steps > segments ? steps - segments : 0;
    log::info(kTarget,
              "Push: {} steps ({} per proton, {} inside the field), {} steps/s inside the field, {} "
              "protons/s, {} µs per proton",
              steps, fixed(double(steps) / n, 1), fixed(double(in_field) / n, 1),
              sci(double(in_field) / push_s, 3), sci(n / push_s, 3), fixed(push_s / n * 1e6, 3));
}

}  // namespace

void Run::add_observer(RunObserver& observer) { observers_.push_back(&observer); }

void Run::remove_observer(RunObserver& observer) { std::erase(observers_, &observer); }

double Run::elapsed_s() const {
    if (!loaded_at_) return 0.0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *loaded_at_).count();
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

Result<void> Run::load(setup::LoadedSimulation simulation) {
    loaded_ = false;
    started_ = false;
    finished_ = false;
    display_complete_ = false;
    loaded_at_ = Clock::now();
    simulation_ = std::move(simulation);
    auto loaded = [&]() -> Result<void> {
        setup::LoadedSimulation& sim = *simulation_;
        if (auto r = setup::load_until(sim, setup::Stage::Field); !r) return r;
        for (RunObserver* o : observers_) {
            if (auto r = o->on_loaded(sim); !r) return r;
        }
        for (const std::string& line : sim.summary) log::info(kTarget, "{}", line);
        if (auto r = setup::load_until(sim, setup::Stage::Particles); !r) return r;
        const auto& px = sim.config.detector.pixels;
        const PushProblem problem{sim.field,
                                  sim.particles->particles,
                                  setup::push_params(sim),
                                  {px[0], px[1]},
                                  setup::stack_scoring(sim)};
        if (auto r = engine_->load(problem); !r) return r;
        expected_steps_ = expected_steps_per_proton(sim);
        return {};
    }();
    if (!loaded) {
        simulation_.reset();
        return loaded;
    }
    loaded_ = true;
    log::info(kTarget, "Simulation ready");
    return {};
}

void Run::start() {
    // After a pause the same protons go on: the steps, the clock and the
    // observers' start (the viewer's camera and settings) are kept.
    if (started_ && !display_complete_ && !finished_) {
        engine_->start_simulation();
        return;
    }
    started_ = true;
    engine_->start_simulation();
    display_complete_ = false;
    checked_frame_ = 0;
    started_at_ = Clock::now();
    for (RunObserver* o : observers_) o->on_start(simulation(), engine_->particle_count());
}

void Run::pause() { engine_->stop_simulation(); }

RunProgress Run::progress() const {
    RunProgress p;
    p.frame = engine_->frame_count();
    p.steps = std::uint64_t{p.frame} * kStepsPerDispatch;
    p.expected_steps = expected_steps_;
    p.counters = engine_->counters();
    p.total = engine_->particle_count();
    p.elapsed_s = std::chrono::duration<double>(Clock::now() - started_at_).count();
    return p;
}

void Run::fail_with(RunFailure failure) {
    for (RunObserver* o : observers_) o->on_failed(failure);
}

Result<std::vector<physics::DetectorHit>> Run::read_hits() const {
    auto hits = engine_->read_hits();
    if (!hits) return hits;
    std::ranges::stable_sort(*hits, {}, &physics::DetectorHit::particle_id);
    return hits;
}

physics::CrossingSource Run::crossings() const {
    if (!simulation_) return {};
    return crossing_source(*engine_, setup::push_params(*simulation_));
}

Result<RunResult> Run::read_results() {
    RunResult r;
    // The count image first: its read waits for the queue, so the hit list below is complete.
    auto counts = engine_->read_counts();
    if (!counts) return fail(std::move(counts.error()).context("Failed to read the count image"));
    auto stack = engine_->read_stack_images();
    if (!stack) return fail(std::move(stack.error()).context("Failed to read the stack images"));
    r.stack_images = std::move(*stack);
    r.counts = std::move(*counts);
    r.image = engine_->image_size();
    r.crossings = crossings();
    r.counters = engine_->counters();
    r.n_particles = engine_->particle_count();
    if (auto particles = engine_->read_particles()) {
        std::uint64_t steps = 0;
        for (const physics::Particle& p : *particles) steps += p.step_count;
        r.total_steps = steps;
    }
    return r;
}

Result<RunResult> Run::end() {
    const double elapsed = elapsed_s();
    const double push_s = std::chrono::duration<double>(Clock::now() - started_at_).count();
    auto result = read_results();
    if (!result) {
        fail_with({RunFailure::Kind::Results, result.error()});
        return result;
    }
    result->elapsed_s = elapsed;
    result->push_s = push_s;
    if (result->total_steps && simulation_)
        log_push_rate(*simulation_, *result->total_steps, result->n_particles, push_s);
    Result<void> ended;
    for (RunObserver* o : observers_) {
        if (auto r = o->on_end(*result); !r && ended) ended = std::move(r);
    }
    if (!ended) return fail(std::move(ended.error()));
    return result;
}

Result<RunResult> Run::run_to_end(const StopToken& stop) {
    auto interrupted = [&](const std::string& reason) -> Result<RunResult> {
        const PushCounters c = engine_->counters();
        const std::string what =
            fmt::format("Interrupted by {} after {} steps ({} of {} protons had ended)", reason,
                        std::uint64_t{engine_->frame_count()} * kStepsPerDispatch, c.finished(),
                        engine_->particle_count());
        log::warn(kTarget, "{}", what);
        fail_with({RunFailure::Kind::Interrupted, Error(what)});
        return fail(fmt::format("Interrupted by {}", reason));
    };
    // The last progress before the loop ends for any other reason than completion.
    auto stopped = [&] {
        RunProgress last;
        last.stopped = true;
        for (RunObserver* o : observers_) o->on_progress(last);
    };
    if (auto reason = stop.stop_requested()) return interrupted(*reason);
    start();
    log::info(kTarget, "Simulation started");
    for (;;) {
        if (auto reason = stop.stop_requested()) {
            stopped();
            return interrupted(*reason);
        }
        auto done = engine_->run_compute_step();
        if (!done) {
            stopped();
            fail_with({RunFailure::Kind::Step, done.error()});
            return fail(std::move(done.error()));
        }
        RunProgress p = progress();
        p.done = *done;
        for (RunObserver* o : observers_) o->on_progress(p);
        if (*done) break;
    }
    finished_ = true;
    log::info(kTarget, "Simulation complete in {}s", fixed(elapsed_s(), 2));
    return end();
}

void Run::check_display(const PushCounters& c) {
    const std::uint32_t frame = engine_->frame_count();
    if (frame == 0 || frame % kDisplayCheckInterval != 0 || frame == checked_frame_) return;
    checked_frame_ = frame;
    const std::uint32_t n = engine_->particle_count();
    if (n == 0) return;
    double fps = 0.0;
    if (const BenchmarkResults* b = engine_->benchmark(); b && b->wall_ms > 0.0) {
        fps = static_cast<double>(b->frames) / (b->wall_ms / 1000.0);
    }
    const float percent = static_cast<float>(c.hits) * 100.0f / static_cast<float>(std::max(n, 1u));
    log::info(kViewerTarget, "Frame {}: {} / {} hits ({:.1f}%) | {:.1f} fps", frame, c.hits, n, percent, fps);
    // Protons out of steps have ended too, so a run with some never hangs short of complete.
    if (!all_ended(c, n) && std::uint64_t{c.hits} < std::uint64_t{n} * kDisplayCompletePercent / 100) return;

    display_complete_ = true;
    engine_->end_benchmark();
    if (const BenchmarkResults* b = engine_->benchmark()) b->log_summary();
    log::info(kViewerTarget, "Simulation complete ({:.1f}% hit) - running diagnostics...", percent);
    log_hit_diagnostics(crossings());
    const Result<std::vector<std::uint32_t>> counts = engine_->read_counts();
    for (RunObserver* o : observers_) o->on_display_complete(counts);
    log::info(kViewerTarget,
              "Simulation complete — window stays open for inspection. P to export, Esc to quit.");
}

Result<void> Run::after_frame() {
    if (!running()) return {};
    const PushCounters c = engine_->counters();
    if (!display_complete_) check_display(c);
    if (!loaded_ || finished_) return {};
    const std::uint32_t n = engine_->particle_count();
    RunProgress p = progress();
    p.counters = c;
    for (RunObserver* o : observers_) o->on_progress(p);
    if (!all_ended(c, n)) return {};
    log::info(kTarget, "GUI run complete: {} hits, {} exits", c.hits, ended_off(c));
    finished_ = true;
    auto ended = end();
    if (!ended) return fail(std::move(ended.error()));
    return {};
}

}  // namespace tarvosk::engine
