// The application object shared by the headless batch run and the viewer: what
// the command line gave, the optional run directory with its metadata, the render
// settings, the push engine and the loaded simulation.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "engine/push_engine.hpp"
#include "imaging/exports.hpp"
#include "imaging/render_settings.hpp"
#include "overrides/overrides.hpp"
#include "run_dir/metadata.hpp"
#include "run_dir/run_dir.hpp"
#include "setup/simulation.hpp"

namespace tarvosk::cli {

class App {
public:
    using Clock = std::chrono::steady_clock;

    // Takes the output directory, deck path and overrides from `args`; records now
    // as the run start. Creates no engine.
    App(const CliArgs& args, std::optional<run_dir::RunDir> run_dir,
        std::optional<run_dir::RunMetadata> run_metadata, std::vector<std::string> argv);

    // Makes the current deck a ready-to-run simulation on the engine: the three
    // stages below, in order. Without a deck path it does nothing.
    Result<void> load_simulation();

    // The stages of load_simulation, public so that their cost can be measured
    // one by one. Each needs the one before it.
    //  1. configuration: the deck with its overrides, the field (scaled), the
    //     source position and detector centre, the time step, the run directory's
    //     deck copy, resolved_config.json and metadata, the experiment summary.
    Result<void> load_configuration();
    //  2. the source protons.
    Result<void> generate_particles();
    //  3. field, particles and push parameters to the engine.
    Result<void> upload_to_engine();

    // What the exports record about the loaded simulation.
    imaging::RunExportInfo export_info() const;

    // Writes the recorded hits as "{name}_{unix seconds}.csv" into the output
    // directory (created with its parents when missing); returns the CSV path.
    Result<std::filesystem::path> export_to_output_dir(std::string_view name);

    // Seconds since the run start (whole seconds plus nanoseconds / 1e9).
    double elapsed_seconds() const;

    std::optional<run_dir::RunMetadata> run_metadata;
    std::optional<Clock::time_point> run_start;
    std::unique_ptr<engine::PushEngine> engine;
    // The simulation of the current deck: set by load_configuration, its protons
    // by generate_particles; `loaded` once the engine has it.
    std::optional<setup::LoadedSimulation> simulation;
    bool loaded = false;
    std::filesystem::path output_dir;
    std::vector<std::string> argv;
    std::vector<overrides::ConfigOverride> overrides;
    std::optional<std::filesystem::path> deck_path;
    std::optional<run_dir::RunDir> run_dir;
    imaging::RenderSettings render_settings;
    // How the deck is read (a run's load; the command line's engine and --hits).
    setup::LoadOptions load_options;

private:
    // Rewrites metadata.json when there is a run directory; a failure is ignored.
    void write_metadata_quietly() const;
};

}  // namespace tarvosk::cli
