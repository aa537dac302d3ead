#include "cli/app.hpp"

#if TARVOSK_HAVE_GPU

#include <fmt/format.h>

#include <cmath>
#include <system_error>
#include <variant>

#include "cli/timestep.hpp"
#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/units.hpp"
#include "gpu/compute.hpp"
#include "run_dir/provenance.hpp"

namespace tarvosk::cli {

namespace fs = std::filesystem;
using loaders::config::SimConfig;
using loaders::field::FieldData;

namespace {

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

// "input_deck.{ext}" with the deck's extension, "toml" when it has none.
std::string deck_copy_name(const fs::path& deck) {
    std::string ext = deck.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (ext.empty()) ext = "toml";
    return "input_deck." + ext;
}

// The file's SHA-256, or none when it cannot be read.
std::optional<std::string> digest_or_none(const fs::path& path) {
    auto digest = run_dir::sha256_file(path);
    if (!digest) return std::nullopt;
    return std::move(*digest);
}

}  // namespace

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

App::App(const CliArgs& args, std::optional<run_dir::RunDir> dir,
         std::optional<run_dir::RunMetadata> metadata, std::vector<std::string> argv_in)
    : run_metadata(std::move(metadata)),
      run_start(Clock::now()),
      output_dir(args.output_dir),
      argv(std::move(argv_in)),
      overrides(args.overrides),
      run_dir(std::move(dir)) {
    if (args.config_path) deck_path = fs::path(*args.config_path);
}

double App::elapsed_seconds() const {
    if (!run_start) return 0.0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *run_start).count();
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

void App::write_metadata_quietly() const {
    if (run_dir && run_metadata) (void)run_dir->write_metadata(*run_metadata);
}

Result<void> App::load_simulation() {
    if (!deck_path) return {};
    if (auto r = load_configuration(); !r) return r;
    if (auto r = generate_particles(); !r) return r;
    return upload_to_renderer();
}

Result<void> App::load_configuration() {
    pending_.reset();
    if (!deck_path) return {};
    const fs::path& deck = *deck_path;

    log::info(kTarget, "Loading simulation from: {}", deck.string());
    if (!overrides.empty()) log::info(kTarget, "Applying {} CLI override(s):", overrides.size());
    auto loaded = SimConfig::load_with_overrides(deck, overrides);
    if (!loaded) return fail(std::move(loaded.error()));
    SimConfig config = std::move(*loaded);

    // Field files are found relative to the deck.
    fs::path deck_dir = deck.parent_path();
    if (deck_dir.empty()) deck_dir = ".";
    const fs::path field_path = deck_dir / config.field_path;
    log::info(kTarget, "  Loading field from: {}", field_path.string());
    auto field = FieldData::load(field_path);
    if (!field) return fail(std::move(field.error()));
    log::info(kTarget, "  Loaded field: {}x{}x{}", field->nx, field->ny, field->nz);

    std::optional<fs::path> e_field_path;
    if (config.e_field_path) {
        e_field_path = deck_dir / *config.e_field_path;
        log::info(kTarget, "  Loading separate E-field from: {}", e_field_path->string());
        auto e_field = FieldData::load(*e_field_path);
        if (!e_field) return fail(std::move(e_field.error()));
        if (auto r = field->set_e_from_separate_file(std::move(*e_field)); !r) return r;
        log::info(kTarget, "  E-field merged");
    }
    loaders::field::apply_scales(*field, config.scale_b, config.scale_e);
    field->log_diagnostics();

    if (run_metadata) {
        auto& inputs = run_metadata->input_files;
        inputs.field_path = field_path.string();
        inputs.field_sha256 = digest_or_none(field_path);
        if (e_field_path) {
            inputs.e_field_path = e_field_path->string();
            inputs.e_field_sha256 = digest_or_none(*e_field_path);
        }
        write_metadata_quietly();
    }

    resolve_source_position(config, *field);
    auto detector_center = resolve_detector_center(config, *field);
    if (!detector_center) return fail(std::move(detector_center.error()));

    const double recommended_dt = compute_recommended_dt(config, *field);
    if (!config.dt_was_supplied) {
        config.dt_s = recommended_dt;
        log::info(kTarget, "  dt auto-computed: {}", units::fmt_time(config.dt_s));
    }

    if (run_dir) {
        const fs::path& root = run_dir->root();
        const std::string copy_name = deck_copy_name(deck);
        const fs::path copy_path = root / copy_name;
        std::error_code ec;
        fs::copy_file(deck, copy_path, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            log::warn(kTarget, "Failed to copy input deck: {}", os_error(ec.value()).message());
        } else {
            log::info(kTarget, "Saved input deck       → {}", copy_path.string());
            if (run_metadata) run_metadata->outputs.input_deck = copy_name;
        }

        const fs::path resolved_path = root / "resolved_config.json";
        if (auto r = json::replace_file(resolved_path, config.to_json_text()); !r) {
            log::warn(kTarget, "Failed to write resolved_config.json: {}", r.error().message());
        } else {
            log::info(kTarget, "Saved resolved config  → {}", resolved_path.string());
        }

        if (run_metadata) {
            if (config.dt_was_supplied && config.dt_s > kDtWarningRatio * recommended_dt) {
                run_metadata->warnings.push_back(
                    fmt::format("Chosen dt is {}× above recommended minimum — accuracy may suffer",
                                fixed(config.dt_s / recommended_dt, 1)));
            }
            write_metadata_quietly();
        }
    }

    for (const std::string& line : build_experiment_summary(config, *field)) log::info(kTarget, "{}", line);

    pending_ = Pending{std::move(config), std::move(*field), *detector_center, std::nullopt};
    return {};
}

Result<void> App::generate_particles() {
    if (!pending_) return fail("No configuration loaded");
    log::info(kTarget, "  Generating {} particles...", pending_->config.source.n_particles);
    auto particles = loaders::particles::ParticleData::generate(pending_->config);
    if (!particles) return fail(std::move(particles.error()));
    log::info(kTarget, "  Generated {} particles", particles->count);
    pending_->particles = std::move(*particles);
    return {};
}

Result<void> App::upload_to_renderer() {
    if (!pending_ || !pending_->particles) return fail("No particles generated");
    if (!renderer) return fail("No renderer");
    Pending pending = std::move(*pending_);
    pending_.reset();
    const SimConfig& config = pending.config;
    const FieldData& field = pending.field;
    gpu::renderer::Renderer& r = *renderer;

    if (auto ok = r.upload_field(field); !ok) return ok;
    if (auto ok = r.upload_particles(*pending.particles); !ok) return ok;

    auto& p = r.sim_params;
    const auto& det = config.detector;
    const auto& c = pending.detector_center;
    p.dt = static_cast<float>(config.dt_s);
    p.max_steps = config.max_steps;
    p.detector_pos = {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]), 0.0f};
    p.detector_normal = {det.normal[0], det.normal[1], det.normal[2], 0.0f};
    p.detector_extent = {static_cast<float>(0.5 * det.width_m), static_cast<float>(0.5 * det.height_m), 0.0f,
                         0.0f};
    p.detector_up = {det.up[0], det.up[1], det.up[2], 0.0f};

    r.set_source_metadata(std::string(loaders::config::geometry_tag(config.source.geometry)),
                          static_cast<float>(config.source.particle_energy_mev));
    r.render_settings = render_settings;
    r.detector_response = config.detector_response;
    if (auto ok = r.load_compute_shader(gpu::compute::particle_push_spirv()); !ok) return ok;
    if (auto ok = r.update_descriptors(); !ok) return ok;

    loaded_config = config;
    log::info(kTarget, "Simulation ready — press Space to start");
    return {};
}

Result<fs::path> App::export_to_output_dir(std::string_view name) {
    if (!renderer) return fail("No renderer");
    std::error_code ec;
    if (!fs::exists(output_dir, ec)) {
        fs::create_directories(output_dir, ec);
        if (ec) return fail(os_error(ec.value()));
        log::info(kTarget, "Created output directory: {}", output_dir.string());
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const long long seconds =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    const fs::path path = output_dir / fmt::format("{}_{}.csv", name, seconds);
    if (auto ok = renderer->export_detector_data(path); !ok) return fail(std::move(ok.error()));
    return path;
}

}  // namespace tarvosk::cli
#endif  // TARVOSK_HAVE_GPU
