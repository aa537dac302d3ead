/*
 * Keeps a run's metadata.json up to date over the life of the run. RunRecorder::open creates the
 * run directory, attaches the log tee and writes a "running" record. record_engine, set_outputs
 * and on_loaded then add the device, the output settings, the inputs and the numerics, and on_end
 * exports the counts, images and hit tables and writes the "complete" record. Every failure goes
 * through failed(), which marks the run "failed"; a stop signal, or destruction before the run has
 * ended, marks it "interrupted". Intermediate writes are best effort, while the final write is
 * checked.
 */
#include "run_dir/recorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "common/clock.hpp"
#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "engine/hit_stats.hpp"
#include "imaging/hit_sample.hpp"
#include "imaging/run_extras.hpp"
#include "physics/detector.hpp"
#include "run_dir/logger.hpp"
#include "run_dir/outputs.hpp"
#include "run_dir/provenance.hpp"

namespace tarvosk::run_dir {

namespace fs = std::filesystem;

namespace {

// A run's record narrates under the program's target.
constexpr std::string_view kTarget = "tarvosk";

// Share of protons that may miss the detector before a run says so.
constexpr double kMissingWarningFraction = 0.01;

// The file's SHA-256, or none when it cannot be read.
std::optional<std::string> digest_or_none(const fs::path& path) {
    // An unreadable file drops only its digest, so the metadata omits it and the run does not
    // fail.
    auto digest = sha256_file(path);
    if (!digest) return std::nullopt;
    return std::move(*digest);
}

// The hit diagnostics of metadata.json over every proton binned on the detector
// (the crossings of its plane outside it are not hits), never over a sample:
// the positions of the crossings on it, the count from the image.
Result<std::optional<RunDiagnostics>> binned_hit_diagnostics(const physics::CrossingSource& crossings,
                                                             std::uint64_t binned, std::uint32_t n_particles) {
    engine::CrossingStats stats;
    // Only crossings on the detector enter the statistics. The count stored as n_hits is the
    // caller's binned total from the image, while the positions come from the crossings.
    auto read = crossings.for_each([&](const physics::PlaneCrossing& c) -> Result<void> {
        if (c.on_detector) stats.add(c);
        return {};
    });
    if (!read) return fail(std::move(read.error()));
    if (stats.n == 0) return std::optional<RunDiagnostics>{};
    RunDiagnostics d;
    d.n_particles = n_particles;
    d.n_hits = binned;
    // Taking max(n_particles, 1) keeps the fraction finite when n_particles is 0.
    d.hit_fraction = static_cast<double>(binned) / static_cast<double>(std::max(n_particles, 1u));
    d.mean_y_m = stats.mean_y();
    d.std_y_m = stats.std_y();
    d.mean_z_m = stats.mean_z();
    d.std_z_m = stats.std_z();
    return std::optional(d);
}

}  // namespace

// How every proton ended, into the log and metadata.json, with a warning for
// protons that ran out of steps and for more than 1 % missing the detector.
void record_outcomes(const imaging::ProtonTally& tally, std::uint64_t binned, RunMetadata& metadata) {
    // Off-detector protons are the plane crossings minus those binned, clamped at zero so the
    // unsigned subtraction cannot wrap. For example, 1000 crossings with 980 binned gives 20.
    const std::uint64_t off = tally.plane_crossings > binned ? tally.plane_crossings - binned : 0;
    metadata.outcomes = ProtonOutcomes{binned, off, tally.exits, tally.out_of_steps};
    log::info(kTarget,
              "Protons: {} on the detector, {} crossed its plane outside it, {} left the domain, {} ran "
              "out of steps",
              binned, off, tally.exits, tally.out_of_steps);
    // Each warning goes both to the log and, in order, to the metadata's warnings list.
    auto warn = [&](std::string text) {
        log::warn(kTarget, "{}", text);
        metadata.warnings.push_back(std::move(text));
    };
    if (tally.out_of_steps > 0) {
        // max_steps is reported as 0 when on_loaded has not yet recorded the numerics.
        const std::uint32_t budget = metadata.numerics ? metadata.numerics->max_steps : 0;
        warn(fmt::format(
            "{} of {} protons ran out of steps (max_steps = {}) before reaching the detector plane",
            tally.out_of_steps, tally.n_particles, budget));
    }
    // Missing counts every proton not binned, whatever the reason. With 100000 protons and 98500
    // binned, 1500 are missing, which is 1.5 %, above the 1 % threshold, so a warning is given.
    // Exactly 1 % is not reported, and a run of zero protons is skipped.
    const std::uint64_t missing = tally.n_particles > binned ? tally.n_particles - binned : 0;
    if (tally.n_particles > 0 &&
        static_cast<double>(missing) > kMissingWarningFraction * static_cast<double>(tally.n_particles)) {
        warn(fmt::format(
            "{}% of protons missed the detector ({} of {}: {} crossed its plane outside it, {} left "
            "the domain, {} ran out of steps)",
            fixed(100.0 * static_cast<double>(missing) / static_cast<double>(tally.n_particles), 1), missing,
            tally.n_particles, off, tally.exits, tally.out_of_steps));
    }
}

Result<std::unique_ptr<RunRecorder>> RunRecorder::open(const RecorderStart& start) {
    auto dir = RunDir::open(start.root, start.overwrite, start.resume);
    // If the directory cannot be opened, the function returns before any tee or metadata is
    // touched.
    if (!dir) return fail(std::move(dir.error()));
    // A run still being followed loses its tee to the new one.
    if (!start.batch) detach_log_tee();
    if (auto tee = attach_log_tee(dir->layout().log()); !tee) {
        // In batch mode a failed log tee fails the open. Otherwise it is only a warning, and the
        // run continues without its log file.
        if (start.batch) return fail(std::move(tee.error()));
        log::warn(kTarget, "Failed to attach log tee: {}", tee.error().message());
    }
    auto metadata = RunMetadata::new_running(start.run_name, start.deck_path, start.argv);
    if (!start.overrides.empty()) {
        std::vector<CliOverrideRecord> records;
        // Overrides are recorded in the order given, as key and value only.
        for (const auto& o : start.overrides) records.push_back({o.key, o.value});
        metadata.cli_overrides = std::move(records);
    }
    // A failed first write aborts only a batch run. An interactive run continues, and later writes
    // try again.
    if (auto written = dir->write_metadata(metadata); !written && start.batch)
        return fail(std::move(written.error()));
    if (start.batch) log::info(kTarget, "Run directory: {}", debug(dir->root()));
    return std::unique_ptr<RunRecorder>(new RunRecorder(std::move(*dir), std::move(metadata)));
}

// Write errors are discarded here; the final write in on_end or failed() carries the whole record
// again.
void RunRecorder::write_quietly() const { (void)dir_.write_metadata(metadata_); }

void RunRecorder::record_engine(const engine::EngineDescription& d) {
    HardwareInfo& hw = metadata_.hardware;
    // A positive thread count marks a CPU engine: the device is recorded as its CPU, together with
    // the instruction set and threads. Otherwise the device is recorded as the GPU. The Vulkan
    // version is recorded only when the engine reports one.
    if (d.threads > 0) {
        hw.cpu = d.device;
        hw.instruction_set = d.instruction_set;
        hw.threads = d.threads;
    } else {
        hw.gpu = d.device;
    }
    if (!d.api_version.empty()) hw.vulkan_api_version = d.api_version;
    hw.backend = d.backend;
    write_quietly();
}

void RunRecorder::set_outputs(imaging::OutputPrefs prefs, imaging::RenderSettings settings) {
    // Kept for on_end, which uses whatever these hold when it runs, so this must be called before
    // the run ends.
    prefs_ = std::move(prefs);
    settings_ = settings;
}

Result<void> RunRecorder::on_loaded(const setup::LoadedSimulation& sim) {
    auto& inputs = metadata_.input_files;
    inputs.field_path = sim.field_path.string();
    inputs.field_sha256 = digest_or_none(sim.field_path);
    if (sim.e_field_path) {
        inputs.e_field_path = sim.e_field_path->string();
        inputs.e_field_sha256 = digest_or_none(*sim.e_field_path);
    }
    // The input paths and digests are written before the deck is copied, so they are on record
    // even if the copy fails.
    write_quietly();

    const Layout layout = dir_.layout();
    const std::string copy_name = layout::input_deck_name(sim.deck_path);
    const fs::path copy_path = layout.path(copy_name);
    // Written to a temporary name and renamed, so the run directory never holds
    // half a deck and a symbolic link at the name is replaced, not written through.
    auto text = sim.options.deck_text ? Result<std::string>(*sim.options.deck_text)
                                      : read_regular_file(sim.deck_path, kMaxDeckBytes);
    // A read error is carried into the same result, so either failure gets the "Failed to copy the
    // input deck" context.
    auto copied =
        text ? replace_file(copy_path, *text) : Result<void>(std::unexpected(std::move(text.error())));
    // failed() marks the run failed and writes the metadata before the error is returned.
    if (!copied) return failed(std::move(copied.error()).context("Failed to copy the input deck"));
    log::info(kTarget, "Saved input deck       → {}", copy_path.string());
    // The copy's name is recorded, relative to the run root, only once the copy exists.
    metadata_.outputs.input_deck = copy_name;

    const fs::path resolved_path = layout.resolved_config();
    if (auto r = json::replace_file(resolved_path, sim.config.to_json_text()); !r) {
        return failed(std::move(r.error()).context("Failed to write resolved_config.json"));
    }
    log::info(kTarget, "Saved resolved config  → {}", resolved_path.string());

    for (const std::string& w : sim.warnings) metadata_.warnings.push_back(w);
    metadata_.seed_used = sim.config.source.seed_used;
    NumericsInfo numerics;
    numerics.dt_s = sim.config.dt_s;
    numerics.max_steps = sim.config.max_steps;
    numerics.straight_flight = sim.config.straight_flight;
    numerics.accuracy_m = sim.config.accuracy_m;
    metadata_.numerics = numerics;
    // The error estimates are filled in only when the time-step setup produced an accuracy
    // estimate.
    if (const auto& estimate = sim.dt.accuracy) {
        metadata_.numerics->estimated_error_m = estimate->median_m;
        metadata_.numerics->estimated_max_error_m = estimate->max_m;
    }
    write_quietly();
    // The particle count of 0 is a placeholder that on_end replaces with the run's real count.
    export_info_ = export_info(sim, 0);
    // Kept so that on_end can build the stack layer images.
    stack_ = sim.stack;
    return {};
}

Result<void> RunRecorder::failed(Error error) {
    // Whatever failed, the metadata must not read "running" or "complete".
    metadata_.run.status = "failed";
    // The one-line error goes into run.error and the full report into the warnings.
    metadata_.run.completed_at = clock::rfc3339_utc(clock::now());
    metadata_.run.error = error.one_line();
    metadata_.warnings.push_back(error.report());
    // A failed write is only logged; the error returned is always the original one.
    if (auto w = dir_.write_metadata(metadata_); !w) {
        log::error(kTarget, "Failed to write metadata.json: {}", w.error().message());
    }
    return fail(std::move(error));
}

void RunRecorder::record_failed(const Error& error) {
    // Once ended() reports the run over, a later failure does not overwrite the record, so the
    // first end recorded stands.
    if (!ended()) (void)failed(error);
}

void RunRecorder::record_interrupted(const Error& reason) {
    if (ended()) return;
    // Unlike failed(), an interruption leaves completed_at unset and adds only the error's message
    // to the warnings.
    metadata_.run.status = "interrupted";
    metadata_.run.error = reason.one_line();
    metadata_.warnings.push_back(reason.message());
    if (auto w = dir_.write_metadata(metadata_); !w) {
        log::error(kTarget, "Failed to write metadata.json: {}", w.error().message());
    }
}

// A recorder destroyed before the run ended records an interruption; after an end, the ended()
// check leaves the record as it is.
RunRecorder::~RunRecorder() { record_interrupted(Error("The run ended before it finished")); }

void RunRecorder::on_failed(const engine::RunFailure& failure) {
    switch (failure.kind) {
        case engine::RunFailure::Kind::Interrupted:
            // A stop signal is recorded as "interrupted": a run directory is never left reading "running" by
            // one.
            record_interrupted(failure.error);
            break;
        // Result and step failures are recorded as "failed".
        case engine::RunFailure::Kind::Results:
        case engine::RunFailure::Kind::Step:
            record_failed(failure.error);
            break;
    }
}

Result<void> RunRecorder::on_end(const engine::RunResult& result) {
    // Without on_loaded there is no export info, so the run is marked failed.
    if (!export_info_) return failed(Error("No simulation loaded"));
    imaging::RunExportInfo info = *export_info_;
    // The real particle count replaces the placeholder before fill_undeflected completes the info.
    info.sim_params.n_particles = result.n_particles;
    imaging::fill_undeflected(info);
    const imaging::RunFilePaths paths = run_file_paths(dir_.layout());

    const auto& raw = result.counts;
    auto processed = imaging::export_run_counts(paths, raw, info, settings_, prefs_);
    if (!processed) return failed(std::move(processed.error()).context("Export failed"));
    // The counts are summed in 64 bits, so a large count image cannot overflow a 32-bit total.
    const std::uint64_t total = std::accumulate(raw.begin(), raw.end(), std::uint64_t{0});
    log::info(kTarget, "Total detector hits: {}", total);
    OutputFiles& outputs = metadata_.outputs;
    // Output names are recorded only for the files the preferences asked for.
    if (prefs_.raw_counts) outputs.raw_counts = std::string(layout::kRawCounts);
    if (prefs_.processed_counts) outputs.processed_counts = std::string(layout::kProcessedCounts);
    if (prefs_.png) outputs.radiograph_png = std::string(layout::kRadiographPng);

    const engine::PushCounters& c = result.counters;
    const imaging::ProtonTally tally{result.n_particles, c.hits, c.exits, c.out_of_steps};
    // Outcomes are recorded before the extras are written, so their warnings are already in the
    // metadata if a later step fails.
    record_outcomes(tally, total, metadata_);
    std::vector<imaging::StackLayerImage> stack;
    if (stack_) {
        const imaging::DetectorGrid grid = info.grid();
        // Pixel pitches are converted from µm to m; a 50 µm × 50 µm pixel gives 2.5e-9 m².
        const double pixel_area_m2 = grid.pixel_pitch_y_um * 1e-6 * grid.pixel_pitch_z_um * 1e-6;
        auto images = imaging::stack_layer_images(*stack_, result.stack_images, info.width_px, info.height_px,
                                                  pixel_area_m2);
        if (!images) return failed(std::move(images.error()).context("Failed to make the stack images"));
        stack = std::move(*images);
        for (const imaging::StackLayerImage& l : stack) {
            double peak = 0.0, total = 0.0;
            for (double v : l.values) {
                peak = std::max(peak, v);
                total += v;
            }
            // Track layers log their summed value, and dose layers log their peak.
            if (l.tracks) {
                log::info(kTarget, "Stack {} ({}): {} tracks", l.name, imaging::stack_band_text(l), total);
            } else {
                log::info(kTarget, "Stack {} ({}): peak dose {} Gy", l.name, imaging::stack_band_text(l),
                          sci(peak, 3));
            }
        }
    }
    std::optional<imaging::HitSample> sample;
    if (prefs_.hits) {
        // The sample is planned over every crossing, with the max_hits cap. A missing seed falls
        // back to 0, so the sample is still repeatable.
        auto planned = imaging::plan_hit_sample(result.crossings, prefs_.max_hits, prefs_.seed.value_or(0));
        if (!planned) return failed(std::move(planned.error()).context("Failed to read the crossings"));
        sample = *planned;
        // The hit table is recorded even when nothing was dropped; its fraction is then 1.
        metadata_.hit_table = HitTableInfo{sample->rows, sample->crossings, sample->fraction(), prefs_.max_hits};
        if (sample->sampled()) {
            std::string text = fmt::format(
                "The hit tables hold a sample of {} of the {} crossings of the detector plane (sampling fraction "
                "{}, output.max_hits = {}); counts and diagnostics are over every proton",
                sample->rows, sample->crossings, display(sample->fraction()), *prefs_.max_hits);
            log::warn(kTarget, "{}", text);
            metadata_.warnings.push_back(std::move(text));
        }
    }
    std::optional<imaging::HitTableSource> table;
    if (sample) table.emplace(imaging::HitTableSource{result.crossings, *sample});
    imaging::WrittenExtras written;
    auto extras =
        imaging::write_run_extras(paths, raw, *processed, table, info, tally, prefs_, settings_, written, stack);
    // Written files are recorded before the extras' result is checked, so files made before a
    // failure still appear in the failed record.
    if (written.hits_csv) outputs.hits_csv = std::string(layout::kHitsCsv);
    if (written.radiograph_h5) outputs.radiograph_h5 = std::string(layout::kRadiographH5);
    if (written.figure_png) outputs.radiograph_figure_png = std::string(layout::kFigurePng);
    if (written.stack_figure_png) outputs.stack_figure_png = std::string(layout::kStackFigurePng);
    if (!extras) return failed(std::move(extras.error()));
    // The diagnostics cover every binned proton, not the hit-table sample.
    auto diagnostics = binned_hit_diagnostics(result.crossings, total, result.n_particles);
    if (!diagnostics) return failed(std::move(diagnostics.error()).context("Failed to read the crossings"));
    metadata_.diagnostics = *diagnostics;
    metadata_.performance = PerfInfo{result.elapsed_s};
    if (metadata_.numerics && result.total_steps) {
        metadata_.numerics->total_steps = *result.total_steps;
        // Steps per second is computed only for a positive push time; for example, 2e9 steps in 4
        // s gives 5e8.
        if (result.push_s > 0.0)
            metadata_.numerics->steps_per_second = double(*result.total_steps) / result.push_s;
    }
    // The run is marked complete only after every export has succeeded.
    metadata_.run.status = "complete";
    metadata_.run.completed_at = clock::rfc3339_utc(clock::now());
    metadata_.render = render_provenance(settings_, "gpu_detector_texture");
    metadata_.counts_format = CountsFormat{CountsBinarySpec::raw_counts(info.width_px, info.height_px),
                                           CountsBinarySpec::processed_counts(info.width_px, info.height_px)};

    // A failed final write turns into a failed run, and failed() then tries to write once more.
    if (auto written_md = dir_.write_metadata(metadata_); !written_md) {
        return failed(std::move(written_md.error()).context("Failed to write final metadata"));
    }
    log::info(kTarget, "Wrote metadata.json    → {}", debug(dir_.metadata_path()));
    return {};
}

}  // namespace tarvosk::run_dir
