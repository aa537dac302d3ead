#include "setup/simulation.hpp"

#include <fmt/format.h>

#include <variant>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/units.hpp"
#include "loaders/field/field_source.hpp"
#include "loaders/particles/sampling.hpp"
#include "setup/checks.hpp"

namespace tarvosk::setup {

namespace fs = std::filesystem;
using loaders::config::SimConfig;
using loaders::field::FieldData;

namespace {

// The setup narrates a run's progress under the program's own target.
constexpr std::string_view kTarget = "tarvosk";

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

Result<FieldFiles> load_field_files(const fs::path& deck, const SimConfig& config, Narration narration) {
    const bool narrate = narration == Narration::Log;
    FieldFiles out{FieldData{}, beside_deck(deck, config.field_path), std::nullopt};
    if (narrate) log::info(kTarget, "  Loading field from: {}", out.field_path.string());
    auto field = loaders::field::load_field_file(out.field_path, config.field_source);
    if (!field) return fail(std::move(field.error()));
    out.field = std::move(field->field);
    if (field->iteration && narrate) {
        log::info(kTarget, "  openPMD iteration {} from: {}", *field->iteration, field->file.string());
    }
    out.field_path = std::move(field->file);
    if (narrate) log::info(kTarget, "  Loaded field: {}x{}x{}", out.field.nx, out.field.ny, out.field.nz);

    if (config.e_field_path) {
        out.e_field_path = beside_deck(deck, *config.e_field_path);
        if (narrate) log::info(kTarget, "  Loading separate E-field from: {}", out.e_field_path->string());
        auto e_field = FieldData::load(*out.e_field_path);
        if (!e_field) return fail(std::move(e_field.error()));
        if (auto r = out.field.set_e_from_separate_file(std::move(*e_field)); !r)
            return fail(std::move(r.error()));
        if (narrate) log::info(kTarget, "  E-field merged");
    }
    return out;
}

Result<LoadedSimulation> resolve(const fs::path& deck, SimConfig config, FieldFiles files,
                                 bool require_detector, Narration narration) {
    const bool narrate = narration == Narration::Log;
    LoadedSimulation sim;
    sim.deck_path = deck;
    sim.field_path = std::move(files.field_path);
    sim.e_field_path = std::move(files.e_field_path);
    sim.field = std::move(files.field);
    loaders::field::apply_scales(sim.field, config.scale_b, config.scale_e, narrate);
    if (narrate) sim.field.log_diagnostics();

    sim.source_position = resolve_source_position(config, sim.field);
    auto detector_center = resolve_detector_center(config, sim.field);
    if (detector_center) {
        sim.detector_center = *detector_center;
    } else if (require_detector) {
        return fail(std::move(detector_center.error()));
    }

    sim.dt = dt_candidates(config, sim.field);
    if (!config.dt_was_supplied) {
        config.dt_s = sim.dt.recommended_s;
        if (narrate) log::info(kTarget, "  dt auto-computed: {}", units::fmt_time(config.dt_s));
    } else if (config.dt_s > kDtWarningRatio * sim.dt.recommended_s) {
        sim.warnings.push_back(fmt::format("Chosen dt is {}× above recommended minimum — accuracy may suffer",
                                           fixed(config.dt_s / sim.dt.recommended_s, 1)));
    }

    for (std::string& w : setup_warnings(config, sim.field)) {
        log::warn(kTarget, "{}", w);
        sim.warnings.push_back(std::move(w));
    }

    sim.summary = build_experiment_summary(config, sim.field);
    sim.config = std::move(config);
    return sim;
}

Result<LoadedSimulation> load_configuration(const fs::path& deck,
                                            std::span<const overrides::ConfigOverride> overrides) {
    log::info(kTarget, "Loading simulation from: {}", deck.string());
    if (!overrides.empty()) log::info(kTarget, "Applying {} CLI override(s):", overrides.size());
    // The loader logs its warnings (unknown keys, defaults, deprecated keys) as it
    // finds them; the run keeps them for metadata.json.
    auto loaded = loaders::config::load_config(deck, overrides);
    if (!loaded) return fail(std::move(loaded.error()));
    // A run without a seed gets one here, so that resolved_config.json and
    // metadata.json can record the seed that repeats it.
    const auto& source = loaded->config.source;
    if (auto seeded = loaders::particles::resolve_seed(loaded->config.source); !seeded)
        return fail(std::move(seeded.error()));
    if (source.seed) {
        log::info(kTarget, "  Seed: {}", *source.seed_used);
    } else {
        log::info(kTarget, "  Seed: {} (drawn; --set source.seed={} repeats this run)", *source.seed_used,
                  *source.seed_used);
    }
    auto files = load_field_files(deck, loaded->config, Narration::Log);
    if (!files) return fail(std::move(files.error()));
    auto sim = resolve(deck, std::move(loaded->config), std::move(*files), true, Narration::Log);
    if (!sim) return sim;
    sim->warnings.insert(sim->warnings.begin(), loaded->warnings.begin(), loaded->warnings.end());
    return sim;
}

Result<void> generate_particles(LoadedSimulation& simulation) {
    log::info(kTarget, "  Generating {} particles...", simulation.config.source.n_particles);
    auto particles = loaders::particles::ParticleData::generate(simulation.config);
    if (!particles) return fail(std::move(particles.error()));
    log::info(kTarget, "  Generated {} particles", particles->count);
    simulation.particles = std::move(*particles);
    return {};
}

physics::SimParams push_params(const LoadedSimulation& simulation) {
    const SimConfig& config = simulation.config;
    const auto& det = config.detector;
    const auto& bd = simulation.field.bounds;
    const std::array<double, 3> c = simulation.detector_center.value_or(std::array<double, 3>{});
    physics::SimParams p;
    p.dt = static_cast<float>(config.dt_s);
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
