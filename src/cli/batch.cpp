#include "cli/batch.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <numeric>

#include "cli/app.hpp"
#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "gpu/context.hpp"
#include "imaging/exports.hpp"
#include "imaging/run_extras.hpp"
#include "run_dir/logger.hpp"

namespace tarvosk::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarvosk";

}  // namespace

std::string run_name(std::string_view output_dir) {
    // The last component that is neither "." nor a root; ".." or nothing gives "run".
    std::string last;
    for (const fs::path& part : fs::path(output_dir)) {
        const std::string text = part.string();
        if (text.empty() || text == ".") continue;
        last = part.has_root_directory() || part.has_root_name() ? std::string() : text;
    }
    if (last.empty() || last == "..") return "run";
    return last;
}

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

#if TARVOSK_HAVE_GPU
namespace {

// Context, renderer, load, push, export: everything after the run start-up.
Result<void> drive(const CliArgs& args, std::optional<RunStart> run, const std::vector<std::string>& argv) {
    auto context = gpu::context::VulkanContext::new_headless();
    if (!context) return fail(std::move(context.error()));
    log::info(kTarget, "Vulkan initialized (headless): {}", (*context)->device_name);

    auto renderer = gpu::renderer::Renderer::new_headless(*context);
    if (!renderer) return fail(std::move(renderer.error()));
    log::info(kTarget, "Renderer created (headless)");

    std::optional<run_dir::RunDir> dir;
    std::optional<run_dir::RunMetadata> metadata;
    if (run) {
        dir = std::move(run->dir);
        metadata = std::move(run->metadata);
    }
    App app(args, std::move(dir), std::move(metadata), argv);
    app.context = *context;
    app.renderer = std::move(*renderer);

    if (app.run_metadata) {
        app.run_metadata->hardware.gpu = (*context)->device_name;
        app.run_metadata->hardware.vulkan_api_version = (*context)->vulkan_api_version();
        if (app.run_dir) (void)app.run_dir->write_metadata(*app.run_metadata);
    }

    if (auto loaded = app.load_simulation(); !loaded) {
        log::error(kTarget, "Failed to load simulation: {}", loaded.error().message());
        return loaded;
    }
    // The deck's [render] and [output] tables and `--hits`.
    auto prefs = imaging::load_output_prefs(app.deck_path, args.hits);
    if (!prefs) return fail(std::move(prefs.error()));
    if (app.loaded_config) prefs->seed = app.loaded_config->source.seed;
    app.render_settings = app.renderer->render_settings = prefs->apply(app.render_settings);

    gpu::renderer::Renderer& r = *app.renderer;
    r.start_simulation();
    log::info(kTarget, "Simulation started");
    for (;;) {
        auto done = r.run_compute_step();
        if (!done) return fail(std::move(done.error()));
        if (*done) break;
    }
    const double elapsed = app.elapsed_seconds();
    log::info(kTarget, "Simulation complete in {}s", fixed(elapsed, 2));

    if (app.run_dir && app.run_metadata) {
        finalize_run_dir_export(r, *app.run_dir, *app.run_metadata, app.render_settings, elapsed, *prefs);
        if (auto written = app.run_dir->write_metadata(*app.run_metadata); !written) return written;
    } else {
        const std::string label = export_label(args.config_path);
        if (auto csv = app.export_to_output_dir(label)) {
            log::info(kTarget, "Exported to: {}", debug(*csv));
        } else {
            log::error(kTarget, "Export failed: {}", csv.error().message());
        }
        if (auto png = r.export_detector_png(app.output_dir, app.render_settings)) {
            log::info(kTarget, "PNG exported to: {}", debug(*png));
        } else {
            log::error(kTarget, "Failed to export PNG: {}", png.error().message());
        }
    }

    r.cleanup();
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

void finalize_run_dir_export(gpu::renderer::Renderer& renderer, const run_dir::RunDir& dir,
                             run_dir::RunMetadata& metadata, const imaging::RenderSettings& settings,
                             double elapsed_s, const imaging::OutputPrefs& prefs) {
    if (auto exported = renderer.export_to_run_dir(dir, settings, prefs)) {
        const auto& raw = exported->raw;
        const std::uint64_t total = std::accumulate(raw.begin(), raw.end(), std::uint64_t{0});
        log::info(kTarget, "Total detector hits: {}", total);
        if (prefs.raw_counts) metadata.outputs.raw_counts = "counts/raw_counts.bin";
        if (prefs.processed_counts) metadata.outputs.processed_counts = "counts/processed_counts.bin";
        if (prefs.png) metadata.outputs.radiograph_png = "images/radiograph.png";
        const auto hits = renderer.read_detector_hits().value_or(std::vector<physics::DetectorHit>{});
        const auto [crossings, exits] = renderer.hit_exit_counts();
        imaging::write_run_extras(dir, raw, exported->processed, hits, renderer.export_info(),
                                  {renderer.sim_params.n_particles, crossings, exits}, prefs, settings,
                                  metadata.outputs);
    } else {
        log::error(kTarget, "Export failed: {}", exported.error().message());
    }

    if (auto diagnostics = renderer.compute_hit_diagnostics()) {
        metadata.diagnostics = *diagnostics;
    } else {
        metadata.diagnostics.reset();
    }
    metadata.performance = run_dir::PerfInfo{elapsed_s};
    metadata.run.status = "complete";
    metadata.run.completed_at = clock::rfc3339_utc(clock::now());
    metadata.render = imaging::render_provenance(settings, "gpu_detector_texture");
    metadata.counts_format = run_dir::CountsFormat{run_dir::CountsBinarySpec::raw_counts(),
                                                   run_dir::CountsBinarySpec::processed_counts()};

    if (auto written = dir.write_metadata(metadata); !written) {
        log::error(kTarget, "Failed to write final metadata: {}", written.error().message());
        return;
    }
    log::info(kTarget, "Wrote metadata.json    → {}", debug(dir.metadata_path()));
}
#endif  // TARVOSK_HAVE_GPU

std::string export_label(const std::optional<std::string>& config_path) {
    if (config_path) {
        const std::string stem = fs::path(*config_path).stem().string();
        if (!stem.empty()) return stem;
    }
    return "output";
}

}  // namespace tarvosk::cli
