#include "cli/batch.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <numeric>

#include "cli/app.hpp"
#include "cli/engine_factory.hpp"
#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "engine/hit_stats.hpp"
#include "imaging/exports.hpp"
#include "imaging/run_extras.hpp"
#include "run_dir/logger.hpp"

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

// Pushes until every proton has ended, with a progress line every 10th step.
Result<void> push_to_completion(engine::PushEngine& engine) {
    engine.start_simulation();
    log::info(kTarget, "Simulation started");
    const std::uint32_t total = engine.particle_count();
    for (;;) {
        auto done = engine.run_compute_step();
        if (!done) return fail(std::move(done.error()));
        if (*done) return {};
        const std::uint32_t frame = engine.frame_count();
        if (frame % 10 == 0) {
            const auto c = engine.counters();
            const std::uint64_t finished = c.finished();
            const double percent =
                static_cast<double>(finished) * 100.0 / static_cast<double>(std::max(total, 1u));
            log::info(kProgressTarget, "Batch frame {}: {:.1f}% complete ({} hits, {} domain exits)", frame,
                      percent, c.hits, c.exits);
        }
    }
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
        warn(fmt::format("{}% of protons missed the detector ({} of {})",
                         fixed(100.0 * static_cast<double>(missing) / static_cast<double>(tally.n_particles), 1),
                         missing, tally.n_particles));
    }
}

// Engine, load, push, export: everything after the run start-up.
Result<void> drive(const CliArgs& args, std::optional<RunStart> run, const std::vector<std::string>& argv) {
    auto choice = engine_choice(args);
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
    auto prefs = imaging::load_output_prefs(app.deck_path, args.hits);
    if (!prefs) return fail(std::move(prefs.error()));
    if (app.simulation) prefs->seed = app.simulation->config.source.seed;
    app.render_settings = prefs->apply(app.render_settings);

    engine::PushEngine& e = *app.engine;
    if (auto pushed = push_to_completion(e); !pushed) return pushed;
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
    const engine::PushCounters c = engine.counters();
    const imaging::ProtonTally tally{engine.particle_count(), c.hits, c.exits, c.out_of_steps};
    record_outcomes(tally, total, metadata);
    if (auto extras = imaging::write_run_extras(dir, *raw, *processed, *hits, info, tally, prefs, settings,
                                                metadata.outputs);
        !extras) {
        return failed(std::move(extras.error()));
    }
    metadata.diagnostics = engine::hit_diagnostics(*hits, engine.particle_count());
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
