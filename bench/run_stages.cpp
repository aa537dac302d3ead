// Whole-run wall time of one deck, split into the stages of a batch run:
//   engine   the run directory opened, the deck read, the push engine (Vulkan
//            context and headless renderer, or the CPU engine)
//   load     overrides, field file, resolution, summary
//   generate proton sampling
//   upload   run-directory files of the configuration, then field, particles
//            and push parameters to the engine
//   push     the start, the compute loop to completion, counts and hits read back
//   export   detector response, count files, radiograph, radiograph.h5, figure, metadata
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/create.hpp"
#include "engine/run.hpp"
#include "overrides/overrides.hpp"
#include "run_dir/logger.hpp"
#include "run_dir/outputs.hpp"
#include "run_dir/recorder.hpp"
#include "setup/simulation.hpp"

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
            std::printf(
                "usage: %s DECK [--set key=value]... [--out RUN_DIR]\n"
                "  Times each stage of one run of DECK (load, particles, upload, push, export).\n",
                argv[0]);
            return 0;
        }
    }
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: %s DECK [--set key=value]... [--out RUN_DIR] [--backend auto|vulkan|cpu] [--threads N]\n",
            argv[0]);
        return 2;
    }
    ::setenv(run_dir::kLogFilterEnv, "warn", 0);
    if (auto r = run_dir::init_global_logger(); !r) return die(r.error());

    const std::string deck = argv[1];
    std::vector<overrides::ConfigOverride> list;
    setup::LoadOptions options;
    std::string out = (fs::temp_directory_path() / fmt::format("tarvosk_bench_{}", ::getpid())).string();
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--set") {
            auto o = overrides::parse_override(argv[i + 1]);
            if (!o) return die(o.error());
            list.push_back(*o);
        } else if (option == "--out") {
            out = argv[i + 1];
        } else if (option == "--backend") {
            options.backend = argv[i + 1];
        } else if (option == "--threads") {
            options.threads = argv[i + 1];
        }
    }
    std::vector<std::string> command(argv, argv + argc);

    std::vector<std::pair<std::string, double>> stages;
    const auto whole = Clock::now();
    auto t = Clock::now();
    // What `tarvosk run DECK -o OUT` does, stage by stage.
    run_dir::RecorderStart start;
    start.root = out;
    start.run_name = run_dir::run_name(out);
    start.deck_path = deck;
    start.argv = command;
    start.overrides = list;
    auto recorder = run_dir::RunRecorder::open(start);
    if (!recorder) return die(recorder.error());
    auto read = setup::load(deck, list, options, setup::Stage::Read);
    if (!read) return die(read.error());
    auto choice = setup::engine_choice(*read);
    if (!choice) return die(choice.error());
    auto engine = engine::create_engine(*choice);
    if (!engine) return die(engine.error());
    engine::Run run(std::move(*engine));
    (*recorder)->record_engine(run.engine().describe());
    stages.emplace_back("engine", seconds_since(t));

    t = Clock::now();
    if (auto r = setup::load_until(*read, setup::Stage::Field); !r) return die(r.error());
    stages.emplace_back("load", seconds_since(t));
    t = Clock::now();
    if (auto r = setup::load_until(*read, setup::Stage::Particles); !r) return die(r.error());
    stages.emplace_back("generate", seconds_since(t));
    t = Clock::now();
    run.add_observer(**recorder);
    if (auto r = run.load(std::move(*read)); !r) return die(r.error());
    auto prefs = run_dir::output_prefs(*run.simulation());
    if (!prefs) return die(prefs.error());
    (*recorder)->set_outputs(*prefs, prefs->apply(imaging::RenderSettings{}));
    stages.emplace_back("upload", seconds_since(t));

    // The push ends where the recorder starts writing.
    struct PushEnd final : engine::RunObserver {
        Clock::time_point at;
        Result<void> on_end(const engine::RunResult&) override {
            at = Clock::now();
            return {};
        }
    } push_end;
    run.remove_observer(**recorder);
    run.add_observer(push_end);
    run.add_observer(**recorder);
    t = Clock::now();
    auto result = run.run_to_end();
    if (!result) return die(result.error());
    stages.emplace_back("push", std::chrono::duration<double>(push_end.at - t).count());
    stages.emplace_back("export", seconds_since(push_end.at));
    stages.emplace_back("total", seconds_since(whole));

    std::printf("deck %s: %u protons, run directory %s\n", argv[1],
                run.simulation()->config.source.n_particles, out.c_str());
    for (const auto& [name, s] : stages) std::printf("  %-9s %9.3f s\n", name.c_str(), s);
    return 0;
}
