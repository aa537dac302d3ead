#include "setup/simulation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/units.hpp"
#include "loaders/field/field_source.hpp"
#include "loaders/particles/sampling.hpp"
#include "physics/constants.hpp"
#include "setup/accuracy.hpp"
#include "setup/checks.hpp"
#include "setup/memory.hpp"
#include "setup/undeflected.hpp"

namespace tarvosk::setup {

namespace fs = std::filesystem;
using loaders::config::SimConfig;
using loaders::field::FieldData;

namespace {

// The setup narrates a run's progress under the program's own target.
constexpr std::string_view kTarget = "tarvosk";
// The field path recorded for a field given in memory.
constexpr std::string_view kInMemoryField = "(in memory)";

// A supplied time step this many times above the recommended one is worth a warning.
constexpr double kDtWarningRatio = 5.0;

// Where the beam starts when a parallel beam gives neither a centre nor a source distance.
constexpr std::array<float, 3> kDefaultBeamStart{-0.1f, 0.0f, 0.0f};

std::array<float, 3> field_box_center(const FieldData& field) {
    const auto& b = field.bounds;
    return {(b[0] + b[1]) * 0.5f, (b[2] + b[3]) * 0.5f, (b[4] + b[5]) * 0.5f};
}

const std::array<float, 3>& source_direction(const loaders::config::SimSourceGeometry& geometry) {
    return std::visit([](const auto& g) -> const std::array<float, 3>& { return g.direction; }, geometry);
}

physics::Vec4 vec4(float x, float y, float z) { return {x, y, z, 0.0f}; }

}  // namespace

fs::path beside_deck(const fs::path& deck, const fs::path& file) {
    const fs::path base = deck.has_parent_path() ? deck.parent_path() : fs::path(".");
    return base / file;
}

std::array<float, 3> resolve_source_position(SimConfig& config, const FieldData& field) {
    using namespace loaders::config;
    return std::visit(
        [&](auto& g) -> std::array<float, 3> {
            using G = std::decay_t<decltype(g)>;
            if constexpr (std::is_same_v<G, ParallelGeometry>) {
                if (!g.center_m) {
                    if (const auto distance = config.source.source_distance_m) {
                        const auto c = field_box_center(field);
                        std::array<float, 3> p{};
                        for (int i = 0; i < 3; ++i) {
                            p[i] = static_cast<float>(static_cast<double>(c[i]) -
                                                      *distance * static_cast<double>(g.direction[i]));
                        }
                        g.center_m = p;
                    } else {
                        log::warn(kTarget,
                                  "No beam_center or source_distance_mm — defaulting to [-0.1, 0, 0]");
                        g.center_m = kDefaultBeamStart;
                    }
                }
                return *g.center_m;
            } else if constexpr (std::is_same_v<G, DiskGeometry>) {
                return g.center_m;
            } else {
                return g.position_m;
            }
        },
        config.source.geometry);
}

Result<std::array<double, 3>> resolve_detector_center(SimConfig& config, const FieldData& field) {
    if (config.detector.center_m) return *config.detector.center_m;
    const auto distance = config.detector.distance_m;
    if (!distance) return fail("Detector center not resolved — set center_mm in the detector block");
    const auto& d = source_direction(config.source.geometry);
    const auto& b = field.bounds;
    std::array<double, 3> c{};
    for (int i = 0; i < 3; ++i) {
        double face = 0.0;
        if (d[i] > 0.0f) face = b[2 * i + 1];
        if (d[i] < 0.0f) face = b[2 * i];
        c[i] = face + *distance * static_cast<double>(d[i]);
    }
    config.detector.center_m = c;
    return c;
}

namespace {

namespace cfg = loaders::config;

// The Read stage: the deck or the legacy JSON configuration, parsed once; a read
// failure is kept for the Config stage. The output choices come from what was read.
void read_input(LoadedSimulation& sim) {
    const fs::path& path = sim.deck_path;
    if (path.extension() == ".toml") {
        const cfg::DeckReadOptions read_options{sim.options.strict};
        if (auto deck = sim.options.deck_text ? cfg::parse_deck(*sim.options.deck_text, path, read_options)
                                              : cfg::load_deck(path, read_options)) {
            sim.deck = std::move(*deck);
        } else {
            sim.read_error = std::move(deck.error());
        }
    } else if (sim.overrides.empty()) {
        // (With overrides a legacy input is refused before it is opened.)
        if (auto raw = cfg::read_legacy_json(path)) {
            sim.legacy = std::move(*raw);
        } else {
            sim.read_error = std::move(raw.error());
        }
    }

    OutputChoices& out = sim.outputs;
    out.stem = path.stem().string();
    out.hits = sim.options.hits;
    if (sim.deck) {
        out.render = sim.deck->render;
        out.output = sim.deck->output;
        out.name = sim.deck->name;
    }
}

// The Config stage: the overrides applied to the deck and the result resolved;
// a run's seed drawn when the deck gives none.
Result<void> resolve_config(LoadedSimulation& sim) {
    const bool run = sim.options.run;
    if (run) {
        log::info(kTarget, "Loading simulation from: {}", sim.deck_path.string());
        if (!sim.overrides.empty()) log::info(kTarget, "Applying {} CLI override(s):", sim.overrides.size());
    }
    if (sim.deck_path.extension() != ".toml" && !sim.overrides.empty()) {
        return fail(
            "--set overrides are only supported for TOML input decks.\n"
            "Tip: convert with `tarvosk init ... -o deck.toml`.");
    }
    if (sim.read_error) return fail(*sim.read_error);
    // The readers log their warnings (unknown keys, defaults, deprecated keys) as
    // they find them; the run keeps them for metadata.json.
    std::vector<std::string> warnings;
    Result<SimConfig> config;
    if (sim.deck) {
        cfg::DeckConfig deck = *sim.deck;
        if (auto r = cfg::apply_overrides(deck, sim.overrides); !r) return fail(std::move(r.error()));
        config = SimConfig::from_deck(deck, &warnings);
    } else {
        config = SimConfig::from_raw(*sim.legacy, &warnings);
    }
    if (!config) return fail(std::move(config.error()));
    if (run) {
        // A run without a seed gets one here, so that resolved_config.json and
        // metadata.json can record the seed that repeats it.
        auto& source = config->source;
        if (auto seeded = loaders::particles::resolve_seed(source); !seeded)
            return fail(std::move(seeded.error()));
        if (source.seed) {
            log::info(kTarget, "  Seed: {}", *source.seed_used);
        } else {
            log::info(kTarget, "  Seed: {} (drawn; --set source.seed={} repeats this run)", *source.seed_used,
                      *source.seed_used);
        }
    }
    sim.config = std::move(*config);
    sim.warnings = std::move(warnings);
    return {};
}

// The Field stage: the field file (with the separate E file merged in), scaled;
// source position, detector centre, time step, setup warnings and the summary.
void add_binning_summary(LoadedSimulation& sim);
void add_accuracy_summary(LoadedSimulation& sim);
std::optional<std::string> choose_step_for_accuracy(LoadedSimulation& sim);

// An error at the detector for people: micrometres to three decimals.
std::string error_text(double metres) {
    const double um = metres * 1e6;
    if (um < 0.0005) return "< 0.001 µm";
    return fmt::format("{} µm", fixed(um, 3));
}

Result<void> resolve_field(LoadedSimulation& sim) {
    const bool narrate = sim.options.run;
    const fs::path& deck = sim.deck_path;
    SimConfig config = sim.config;
    // The detector stack first: its layer images count in the memory estimate.
    std::shared_ptr<const matter::Stack> stack;
    if (sim.deck && !sim.deck->detector.stack.empty()) {
        const fs::path dir = deck.parent_path();
        auto built = matter::build_stack(sim.deck->detector.stack, dir.empty() ? fs::path(".") : dir);
        if (!built) {
            return fail(std::move(built.error())
                            .context(fmt::format("Invalid detector stack in deck {}", debug(deck))));
        }
        stack = std::make_shared<const matter::Stack>(std::move(*built));
        if (narrate) {
            log::info(kTarget, "  Detector stack: {} layers, {} recording{}", stack->layers().size(),
                      stack->recording_layers().size(), stack->straggling() ? ", straggling on" : "");
        }
    }

    fs::path field_path;
    std::optional<FieldData> field;
    if (sim.options.field) {
        field_path = kInMemoryField;
        field.emplace(*sim.options.field);
        if (narrate) log::info(kTarget, "  Field given in memory: {}x{}x{}", field->nx, field->ny, field->nz);
    } else {
        // From the headers alone: a grid too large for this machine is refused before
        // its samples are read.
        const std::uint64_t stack_records = stack ? stack->recording_layers().size() : 0;
        if (auto need = check_run_memory(deck, config, stack_records); !need)
            return fail(std::move(need.error()));
        field_path = beside_deck(deck, config.field_path);
        if (narrate) log::info(kTarget, "  Loading field from: {}", field_path.string());
        // A BFLD file or openPMD output, as field.format says or the file tells; for a
        // file-based openPMD series the file read is the iteration's own.
        auto source = loaders::field::load_field_file(field_path, config.field_source);
        if (!source) return fail(std::move(source.error()));
        if (source->iteration && narrate) {
            log::info(kTarget, "  openPMD iteration {} from: {}", *source->iteration, source->file.string());
        }
        field_path = std::move(source->file);
        field.emplace(std::move(source->field));
        if (narrate) log::info(kTarget, "  Loaded field: {}x{}x{}", field->nx, field->ny, field->nz);
    }
    std::optional<fs::path> e_field_path;
    if (config.e_field_path && !sim.options.field) {
        e_field_path = beside_deck(deck, *config.e_field_path);
        if (narrate) log::info(kTarget, "  Loading separate E-field from: {}", e_field_path->string());
        auto e_field = FieldData::load(*e_field_path);
        if (!e_field) return fail(std::move(e_field.error()));
        if (auto r = field->set_e_from_separate_file(std::move(*e_field)); !r)
            return fail(std::move(r.error()));
        if (narrate) log::info(kTarget, "  E-field merged");
    }
    loaders::field::apply_scales(*field, config.scale_b, config.scale_e, narrate);
    if (narrate) field->log_diagnostics();

    const std::array<float, 3> source_position = resolve_source_position(config, *field);
    std::optional<std::array<double, 3>> detector_center;
    if (auto c = resolve_detector_center(config, *field)) {
        detector_center = *c;
    } else if (sim.options.require_detector) {
        return fail(std::move(c.error()));
    }

    std::vector<std::string> warnings;
    const DtCandidates dt = dt_candidates(config, *field);
    if (!config.dt_was_supplied) {
        config.dt_s = dt.recommended_s;
    } else if (config.dt_s > kDtWarningRatio * dt.recommended_s) {
        warnings.push_back(fmt::format("Chosen dt is {}× above recommended minimum — accuracy may suffer",
                                       fixed(config.dt_s / dt.recommended_s, 1)));
    }
    for (std::string& w : setup_warnings(config, *field)) {
        log::warn(kTarget, "{}", w);
        warnings.push_back(std::move(w));
    }

    sim.stack = std::move(stack);
    sim.field = std::move(*field);
    sim.field_path = field_path;
    sim.e_field_path = std::move(e_field_path);
    sim.source_position = source_position;
    sim.detector_center = detector_center;
    sim.dt = dt;
    sim.config = std::move(config);
    if (auto w = choose_step_for_accuracy(sim)) warnings.push_back(std::move(*w));
    if (narrate && !sim.config.dt_was_supplied) {
        log::info(kTarget, "  dt auto-computed: {}", units::fmt_time(sim.config.dt_s));
    }
    sim.summary = build_experiment_summary(sim.config, sim.field);
    for (std::string& w : warnings) sim.warnings.push_back(std::move(w));
    add_binning_summary(sim);
    add_accuracy_summary(sim);
    return {};
}

// The time step for the stated accuracy (numerics.accuracy_um) and its estimated
// error at the detector, from a pilot on a sample of the source. A supplied dt is
// kept; a warning when its estimate exceeds an accuracy the deck states, or when
// the automatic step cannot reach the accuracy.
std::optional<std::string> choose_step_for_accuracy(LoadedSimulation& sim) {
    SimConfig& config = sim.config;
    if (!sim.detector_center) return std::nullopt;
    const std::vector<physics::Particle> sample = pilot_protons(config);
    if (sample.empty()) return std::nullopt;
    const AccuracyChoice choice = choose_dt(sim.field, push_params(sim), sample, config.dt_s,
                                            config.accuracy_m, config.dt_was_supplied);
    config.dt_s = choice.dt_s;
    sim.dt.accuracy = choice.estimate;
    if (choice.reached || !choice.estimate) return std::nullopt;
    if (config.dt_was_supplied && !config.accuracy_was_supplied) return std::nullopt;
    const std::string w =
        config.dt_was_supplied
            ? fmt::format(
                  "dt = {} gives an estimated error of {} at the detector, above numerics.accuracy_um = {}",
                  units::fmt_time(config.dt_s), error_text(choice.estimate->median_m),
                  display(config.accuracy_m * 1e6))
            : fmt::format(
                  "numerics.accuracy_um = {} is not reached: the estimated error at the detector is {} at dt "
                  "= {}",
                  display(config.accuracy_m * 1e6), error_text(choice.estimate->median_m),
                  units::fmt_time(config.dt_s));
    log::warn(kTarget, "{}", w);
    return w;
}

// The estimate's lines of the summary, after the steps per proton (or at the end
// of the timing when the step budget has no line).
void add_accuracy_summary(LoadedSimulation& sim) {
    if (!sim.detector_center) return;
    const auto& estimate = sim.dt.accuracy;
    std::vector<std::string> lines;
    const SimConfig& config = sim.config;
    std::string how;
    if (config.dt_was_supplied) {
        how = "dt supplied: estimate only";
    } else if (estimate && estimate->median_m > config.accuracy_m) {
        how = fmt::format("not reached: dt reduced to {} at most", units::fmt_time(config.dt_s));
    } else if (config.dt_s < sim.dt.recommended_s) {
        how = fmt::format("dt reduced from the recommended {} to meet it",
                          units::fmt_time(sim.dt.recommended_s));
    } else {
        how = "met at the recommended minimum";
    }
    lines.push_back(fmt::format("  Accuracy target       : {} µm at the detector  ({})",
                                display(config.accuracy_m * 1e6), how));
    if (estimate) {
        lines.push_back(
            fmt::format("  Estimated error       : {} median, {} max  (step doubling on {} sampled "
                        "protons through the field)",
                        error_text(estimate->median_m), error_text(estimate->max_m), estimate->protons));
    } else {
        lines.push_back(
            "  Estimated error       : n/a  (no sampled proton crosses the field box to the detector)");
    }
    auto it = std::find_if(sim.summary.begin(), sim.summary.end(),
                           [](const std::string& l) { return l.starts_with("  Steps per proton"); });
    it = it != sim.summary.end() ? it + 1 : sim.summary.end() - 1;  // else before the closing rule
    sim.summary.insert(it, lines.begin(), lines.end());
}

// The count grid's lines of the summary, before its timing: the pixel size and
// the protons a pixel on the beam axis expects without a field.
void add_binning_summary(LoadedSimulation& sim) {
    const auto& det = sim.config.detector;
    const auto it = std::find(sim.summary.begin(), sim.summary.end(), "Simulation timing:");
    std::vector<std::string> lines;
    lines.push_back(fmt::format("  Detector pixels       : {} × {}  ({} × {} µm each)", det.pixels[0],
                                det.pixels[1], fixed(det.width_m * 1e6 / det.pixels[0], 1),
                                fixed(det.height_m * 1e6 / det.pixels[1], 1)));
    if (sim.detector_center) {
        const DetectorPlane plane = detector_plane(push_params(sim), det.pixels[0], det.pixels[1]);
        const BeamModel beam = beam_model(sim.config, sim.source_position);
        double per_pixel = beam.n_particles;  // a pencil puts them all in one pixel
        if (beam.radius_m > 0.0 || beam.half_angle_rad > 0.0) {
            // Where the axis meets the plane.
            const auto& n = plane.n;
            const auto& d = beam.direction;
            const double dn = d[0] * n[0] + d[1] * n[1] + d[2] * n[2];
            double t = 0.0;
            for (int a = 0; a < 3; ++a) t += (plane.centre[a] - beam.centre[a]) * n[a];
            t = dn != 0.0 ? t / dn : 0.0;
            const std::array<double, 3> p{beam.centre[0] + t * d[0], beam.centre[1] + t * d[1],
                                          beam.centre[2] + t * d[2]};
            per_pixel = undeflected_fluence(beam, plane, p) * plane.pixel_area_m2();
        }
        lines.push_back(fmt::format("  Protons per pixel     : {} expected on the beam axis without a field",
                                    fixed(per_pixel, per_pixel < 10.0 ? 2 : 1)));
    }
    sim.summary.insert(it, lines.begin(), lines.end());
}

// The Particles stage.
Result<void> generate_particles(LoadedSimulation& sim) {
    const bool narrate = sim.options.run;
    if (narrate) log::info(kTarget, "  Generating {} particles...", sim.config.source.n_particles);
    auto particles = loaders::particles::ParticleData::generate(sim.config);
    if (!particles) return fail(std::move(particles.error()));
    if (narrate) log::info(kTarget, "  Generated {} particles", particles->count);
    sim.particles = std::move(*particles);
    return {};
}

}  // namespace

Result<LoadedSimulation> load(const fs::path& deck, std::span<const overrides::ConfigOverride> overrides,
                              const LoadOptions& options, Stage until) {
    LoadedSimulation sim;
    sim.deck_path = deck;
    sim.overrides.assign(overrides.begin(), overrides.end());
    sim.options = options;
    sim.stage = Stage::Read;
    read_input(sim);
    if (auto r = load_until(sim, until); !r) return fail(std::move(r.error()));
    return sim;
}

Result<EngineChoice> engine_choice(const LoadedSimulation& sim) {
    const std::optional<std::string> deck_backend = sim.deck ? sim.deck->numerics.backend : std::nullopt;
    return engine_choice(sim.options.backend, deck_backend, sim.options.threads);
}

Result<void> load_until(LoadedSimulation& sim, Stage until) {
    struct Step {
        Stage stage;
        Result<void> (*run)(LoadedSimulation&);
    };
    for (const Step& step : {Step{Stage::Config, resolve_config}, Step{Stage::Field, resolve_field},
                             Step{Stage::Particles, generate_particles}}) {
        if (sim.stage >= step.stage || until < step.stage) continue;
        if (auto r = step.run(sim); !r) return r;
        sim.stage = step.stage;
    }
    return {};
}

std::optional<matter::StackScoring> stack_scoring(const LoadedSimulation& simulation) {
    if (!simulation.stack) return std::nullopt;
    matter::StackScoring s;
    s.view = simulation.stack->view();
    s.straggling = simulation.stack->straggling();
    const auto& seed = simulation.config.source.seed_used;
    s.key = matter::straggling_key(seed ? *seed : 0);
    return s;
}

physics::SimParams push_params(const LoadedSimulation& simulation) {
    const SimConfig& config = simulation.config;
    const auto& det = config.detector;
    const auto& bd = simulation.field.bounds;
    const std::array<double, 3> c = simulation.detector_center.value_or(std::array<double, 3>{});
    physics::SimParams p;
    p.dt = static_cast<float>(config.dt_s);
    p.q_over_m = physics::kProtonChargeToMassF32;
    p.max_steps = config.max_steps;
    p.straight_flight = config.straight_flight ? 1u : 0u;
    p.field_min = vec4(bd[0], bd[2], bd[4]);
    p.field_max = vec4(bd[1], bd[3], bd[5]);
    p.detector_pos = vec4(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]));
    p.detector_normal = vec4(det.normal[0], det.normal[1], det.normal[2]);
    p.detector_extent =
        vec4(static_cast<float>(0.5 * det.width_m), static_cast<float>(0.5 * det.height_m), 0.0f);
    p.detector_up = vec4(det.up[0], det.up[1], det.up[2]);
    return p;
}

}  // namespace tarvosk::setup
