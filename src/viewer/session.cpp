/*
 * Wraps an engine::Run for the viewer and registers the session as one of its observers, so a
 * completed display triggers an automatic radiograph export. A panel run can attach a
 * run-directory recorder as a second observer. Loading a deck reads it with the session's
 * overrides, loads it into the run, and derives render settings from the simulation's output
 * preferences; every PNG export then uses those settings and export_info. The event loop calls
 * after_frame each frame, which reports the finishing transition once and detaches the log tee.
 * The destructor removes both observers, calling record_interrupted on the recorder first.
 */
#include "viewer/session.hpp"

#include "common/format.hpp"
#include "common/log.hpp"
#include "run_dir/logger.hpp"
#include "run_dir/outputs.hpp"
#include "setup/simulation.hpp"

namespace tarvosk::viewer {

namespace fs = std::filesystem;

namespace {

// Log target for the session's own messages.
constexpr std::string_view kTarget = "tarvosk";
// The completion export keeps the target of the renderer that made it.
constexpr std::string_view kRendererTarget = "tarvosk::gpu::renderer";

}  // namespace

RunSession::RunSession(std::unique_ptr<engine::PushEngine> engine, SessionOptions options)
    : run_(std::move(engine)), options_(std::move(options)) {
    // Registered here so on_display_complete fires for every run; the destructor removes it.
    run_.add_observer(*this);
}

RunSession::~RunSession() {
    // Any attached recorder gets record_interrupted on destruction, whether or not the run
    // finished. It is then detached before the unique_ptr frees it.
    if (recorder_) {
        recorder_->record_interrupted(Error("The viewer was closed before the run finished"));
        run_.remove_observer(*recorder_);
    }
    run_.remove_observer(*this);
}

Result<void> RunSession::open_run_directory(const std::string& deck, const std::string& out) {
    // For "decks/lead.toml" the stem is "lead". A path with an empty stem, such as "", falls back
    // to "gui_run".
    const std::string stem = fs::path(deck).stem().string();
    run_dir::RecorderStart start;
    start.root = out;
    start.run_name = stem.empty() ? "gui_run" : stem;
    start.deck_path = deck;
    start.argv = options_.argv;
    start.overrides = options_.overrides;
    start.batch = false;
    // The new recorder is opened before the old one is touched, so a failure here leaves the
    // current recorder attached and unchanged.
    auto recorder = run_dir::RunRecorder::open(start);
    if (!recorder) return fail(std::move(recorder.error()));
    (*recorder)->record_engine(run_.engine().describe());
    // The old recorder is interrupted and detached before the assignment below destroys it, so the
    // run never keeps a reference to a freed observer.
    if (recorder_) {
        recorder_->record_interrupted(Error("A new run was started from the panel before it finished"));
        run_.remove_observer(*recorder_);
    }
    recorder_ = std::move(*recorder);
    run_.add_observer(*recorder_);
    return {};
}

Result<void> RunSession::load(const fs::path& deck) {
    // The deck path is kept even when loading fails.
    deck_ = deck;
    // The lambda gathers every failure into one Result, so the recorder bookkeeping below runs
    // once for any failing step.
    auto loaded = [&]() -> Result<void> {
        setup::LoadOptions options;
        options.hits = options_.hits;
        options.strict = options_.strict;
        auto read = setup::load(deck, options_.overrides, options, setup::Stage::Read);
        if (!read) return fail(std::move(read.error()));
        if (auto r = run_.load(std::move(*read)); !r) return r;
        auto prefs = run_dir::output_prefs(*run_.simulation());
        if (!prefs) return fail(std::move(prefs.error()));
        // Settings start from defaults with the deck's preferences applied, so no value from a
        // previous deck carries over.
        render_settings_ = prefs->apply(imaging::RenderSettings{});
        if (recorder_) recorder_->set_outputs(*prefs, render_settings_);
        return {};
    }();
    // Without a recorder a failure is only returned. With one, the failure is recorded and the log
    // tee ends.
    if (!loaded && recorder_) {
        recorder_->record_failed(loaded.error());
        run_dir::detach_log_tee();
    }
    return loaded;
}

bool RunSession::after_frame() {
    // Captured before after_frame so that true is returned only on the frame that finishes. If the
    // run was not finished before and is finished after, the result is true; if it was already
    // finished, the result is false.
    const bool was_finished = run_.finished();
    auto ended = run_.after_frame();
    if (was_finished || !run_.finished()) return false;
    // A failed finalization is logged only; the tee is still detached and the frame still counts
    // as finishing.
    if (!ended) log::error(kTarget, "Failed to finalize the run directory: {}", ended.error().message());
    run_dir::detach_log_tee();
    return true;
}

imaging::RunExportInfo RunSession::export_info() const {
    const setup::LoadedSimulation* sim = run_.simulation();
    // With no simulation loaded, a default-constructed info is returned.
    if (!sim) return {};
    return run_dir::export_info(*sim, run_.engine().particle_count());
}

Result<fs::path> RunSession::export_png(const fs::path& dir) {
    auto counts = run_.engine().read_counts();
    if (!counts) return fail(std::move(counts.error()));
    return imaging::export_radiograph(dir, *counts, export_info(), render_settings_);
}

Result<fs::path> RunSession::export_hit_table(std::string_view name) {
    // Without a simulation, max_hits stays empty and the sample seed falls back to 0.
    const physics::CrossingSource crossings = run_.crossings();
    std::optional<std::uint64_t> max_hits;
    std::optional<std::uint64_t> seed;
    if (const setup::LoadedSimulation* sim = run_.simulation()) {
        max_hits = sim->outputs.output.max_hits;
        seed = sim->config.source.seed_used;
    }
    auto sample = imaging::plan_hit_sample(crossings, max_hits, seed.value_or(0));
    if (!sample) return fail(std::move(sample.error()));
    // Goes to the session's output directory, unlike export_png, which takes its directory from
    // the caller.
    return imaging::export_hit_table_to(options_.output_dir, name, crossings, *sample, export_info());
}

void RunSession::on_display_complete(const Result<std::vector<std::uint32_t>>& counts) {
    auto exported = [&]() -> Result<fs::path> {
        // Both failure cases end in the warning below rather than propagating, because an observer
        // callback has no caller to return to.
        if (!run_.simulation()) return fail("no simulation loaded");
        if (!counts) return fail(counts.error());
        return imaging::export_radiograph(auto_export_dir, *counts, export_info(), render_settings_);
    }();
    if (exported) {
        // Logged under the renderer's target, matching the completion export's origin.
        log::info(kRendererTarget, "Auto-exported radiograph to {}", debug(*exported));
    } else {
        log::warn(kRendererTarget, "Failed to auto-export PNG: {}", exported.error().message());
    }
}

}  // namespace tarvosk::viewer
