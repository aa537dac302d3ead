// The viewer's runs, without the window: the push engine's Run, the deck of the
// command line or of a panel run loaded into it, a panel run's run directory
// (its recorder is the same as a batch run's), the radiograph exported when the
// display completes, and the exports the keys and the panel ask for. The event
// loop drives it frame by frame; tests drive it without a window.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "engine/run.hpp"
#include "imaging/exports.hpp"
#include "imaging/render_settings.hpp"
#include "overrides/overrides.hpp"
#include "run_dir/recorder.hpp"

namespace tarvosk::viewer {

struct SessionOptions {
    std::vector<std::string> argv;                     // recorded in a panel run's metadata.json
    std::vector<overrides::ConfigOverride> overrides;  // applied to every deck loaded
    std::filesystem::path output_dir = "output";       // where the keys' exports go
    bool hits = false;                                 // `--hits`
    bool strict = false;                               // `--strict`: every unknown deck key is an error
};

class RunSession final : public engine::RunObserver {
public:
    RunSession(std::unique_ptr<engine::PushEngine> engine, SessionOptions options);
    RunSession(const RunSession&) = delete;
    RunSession& operator=(const RunSession&) = delete;
    ~RunSession() override;

    engine::Run& run() { return run_; }
    const engine::Run& run() const { return run_; }

    // A panel run's directory `out`, never overwritten: the log tee, metadata.json
    // "running" with the push engine; its recorder joins the run (instead of an
    // earlier panel run's). The run is named after the deck's stem, else "gui_run".
    Result<void> open_run_directory(const std::string& deck, const std::string& out);
    // Reads a deck and loads it into the run; the render settings come from its
    // [render] table. The engine's load clears the count image and the counters,
    // so every run starts from nothing. A panel run's log tee ends when it fails.
    Result<void> load(const std::filesystem::path& deck);
    // After every frame: the run's after_frame; when the run finished in it, a
    // failed end is logged ("Failed to finalize the run directory: {}") and a
    // panel run's log tee ends. True when the run finished in this frame.
    bool after_frame();

    const std::optional<std::filesystem::path>& deck() const { return deck_; }
    // The current panel run's directory, if any.
    const run_dir::RunRecorder* recorder() const { return recorder_.get(); }
    const std::filesystem::path& output_dir() const { return options_.output_dir; }
    const imaging::RenderSettings& render_settings() const { return render_settings_; }
    // What the exports record about the loaded simulation.
    imaging::RunExportInfo export_info() const;

    // A timestamped radiograph of the count image into `dir` (the P key, the
    // panel's export, the close request); returns the PNG's path.
    Result<std::filesystem::path> export_png(const std::filesystem::path& dir);
    // The hit table "{name}_{unix seconds}.csv" in the output directory (the S key).
    Result<std::filesystem::path> export_hit_table(std::string_view name);

    // Where the radiograph goes when the display completes (relative to the
    // working directory).
    std::filesystem::path auto_export_dir = "output/png";

    // engine::RunObserver: the radiograph exported when the display completes.
    void on_display_complete(const Result<std::vector<std::uint32_t>>& counts) override;

private:
    engine::Run run_;
    SessionOptions options_;
    std::unique_ptr<run_dir::RunRecorder> recorder_;
    std::optional<std::filesystem::path> deck_;
    imaging::RenderSettings render_settings_;
};

}  // namespace tarvosk::viewer
