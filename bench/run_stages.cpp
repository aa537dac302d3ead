// Whole-run wall time of one deck, split into the stages of a batch run:
//   engine   the push engine (Vulkan context and headless renderer)
//   load     deck, overrides, field file, resolution, run-directory files, summary
//   generate proton sampling
//   upload   field, particles and push parameters to the engine
//   push     start_simulation and the compute loop to completion
//   export   counts read back, detector response, count files, radiograph, metadata
//
//   bench_run_stages DECK [--set key=value]... [--out RUN_DIR] [--backend auto|vulkan|cpu] [--threads N]
//
// The run directory (default: a fresh one under the system's temporary directory)
// receives what `tarvosk run` would write. Log records below warn are hidden
// unless TARVOSK_LOG says otherwise.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/app.hpp"
#include "cli/batch.hpp"
#include "cli/engine_factory.hpp"
#include "overrides/overrides.hpp"
#include "setup/simulation.hpp"
#include "run_dir/logger.hpp"

namespace fs = std::filesystem;
using namespace tarvosk;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int die(const Error& error) {
    std::fprintf(stderr, "Error: %s\n", error.report().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: %s DECK [--set key=value]... [--out RUN_DIR]\n"
                        "  Times each stage of one run of DECK (load, particles, upload, push, export).\n",
                        argv[0]);
            return 0;
        }
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DECK [--set key=value]... [--out RUN_DIR] [--backend auto|vulkan|cpu] [--threads N]\n", argv[0]);
        return 2;
    }
    ::setenv(run_dir::kLogFilterEnv, "warn", 0);
    if (auto r = run_dir::init_global_logger(); !r) return die(r.error());

    cli::CliArgs args;
    args.config_path = argv[1];
    args.batch = true;
    args.output_dir = (fs::temp_directory_path() / fmt::format("tarvosk_bench_{}", ::getpid())).string();
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--set") {
            auto o = overrides::parse_override(argv[i + 1]);
            if (!o) return die(o.error());
            args.overrides.push_back(*o);
        } else if (option == "--out") {
            args.output_dir = argv[i + 1];
        } else if (option == "--backend") {
            args.backend = argv[i + 1];
        } else if (option == "--threads") {
            args.threads = argv[i + 1];
        }
    }
    std::vector<std::string> command(argv, argv + argc);

    std::vector<std::pair<std::string, double>> stages;
    const auto whole = Clock::now();
    auto t = Clock::now();
    auto run = cli::start_run(args, command);
    if (!run) return die(run.error());
    setup::LoadOptions options;
    options.backend = args.backend;
    options.threads = args.threads;
    auto read = setup::load(*args.config_path, args.overrides, options, setup::Stage::Read);
    if (!read) return die(read.error());
    auto choice = setup::engine_choice(*read);
    if (!choice) return die(choice.error());
    auto engine = cli::create_engine(*choice);
    if (!engine) return die(engine.error());
    stages.emplace_back("engine", seconds_since(t));

    cli::App app(args, run->dir, run->metadata, command);
    app.engine = std::move(*engine);
    app.load_options = options;
    app.simulation = std::move(*read);

    t = Clock::now();
    if (auto r = app.load_configuration(); !r) return die(r.error());
    stages.emplace_back("load", seconds_since(t));
    t = Clock::now();
    if (auto r = app.generate_particles(); !r) return die(r.error());
    stages.emplace_back("generate", seconds_since(t));
    t = Clock::now();
    if (auto r = app.upload_to_engine(); !r) return die(r.error());
    stages.emplace_back("upload", seconds_since(t));

    t = Clock::now();
    app.engine->start_simulation();
    for (;;) {
        auto done = app.engine->run_compute_step();
        if (!done) return die(done.error());
        if (*done) break;
    }
    stages.emplace_back("push", seconds_since(t));

    t = Clock::now();
    if (auto r = cli::finalize_run_dir_export(*app.engine, app.export_info(), *app.run_dir, *app.run_metadata,
                                              app.render_settings, app.elapsed_seconds());
        !r) {
        return die(r.error());
    }
    stages.emplace_back("export", seconds_since(t));
    stages.emplace_back("total", seconds_since(whole));
    app.engine.reset();

    const auto& config = app.simulation->config;
    std::printf("deck %s: %u protons, run directory %s\n", argv[1], config.source.n_particles,
                args.output_dir.c_str());
    for (const auto& [name, s] : stages) std::printf("  %-9s %9.3f s\n", name.c_str(), s);
    return 0;
}
