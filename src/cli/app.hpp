// The application object shared by the headless batch run and the viewer: what
// the command line gave, the optional run directory with its metadata, the render
// settings, the GPU renderer and the configuration of the loaded simulation.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "gpu/context.hpp"
#include "gpu/renderer.hpp"
#include "imaging/render_settings.hpp"
#include "loaders/config/sim_config.hpp"
#include "loaders/field/field_data.hpp"
#include "loaders/particles/particle_data.hpp"
#include "overrides/overrides.hpp"
#include "run_dir/metadata.hpp"
#include "run_dir/run_dir.hpp"

namespace tarvosk::cli {

class App {
public:
    using Clock = std::chrono::steady_clock;

    // Takes the output directory, deck path and overrides from `args`; records now
    // as the run start. Creates nothing on the GPU.
    App(const CliArgs& args, std::optional<run_dir::RunDir> run_dir,
        std::optional<run_dir::RunMetadata> run_metadata, std::vector<std::string> argv);

    // Makes the current deck a ready-to-run simulation on the renderer: the three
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
    //  3. field and particles to the renderer, the push parameters, the compute
    //     pipeline. Keeps the configuration as the loaded one.
    Result<void> upload_to_renderer();

    // Writes the recorded hits as "{name}_{unix seconds}.csv" into the output
    // directory (created with its parents when missing); returns the CSV path.
    Result<std::filesystem::path> export_to_output_dir(std::string_view name);

    // Seconds since the run start (whole seconds plus nanoseconds / 1e9).
    double elapsed_seconds() const;

    std::optional<run_dir::RunMetadata> run_metadata;
    std::optional<Clock::time_point> run_start;
    std::shared_ptr<const gpu::context::VulkanContext> context;
    std::unique_ptr<gpu::renderer::Renderer> renderer;
    std::optional<loaders::config::SimConfig> loaded_config;
    std::filesystem::path output_dir;
    std::vector<std::string> argv;
    std::vector<overrides::ConfigOverride> overrides;
    std::optional<std::filesystem::path> deck_path;
    std::optional<run_dir::RunDir> run_dir;
    imaging::RenderSettings render_settings;

private:
    // Rewrites metadata.json when there is a run directory; a failure is ignored.
    void write_metadata_quietly() const;

    // What the stages hand on to each other; empty outside load_simulation.
    struct Pending {
        loaders::config::SimConfig config;
        loaders::field::FieldData field;
        std::array<double, 3> detector_center{};
        std::optional<loaders::particles::ParticleData> particles;
    };
    std::optional<Pending> pending_;
};

// Where the protons start: the source geometry's position or centre. A parallel
// beam without a centre gets one: the field box centre moved back by the source
// distance along the beam, or (-0.1, 0, 0) with a warning when there is no
// distance either. The derived centre is written into the configuration.
std::array<float, 3> resolve_source_position(loaders::config::SimConfig& config,
                                             const loaders::field::FieldData& field);

// The detector plane's centre: as given, or, for a detector given by its distance,
// the field box face the beam leaves through plus the distance along the beam
// (written into the configuration). Neither: "Detector center not resolved — set
// center_mm in the detector block".
Result<std::array<double, 3>> resolve_detector_center(loaders::config::SimConfig& config,
                                                      const loaders::field::FieldData& field);

}  // namespace tarvosk::cli
