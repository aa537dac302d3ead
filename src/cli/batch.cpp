#include "cli/batch.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>

#include "cli/app.hpp"
#include "cli/engine_factory.hpp"
#include "cli/interrupt.hpp"
#include "cli/progress.hpp"
#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "engine/hit_stats.hpp"
#include "imaging/exports.hpp"
#include "imaging/run_extras.hpp"
#include "physics/detector.hpp"
#include "run_dir/logger.hpp"
#include "run_dir/output_prefs.hpp"

namespace tarvosk::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarvosk";
// The progress lines keep the engine's target.
constexpr std::string_view kProgressTarget = "tarvosk::engine";

}  // namespace

Result<RunStart> start_run(const CliArgs& args, const std::vector<std::string>& argv) {
    auto dir = run_dir::RunDir::open(args.output_dir, args.overwrite, args.resume);
    if (!dir) return fail(std::move(dir.error()));
    if (auto tee = run_dir::attach_log_tee(dir->root() / "log.txt"); !tee)
        return fail(std::move(tee.error()));

    auto metadata = run_dir::RunMetadata::new_running(run_name(args.output_dir),
                                                      args.config_path.value_or(std::string()), argv);
    if (!args.overrides.empty()) {
        std::vector<run_dir::CliOverrideRecord> records;
        for (const auto& o : args.overrides) records.push_back({o.key, o.value});
        metadata.cli_overrides = std::move(records);
    }
    if (auto written = dir->write_metadata(metadata); !written) return fail(std::move(written.error()));
    log::info(kTarget, "Run directory: {}", debug(dir->root()));
    return RunStart{std::move(*dir), std::move(metadata)};
}

namespace {

// How often a progress line goes to a log that is not a terminal.
constexpr auto kProgressLineInterval = std::chrono::seconds(5);
// How often the terminal's progress bar is redrawn.
constexpr auto kProgressBarInterval = std::chrono::milliseconds(200);

// What a push that did not run to its end was stopped by.
struct Interrupted {
    int signal = 0;
};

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

// Pushes until every proton has ended or a stop signal arrives. Progress comes
// from the protons that have ended and the steps the live ones have taken (the
// frames times the steps of a dispatch), with the time spent and left: one
// self-updating bar when standard error is a terminal, else a log line every
// few seconds.
Result<std::optional<Interrupted>> push_to_completion(engine::PushEngine& engine, std::uint64_t expected_steps) {
    engine.start_simulation();
    log::info(kTarget, "Simulation started");
    const std::uint64_t total = engine.particle_count();
    const bool bar = ::isatty(STDERR_FILENO) == 1 && log::enabled(log::Level::Info, kProgressTarget);
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto last_report = started;
    bool bar_drawn = false;
    auto end_bar = [&] {
        if (bar_drawn) std::fputs("\n", stderr);
        bar_drawn = false;
    };
    for (;;) {
        if (auto signal = InterruptGuard::received()) {
            end_bar();
            return std::optional<Interrupted>(Interrupted{*signal});
        }
        auto done = engine.run_compute_step();
        if (!done) {
            end_bar();
            return fail(std::move(done.error()));
        }
        const auto now = Clock::now();
        if (*done) {
            if (bar_drawn) {
                const double elapsed = std::chrono::duration<double>(now - started).count();
                std::fprintf(stderr, "\r%s\x1b[K", progress_bar(1.0, elapsed).c_str());
                end_bar();
            }
            return std::optional<Interrupted>();
        }
        if (now - last_report < (bar ? kProgressBarInterval : kProgressLineInterval)) continue;
        last_report = now;
        const std::uint32_t frame = engine.frame_count();
        const std::uint64_t steps = std::uint64_t{frame} * engine::kStepsPerDispatch;
        const std::uint64_t finished = engine.counters().finished();
        const double fraction = progress_fraction(finished, total, steps, expected_steps);
        const double elapsed = std::chrono::duration<double>(now - started).count();
        if (bar) {
            // Carriage return, the bar, and clear what a longer earlier bar left.
            std::fprintf(stderr, "\r%s\x1b[K", progress_bar(fraction, elapsed).c_str());
            std::fflush(stderr);
            bar_drawn = true;
        } else {
            log::info(kProgressTarget, "Progress: {}",
                      progress_line(fraction, frame, std::min(steps, expected_steps), expected_steps, finished,
                                    total, elapsed));
        }
    }
}

// The hit diagnostics of metadata.json over the protons binned on the detector
// (the crossings of its plane outside it are not hits): positions from the hit
// list, the count from the image (the list may be capped).
std::optional<run_dir::RunDiagnostics> binned_hit_diagnostics(std::span<const physics::DetectorHit> hits,
                                                              const imaging::RunExportInfo& info,
                                                              std::uint64_t binned, std::uint32_t n_particles) {
    const physics::Vec2 half{info.sim_params.detector_extent.x, info.sim_params.detector_extent.y};
    std::vector<physics::DetectorHit> on;
    on.reserve(hits.size());
    for (const auto& h : hits) {
        const auto n = static_cast<std::int32_t>(engine::kDetectorPixels);
        if (physics::detector_pixel(h.position, half, n, n)) on.push_back(h);
    }
    auto d = engine::hit_diagnostics(on, n_particles);
    if (d) {
        d->n_hits = binned;
        d->hit_fraction = static_cast<double>(binned) / static_cast<double>(std::max(n_particles, 1u));
    }
    return d;
}

// Share of protons that may miss the detector before a run says so.
constexpr double kMissingWarningFraction = 0.01;

// How every proton ended, into the log and metadata.json, with a warning for
// protons that ran out of steps and for more than 1 % missing the detector.
void record_outcomes(const imaging::ProtonTally& tally, std::uint64_t binned, run_dir::RunMetadata& metadata) {
    const std::uint64_t off = tally.plane_crossings > binned ? tally.plane_crossings - binned : 0;
    metadata.outcomes = run_dir::ProtonOutcomes{binned, off, tally.exits, tally.out_of_steps};
    log::info(kTarget, "Protons: {} on the detector, {} crossed its plane outside it, {} left the domain, {} ran "
              "out of steps", binned, off, tally.exits, tally.out_of_steps);
    auto warn = [&](std::string text) {
        log::warn(kTarget, "{}", text);
        metadata.warnings.push_back(std::move(text));
    };
    if (tally.out_of_steps > 0) {
        const std::uint32_t budget = metadata.numerics ? metadata.numerics->max_steps : 0;
        warn(fmt::format("{} of {} protons ran out of steps (max_steps = {}) before reaching the detector plane",
                         tally.out_of_steps, tally.n_particles, budget));
    }
    const std::uint64_t missing = tally.n_particles > binned ? tally.n_particles - binned : 0;
    if (tally.n_particles > 0 &&
        static_cast<double>(missing) > kMissingWarningFraction * static_cast<double>(tally.n_particles)) {
        warn(fmt::format("{}% of protons missed the detector ({} of {}: {} crossed its plane outside it, {} left "
                         "the domain, {} ran out of steps)",
                         fixed(100.0 * static_cast<double>(missing) / static_cast<double>(tally.n_particles), 1),
                         missing, tally.n_particles, off, tally.exits, tally.out_of_steps));
    }
}

// Engine, load, push, export: everything after the run start-up.
Result<void> drive(const CliArgs& args, std::optional<RunStart> run, const std::vector<std::string>& argv) {
    setup::LoadOptions options;
    options.backend = args.backend;
    options.threads = args.threads;
    options.hits = args.hits;
    // The deck is read once: its engine choice first, the rest when the App loads it.
    std::optional<setup::LoadedSimulation> read;
    if (args.config_path) {
        auto r = setup::load(*args.config_path, args.overrides, options, setup::Stage::Read);
        if (!r) return fail(std::move(r.error()));
        read = std::move(*r);
    }
    auto choice = read ? setup::engine_choice(*read) : setup::engine_choice(args.backend, {}, args.threads);
    if (!choice) return fail(std::move(choice.error()));
    auto engine = create_engine(*choice);
    if (!engine) return fail(std::move(engine.error()));

    std::optional<run_dir::RunDir> dir;
    std::optional<run_dir::RunMetadata> metadata;
    if (run) {
        dir = std::move(run->dir);
        metadata = std::move(run->metadata);
    }
    App app(args, std::move(dir), std::move(metadata), argv);
    app.engine = std::move(*engine);
    app.load_options = options;
    app.simulation = std::move(read);

    if (app.run_metadata) {
        const engine::EngineDescription d = app.engine->describe();
        if (d.threads > 0) {
            app.run_metadata->hardware.cpu = d.device;
            app.run_metadata->hardware.instruction_set = d.instruction_set;
            app.run_metadata->hardware.threads = d.threads;
        } else {
            app.run_metadata->hardware.gpu = d.device;
        }
        if (!d.api_version.empty()) app.run_metadata->hardware.vulkan_api_version = d.api_version;
        app.run_metadata->hardware.backend = d.backend;
        if (app.run_dir) (void)app.run_dir->write_metadata(*app.run_metadata);
    }

    if (auto loaded = app.load_simulation(); !loaded) {
        log::error(kTarget, "Failed to load simulation: {}", loaded.error().message());
        return loaded;
    }
    // The deck's [render] and [output] tables and `--hits`.
    auto prefs = app.simulation ? run_dir::output_prefs(*app.simulation) : Result<imaging::OutputPrefs>();
    if (!prefs) return fail(std::move(prefs.error()));
    app.render_settings = prefs->apply(app.render_settings);

    engine::PushEngine& e = *app.engine;
    // A stop signal ends the run here, recorded as "interrupted" (a run directory
    // is never left reading "running" by one).
    auto stop = [&](int signal) -> Result<void> {
        const std::string name = signal_name(signal);
        const auto c = e.counters();
        const std::string what = fmt::format("Interrupted by {} after {} steps ({} of {} protons had ended)", name,
                                             std::uint64_t{e.frame_count()} * engine::kStepsPerDispatch,
                                             c.finished(), e.particle_count());
        log::warn(kTarget, "{}", what);
        if (app.run_dir && app.run_metadata) {
            app.run_metadata->run.status = "interrupted";
            app.run_metadata->warnings.push_back(what);
            if (auto w = app.run_dir->write_metadata(*app.run_metadata); !w)
                log::error(kTarget, "Failed to write metadata.json: {}", w.error().message());
        }
        return fail(fmt::format("Interrupted by {}", name));
    };
    if (auto signal = InterruptGuard::received()) return stop(*signal);
    const std::uint64_t expected = app.simulation ? expected_steps_per_proton(*app.simulation) : 1;
    auto pushed = push_to_completion(e, expected);
    if (!pushed) return fail(std::move(pushed.error()));
    if (*pushed) return stop(pushed->value().signal);
    const double elapsed = app.elapsed_seconds();
    log::info(kTarget, "Simulation complete in {}s", fixed(elapsed, 2));

    if (app.run_dir && app.run_metadata) {
        if (auto done = finalize_run_dir_export(e, app.export_info(), *app.run_dir, *app.run_metadata,
                                                app.render_settings, elapsed, *prefs);
            !done) {
            return done;
        }
    } else {
        const std::string label = export_label(args.config_path);
        auto csv = app.export_to_output_dir(label);
        if (!csv) return fail(std::move(csv.error()).context("Failed to export the hit table"));
        log::info(kTarget, "Exported to: {}", debug(*csv));
        auto raw = e.read_counts();
        if (!raw) return fail(std::move(raw.error()));
        auto png = imaging::export_radiograph(app.output_dir, *raw, app.export_info(), app.render_settings);
        if (!png) return fail(std::move(png.error()).context("Failed to export PNG"));
        log::info(kTarget, "PNG exported to: {}", debug(*png));
    }

    app.engine.reset();
    log::info(kTarget, "Headless batch run complete");
    return {};
}

}  // namespace

Result<void> run_batch_headless(const CliArgs& args, std::optional<RunStart> run,
                                const std::vector<std::string>& argv) {
    const InterruptGuard guard;
    auto result = drive(args, std::move(run), argv);
    if (!result) log::error(kTarget, "Batch run failed: {}", result.error().message());
    return result;
}

Result<void> finalize_run_dir_export(engine::PushEngine& engine, const imaging::RunExportInfo& info,
                                     const run_dir::RunDir& dir, run_dir::RunMetadata& metadata,
                                     const imaging::RenderSettings& settings, double elapsed_s,
                                     const imaging::OutputPrefs& prefs) {
    // Whatever fails below, the metadata must not read "running" or "complete".
    auto failed = [&](Error error) -> Result<void> {
        metadata.run.status = "failed";
        metadata.run.completed_at = clock::rfc3339_utc(clock::now());
        metadata.warnings.push_back(error.report());
        (void)dir.write_metadata(metadata);
        return fail(std::move(error));
    };

    auto raw = engine.read_counts();
    if (!raw) return failed(std::move(raw.error()).context("Failed to read the count image"));
    auto processed = imaging::export_counts_to_run_dir(dir, *raw, info, settings, prefs);
    if (!processed) return failed(std::move(processed.error()).context("Export failed"));
    const std::uint64_t total = std::accumulate(raw->begin(), raw->end(), std::uint64_t{0});
    log::info(kTarget, "Total detector hits: {}", total);
    if (prefs.raw_counts) metadata.outputs.raw_counts = "counts/raw_counts.bin";
    if (prefs.processed_counts) metadata.outputs.processed_counts = "counts/processed_counts.bin";
    if (prefs.png) metadata.outputs.radiograph_png = "images/radiograph.png";

    auto hits = engine.read_hits();
    if (!hits) return failed(std::move(hits.error()).context("Failed to read the hit list"));
    // The engine records hits in whatever order its threads finish; by proton the
    // hit table of a seed is the same on every run.
    std::ranges::stable_sort(*hits, {}, &physics::DetectorHit::particle_id);
    const engine::PushCounters c = engine.counters();
    const imaging::ProtonTally tally{engine.particle_count(), c.hits, c.exits, c.out_of_steps};
    record_outcomes(tally, total, metadata);
    if (auto extras = imaging::write_run_extras(dir, *raw, *processed, *hits, info, tally, prefs, settings,
                                                metadata.outputs);
        !extras) {
        return failed(std::move(extras.error()));
    }
    metadata.diagnostics = binned_hit_diagnostics(*hits, info, total, engine.particle_count());
    metadata.performance = run_dir::PerfInfo{elapsed_s};
    metadata.run.status = "complete";
    metadata.run.completed_at = clock::rfc3339_utc(clock::now());
    metadata.render = imaging::render_provenance(settings, "gpu_detector_texture");
    metadata.counts_format = run_dir::CountsFormat{run_dir::CountsBinarySpec::raw_counts(),
                                                   run_dir::CountsBinarySpec::processed_counts()};

    if (auto written = dir.write_metadata(metadata); !written) {
        return failed(std::move(written.error()).context("Failed to write final metadata"));
    }
    log::info(kTarget, "Wrote metadata.json    → {}", debug(dir.metadata_path()));
    return {};
}

std::string export_label(const std::optional<std::string>& config_path) {
    if (config_path) {
        const std::string stem = fs::path(*config_path).stem().string();
        if (!stem.empty()) return stem;
    }
    return "output";
}

}  // namespace tarvosk::cli
