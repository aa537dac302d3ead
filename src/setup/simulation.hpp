// Simulation setup: a deck (TOML, or legacy JSON) with its overrides becomes one
// LoadedSimulation — the engine choice, the output choices, the resolved
// configuration, the scaled field, the source and detector placement, the time
// step, the experiment summary, the warnings and the sampled protons. setup::load
// is the one place that reads a deck: the batch run, the viewer and its panel,
// explain, validate, sweeps and the benchmarks all start from it. No GPU and no
// run directory here.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "loaders/config/deck.hpp"
#include "loaders/config/legacy_json.hpp"
#include "loaders/config/sim_config.hpp"
#include "loaders/field/field_data.hpp"
#include "loaders/particles/particle_data.hpp"
#include "matter/stack.hpp"
#include "matter/stack_scoring.hpp"
#include "overrides/overrides.hpp"
#include "physics/layouts.hpp"
#include "setup/engine_choice.hpp"
#include "setup/timestep.hpp"

namespace tarvosk::setup {

// How far setup::load goes; each stage needs the ones before it.
enum class Stage {
    Read,       // the deck read and parsed (an unreadable deck is reported by the next stage)
    Config,     // the overrides applied and the configuration resolved
    Field,      // the field loaded and scaled, source, detector and time step resolved, the summary
    Particles,  // the protons sampled
};

// What a load is for, beyond the deck and its overrides.
struct LoadOptions {
    // A run's load: it narrates every stage in the log and draws a seed for a
    // deck without one. Otherwise (explain, validate, the panel's preview) the log
    // hears only the readers' warnings.
    bool run = true;
    // A detector with neither a centre nor a distance fails the Field stage
    // ("Detector center not resolved — …"); explain resolves without it.
    bool require_detector = true;
    // The command line's `--backend` and `--threads`, over the deck's `numerics.backend`.
    std::optional<std::string> backend;
    std::optional<std::string> threads;
    // The command line's `--hits`: the hit table whatever the deck's [output] says.
    bool hits = false;
    // The command line's `--strict`: every key a deck table does not know is an
    // error (otherwise only near misses of known keys are; the rest warn).
    bool strict = false;
    // The deck's text when it does not come from its file (a deck made in Python):
    // read instead of the file; the path still names the deck and its directory.
    std::optional<std::string> deck_text;
    // A field given in memory (a Python `Field`): used instead of the deck's field
    // files (scales still apply); the run records its path as "(in memory)".
    std::shared_ptr<const loaders::field::FieldData> field;
};

// What a run writes and how its radiograph looks, as the deck asks: its
// [render] and [output] tables (absent keys keep the defaults), its name and
// the detector size it asked for. A legacy JSON configuration asks for nothing.
struct OutputChoices {
    loaders::config::DeckRender render;
    loaders::config::DeckOutput output;
    std::optional<std::string> name;  // the deck's `name`
    std::string stem;                 // the deck file's stem
    bool hits = false;                // `--hits`

    // The deck's `name`, else its file stem.
    const std::string& deck_name() const { return name ? *name : stem; }
};

struct LoadedSimulation {
    std::filesystem::path deck_path;
    std::vector<overrides::ConfigOverride> overrides;
    LoadOptions options;
    // How far loading went.
    Stage stage = Stage::Read;

    // --- Read
    // The input as read: a deck, or a legacy JSON configuration, or why it could not be read.
    std::optional<loaders::config::DeckConfig> deck;
    std::optional<loaders::config::RawConfig> legacy;
    std::optional<Error> read_error;
    OutputChoices outputs;

    // --- Config
    // The resolved configuration; from the Field stage on with the derived beam
    // centre, detector centre and time step written in.
    loaders::config::SimConfig config;
    // Warnings for metadata.json, each already logged at warn level: those of
    // reading the deck (unknown keys, defaults, deprecated keys), then (Field)
    // those of the setup (a supplied dt far above the recommended one, a field that
    // does not fall to zero at the box faces, a beam wider than the field box).
    std::vector<std::string> warnings;

    // --- Field
    // B and E after scale_B and scale_E (E merged from its separate file when given).
    loaders::field::FieldData field;
    std::filesystem::path field_path;
    std::optional<std::filesystem::path> e_field_path;
    std::array<float, 3> source_position{};
    // The detector plane's centre; none only for a simulation resolved without
    // `require_detector` whose detector gives neither a centre nor a distance.
    std::optional<std::array<double, 3>> detector_center;
    // The time-step candidates; dt_s in the configuration is the one used.
    DtCandidates dt;
    // The experiment summary, one line each, ready to log or print.
    std::vector<std::string> summary;
    // The deck's detector stack, built (materials tabulated); none without layers.
    std::shared_ptr<const matter::Stack> stack;

    // --- Particles
    std::optional<loaders::particles::ParticleData> particles;
};

// Reads the deck (a ".toml" path; anything else is a legacy JSON configuration)
// and loads it up to `until`. The deck is read here and nowhere else. A deck
// that does not read fails the Config stage, after a run's first log lines, so
// that a run can make its engine between the Read stage and the rest.
Result<LoadedSimulation> load(const std::filesystem::path& deck,
                              std::span<const overrides::ConfigOverride> overrides,
                              const LoadOptions& options = {}, Stage until = Stage::Particles);

// Loads a simulation further, up to `until` (nothing when it is there already).
Result<void> load_until(LoadedSimulation& simulation, Stage until);

// The push engine a run asks for: `--backend` over the deck's `numerics.backend`
// (none when the deck did not read), `--threads`.
Result<EngineChoice> engine_choice(const LoadedSimulation& simulation);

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

// The push parameters of a loaded simulation: time step, the proton's
// charge-to-mass ratio, step budget, field box and detector plane (particle count
// and steps per dispatch are the engine's).
physics::SimParams push_params(const LoadedSimulation& simulation);

// What the engines need to score the stack images: the stack's kernel view and,
// with straggling, the key of its draws from the run's seed (Field stage on;
// straggling needs the seed of the Config stage). None without a stack.
std::optional<matter::StackScoring> stack_scoring(const LoadedSimulation& simulation);

}  // namespace tarvosk::setup
