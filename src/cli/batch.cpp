#include "cli/batch.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "cli/interrupt.hpp"
#include "cli/progress.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "engine/create.hpp"
#include "engine/run.hpp"
#include "imaging/exports.hpp"
#include "run_dir/outputs.hpp"
#include "run_dir/replace.hpp"
#include "setup/simulation.hpp"

namespace tarvosk::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarvosk";

// The stop signal received since the run started, as an error.
std::optional<Error> interruption() {
    if (auto signal = InterruptGuard::received()) return Error(fmt::format("Interrupted by {}", signal_name(*signal)));
    return std::nullopt;
}

// Deck, engine, load, push, export: everything after the run start-up. A stop
// signal ends it between the stages as it does between steps.
Result<void> drive(const CliArgs& args, run_dir::RunRecorder* recorder) {
    const auto stopped = [] { return interruption().has_value(); };
    if (!args.config_path) return fail("A batch run needs a configuration");
    setup::LoadOptions options;
    options.backend = args.backend;
    options.threads = args.threads;
    options.hits = args.hits;
    options.strict = args.strict;
    // The deck is read once: its engine choice first, the rest when the run loads it.
    auto read = setup::load(*args.config_path, args.overrides, options, setup::Stage::Read);
    if (!read) return fail(std::move(read.error()));
    auto choice = setup::engine_choice(*read);
    if (!choice) return fail(std::move(choice.error()));
    if (stopped()) return fail(*interruption());
    auto engine = engine::create_engine(*choice);
    if (!engine) return fail(std::move(engine.error()));
    if (stopped()) return fail(*interruption());

    auto run = std::make_unique<engine::Run>(std::move(*engine));
    ProgressReporter progress;
    if (recorder) {
        recorder->record_engine(run->engine().describe());
        run->add_observer(*recorder);
    }
    run->add_observer(progress);

    if (auto loaded = run->load(std::move(*read)); !loaded) {
        log::error(kTarget, "Failed to load simulation: {}", loaded.error().message());
        return loaded;
    }
    // The deck's [render] and [output] tables and `--hits`.
    auto prefs = run_dir::output_prefs(*run->simulation());
    if (!prefs) return fail(std::move(prefs.error()));
    const imaging::RenderSettings settings = prefs->apply(imaging::RenderSettings{});
    if (recorder) recorder->set_outputs(*prefs, settings);

    // A stop signal ends the run between steps (recorded "interrupted").
    const engine::StopToken stop([]() -> std::optional<std::string> {
        if (auto signal = InterruptGuard::received()) return signal_name(*signal);
        return std::nullopt;
    });
    if (stopped()) return fail(*interruption());
    auto result = run->run_to_end(stop);
    if (!result) return fail(std::move(result.error()));

    if (!recorder) {
        const imaging::RunExportInfo info = run_dir::export_info(*run->simulation(), result->n_particles);
        const fs::path output_dir = args.output_dir;
        auto sample = imaging::plan_hit_sample(result->crossings, prefs->max_hits, prefs->seed.value_or(0));
        if (!sample) return fail(std::move(sample.error()).context("Failed to export the hit table"));
        if (sample->sampled()) {
            log::warn(kTarget, "The hit table holds a sample of {} of the {} crossings of the detector plane "
                      "(output.max_hits = {})", sample->rows, sample->crossings, *prefs->max_hits);
        }
        auto csv = imaging::export_hit_table_to(output_dir, export_label(args.config_path), result->crossings,
                                                *sample, info);
        if (!csv) return fail(std::move(csv.error()).context("Failed to export the hit table"));
        log::info(kTarget, "Exported to: {}", debug(*csv));
        auto png = imaging::export_radiograph(output_dir, result->counts, info, settings);
        if (!png) return fail(std::move(png.error()).context("Failed to export PNG"));
        log::info(kTarget, "PNG exported to: {}", debug(*png));
    }

    run.reset();  // the engine's resources go before the last line
    log::info(kTarget, "Headless batch run complete");
    return {};
}

}  // namespace

Result<std::unique_ptr<run_dir::RunRecorder>> start_run(const CliArgs& args,
                                                        const std::vector<std::string>& argv) {
    // --overwrite removes the old run only for a deck that can run, and never
    // the deck or field files it is about to read.
    std::error_code ec;
    if (args.overwrite && args.config_path && fs::exists(args.output_dir, ec) &&
        !(fs::is_directory(args.output_dir, ec) && fs::is_empty(args.output_dir, ec))) {
        if (auto r = run_dir::check_removable(args.output_dir); !r) return fail(std::move(r.error()));
        setup::LoadOptions options;
        options.strict = args.strict;
        std::set<fs::path> checked;
        if (auto r = run_dir::check_replacement(args.output_dir, "its deck", *args.config_path, args.overrides,
                                                options, checked);
            !r) {
            return fail(std::move(r.error()));
        }
    }
    run_dir::RecorderStart start;
    start.root = args.output_dir;
    start.overwrite = args.overwrite;
    start.resume = args.resume;
    start.run_name = run_name(args.output_dir);
    start.deck_path = args.config_path.value_or(std::string());
    start.argv = argv;
    start.overrides = args.overrides;
    return run_dir::RunRecorder::open(start);
}

Result<void> run_batch_headless(const CliArgs& args, std::unique_ptr<run_dir::RunRecorder> recorder) {
    const InterruptGuard guard;
    auto result = drive(args, recorder.get());
    if (!result) {
        log::error(kTarget, "Batch run failed: {}", result.error().message());
        // Whatever ended the run, its directory says so (a status already
        // final, such as "interrupted" by the push, stays).
        if (recorder) {
            if (auto stop = interruption()) {
                recorder->record_interrupted(*stop);
            } else {
                recorder->record_failed(result.error());
            }
        }
    }
    return result;
}

std::string export_label(const std::optional<std::string>& config_path) {
    if (config_path) {
        const std::string stem = fs::path(*config_path).stem().string();
        if (!stem.empty()) return stem;
    }
    return "output";
}

}  // namespace tarvosk::cli
