/*
 * Implements App, which takes a deck from the command line to a simulation loaded on the push
 * engine. The constructor copies the command-line settings and starts the clock. load_simulation
 * runs load_configuration, generate_particles and upload_to_engine in order, and each stage fails
 * or does nothing when the one before it left no state. load_configuration reuses a simulation the
 * driver already read when it matches the deck, advances it to the field stage, and records input
 * digests and numerics in the run metadata. It also copies the deck and the resolved configuration
 * into the run directory. export_to_output_dir reads the engine's hits and writes them as CSV,
 * using export_info.
 */
#include "cli/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "run_dir/provenance.hpp"

namespace tarvosk::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarvosk";

// "input_deck.{ext}" with the deck's extension, "toml" when it has none.
std::string deck_copy_name(const fs::path& deck) {
    // "deck.toml" gives "input_deck.toml", "deck.json" gives "input_deck.json", and a bare "deck"
    // gives "input_deck.toml".
    std::string ext = deck.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (ext.empty()) ext = "toml";
    return "input_deck." + ext;
}

// The file's SHA-256, or none when it cannot be read.
std::optional<std::string> digest_or_none(const fs::path& path) {
    // An unreadable file leaves the digest empty in the metadata instead of failing the load.
    auto digest = run_dir::sha256_file(path);
    if (!digest) return std::nullopt;
    return std::move(*digest);
}

}  // namespace

App::App(const CliArgs& args, std::optional<run_dir::RunDir> dir,
         std::optional<run_dir::RunMetadata> metadata, std::vector<std::string> argv_in)
    : run_metadata(std::move(metadata)),
      run_start(Clock::now()),
      output_dir(args.output_dir),
      argv(std::move(argv_in)),
      overrides(args.overrides),
      run_dir(std::move(dir)) {
    // deck_path stays empty without a config path, which makes load_simulation a no-op.
    if (args.config_path) deck_path = fs::path(*args.config_path);
}

double App::elapsed_seconds() const {
    // run_start is public and may be cleared; the result is then 0.
    if (!run_start) return 0.0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *run_start).count();
    // Whole seconds and the remainder are converted separately. For example, 1'500'000'000 ns
    // gives 1 + 0.5 = 1.5 s.
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

void App::write_metadata_quietly() const {
    // The write's result is discarded.
    if (run_dir && run_metadata) (void)run_dir->write_metadata(*run_metadata);
}

Result<void> App::load_simulation() {
    if (!deck_path) return {};
    // The first failing stage ends the load, and later stages are not run.
    if (auto r = load_configuration(); !r) return r;
    if (auto r = generate_particles(); !r) return r;
    return upload_to_engine();
}

Result<void> App::load_configuration() {
    // Cleared first, so any failure below leaves loaded false.
    loaded = false;
    if (!deck_path) {
        simulation.reset();
        return {};
    }
    const fs::path& deck = *deck_path;

    // The deck as the driver read it (for the engine choice), else read here.
    std::optional<setup::LoadedSimulation> sim = std::move(simulation);
    simulation.reset();
    // The driver's copy is reused only when it is for this deck path and still at the Read stage.
    // Otherwise the deck is read again with the current overrides and load options.
    if (!sim || sim->deck_path != deck || sim->stage != setup::Stage::Read) {
        auto read = setup::load(deck, overrides, load_options, setup::Stage::Read);
        if (!read) return fail(std::move(read.error()));
        sim = std::move(*read);
    }
    if (auto r = setup::load_until(*sim, setup::Stage::Field); !r) return r;

    // The input paths and digests are stored first. With a run directory they are written before
    // the deck copy is tried.
    if (run_metadata) {
        auto& inputs = run_metadata->input_files;
        inputs.field_path = sim->field_path.string();
        inputs.field_sha256 = digest_or_none(sim->field_path);
        if (sim->e_field_path) {
            inputs.e_field_path = sim->e_field_path->string();
            inputs.e_field_sha256 = digest_or_none(*sim->e_field_path);
        }
        write_metadata_quietly();
    }

    if (run_dir) {
        const fs::path& root = run_dir->root();
        const std::string copy_name = deck_copy_name(deck);
        const fs::path copy_path = root / copy_name;
        // Written to a temporary name and renamed, so the run directory never holds
        // half a deck and a symbolic link at the name is replaced, not written through.
        auto text = read_regular_file(deck, kMaxDeckBytes);
        // A failed read and a failed write both end up in copied. Either is only a warning and
        // never fails the load.
        auto copied = text ? replace_file(copy_path, *text) : Result<void>(std::unexpected(std::move(text.error())));
        if (!copied) {
            log::warn(kTarget, "Failed to copy input deck: {}", copied.error().message());
        } else {
            log::info(kTarget, "Saved input deck       → {}", copy_path.string());
            // input_deck is recorded only when the copy succeeded.
            if (run_metadata) run_metadata->outputs.input_deck = copy_name;
        }

        const fs::path resolved_path = root / "resolved_config.json";
        if (auto r = json::replace_file(resolved_path, sim->config.to_json_text()); !r) {
            log::warn(kTarget, "Failed to write resolved_config.json: {}", r.error().message());
        } else {
            log::info(kTarget, "Saved resolved config  → {}", resolved_path.string());
        }

        if (run_metadata) {
            // Appended after any warnings the metadata already holds.
            for (const std::string& w : sim->warnings) run_metadata->warnings.push_back(w);
            run_metadata->seed_used = sim->config.source.seed_used;
            run_metadata->numerics =
                run_dir::NumericsInfo{sim->config.dt_s, sim->config.max_steps, sim->config.straight_flight};
            write_metadata_quietly();
        }
    }

    for (const std::string& line : sim->summary) log::info(kTarget, "{}", line);
    simulation = std::move(*sim);
    return {};
}

Result<void> App::generate_particles() {
    if (!simulation) return fail("No configuration loaded");
    return setup::load_until(*simulation, setup::Stage::Particles);
}

Result<void> App::upload_to_engine() {
    if (!simulation || !simulation->particles) return fail("No particles generated");
    if (!engine) return fail("No push engine");
    const auto& particles = simulation->particles->particles;
    engine::PushProblem problem{simulation->field, particles, setup::push_params(*simulation)};
    // If the engine refuses the problem, loaded stays false.
    if (auto ok = engine->load(problem); !ok) return ok;
    loaded = true;
    log::info(kTarget, "Simulation ready");
    return {};
}

imaging::RunExportInfo App::export_info() const {
    imaging::RunExportInfo info;
    if (!simulation) return info;
    const auto& config = simulation->config;
    info.sim_params = setup::push_params(*simulation);
    // Zero without an engine.
    info.sim_params.n_particles = engine ? engine->particle_count() : 0;
    info.energy_MeV = static_cast<float>(config.source.particle_energy_mev);
    info.source_type = std::string(loaders::config::geometry_tag(config.source.geometry));
    info.detector_response = config.detector_response;
    return info;
}

Result<fs::path> App::export_to_output_dir(std::string_view name) {
    if (!engine) return fail("No push engine");
    std::error_code ec;
    // An error from the existence check is ignored; only a failure to create the directory is
    // reported.
    if (!fs::exists(output_dir, ec)) {
        fs::create_directories(output_dir, ec);
        if (ec) return fail(os_error(ec.value()));
        log::info(kTarget, "Created output directory: {}", output_dir.string());
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Clamped at zero for a clock set before the epoch. Two exports with the same name in the same
    // second get the same path.
    const long long seconds =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    const fs::path path = output_dir / fmt::format("{}_{}.csv", name, seconds);
    auto hits = engine->read_hits();
    if (!hits) return fail(std::move(hits.error()));
    // stable_sort keeps the engine's order for hits that share a particle id.
    std::ranges::stable_sort(*hits, {}, &physics::DetectorHit::particle_id);  // not the engine's thread order
    if (auto ok = imaging::export_hit_table(path, *hits, export_info()); !ok)
        return fail(std::move(ok.error()));
    return path;
}

}  // namespace tarvosk::cli
