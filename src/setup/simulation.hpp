// Simulation setup: a deck (TOML, or legacy JSON) with its overrides becomes one
// LoadedSimulation — the resolved configuration, the scaled field, the source and
// detector placement, the time step, the experiment summary, the warnings and the
// sampled protons. The batch run, explain, the viewer and every push backend start
// from it. No GPU and no run directory here.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "loaders/config/sim_config.hpp"
#include "loaders/field/field_data.hpp"
#include "loaders/particles/particle_data.hpp"
#include "overrides/overrides.hpp"
#include "physics/layouts.hpp"
#include "setup/timestep.hpp"

namespace tarvosk::setup {

struct LoadedSimulation {
    std::filesystem::path deck_path;
    // The resolved configuration with the derived beam centre, detector centre and
    // time step written in.
    loaders::config::SimConfig config;
    // B and E after scale_B and scale_E (E merged from its separate file when given).
    loaders::field::FieldData field;
    std::filesystem::path field_path;
    std::optional<std::filesystem::path> e_field_path;
    std::array<float, 3> source_position{};
    // The detector plane's centre; none only for a simulation resolved for
    // explain whose detector gives neither a centre nor a distance.
    std::optional<std::array<double, 3>> detector_center;
    // The time-step candidates; dt_s in the configuration is the one used.
    DtCandidates dt;
    // The experiment summary, one line each, ready to log or print.
    std::vector<std::string> summary;
    // Warnings for metadata.json, each already logged at warn level: those of
    // reading the deck (unknown keys, defaults, deprecated keys), then those of the
    // setup (a supplied dt far above the recommended one, a field that does not
    // fall to zero at the box faces, a beam wider than the field box).
    std::vector<std::string> warnings;
    // The sampled protons; empty until generate_particles.
    std::optional<loaders::particles::ParticleData> particles;
};

// Input files are found beside the deck ("." when it has no directory); an
// absolute path stays as it is.
std::filesystem::path beside_deck(const std::filesystem::path& deck, const std::filesystem::path& file);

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

// How much the setup tells the log: a run narrates every stage; explain prints
// its own lines and keeps the log quiet.
enum class Narration { Log, Quiet };

// The field file of a configuration, resolved beside the deck (a BFLD file or
// openPMD output, as field.format says or the file tells), with the separate E
// file merged in when the configuration names one. Unscaled. `field_path` is the
// file read: for a file-based openPMD series, the iteration's own file.
struct FieldFiles {
    loaders::field::FieldData field;
    std::filesystem::path field_path;
    std::optional<std::filesystem::path> e_field_path;
};
Result<FieldFiles> load_field_files(const std::filesystem::path& deck,
                                    const loaders::config::SimConfig& config, Narration narration);

// Completes a configuration with its loaded field: scales, source position,
// detector centre (required unless `require_detector` is false), time step,
// summary and warnings. No particles.
Result<LoadedSimulation> resolve(const std::filesystem::path& deck, loaders::config::SimConfig config,
                                 FieldFiles files, bool require_detector, Narration narration);

// Deck and overrides to a LoadedSimulation without particles, narrating each stage
// in the log ("Loading simulation from: …", the field, the time step).
Result<LoadedSimulation> load_configuration(const std::filesystem::path& deck,
                                            std::span<const overrides::ConfigOverride> overrides);

// Samples the protons of the loaded configuration.
Result<void> generate_particles(LoadedSimulation& simulation);

// The push parameters of a loaded simulation: time step, step budget, field box
// and detector plane (particle count and steps per dispatch are the engine's).
physics::SimParams push_params(const LoadedSimulation& simulation);

}  // namespace tarvosk::setup
