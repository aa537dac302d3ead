// What scoring a detector stack adds to the push: the deck's protons pushed to
// the end (engine load, steps, count image, hit list and stack images read back)
// with the deck's stack scored at the plane and with it left out, on the CPU and
// the Vulkan engine, the median of several repeats each. The protons, field and
// plane are the same; only the stack differs.
//
//   bench_stack_overhead DECK [--set key=value]... [--repeats N] [--backend cpu|vulkan|both]
//
// DECK must describe a stack ([[detector.layers]]), e.g. examples/zpinch_film_stack.toml
// (10 layers).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/create.hpp"
#include "overrides/overrides.hpp"
#include "run_dir/logger.hpp"
#include "setup/simulation.hpp"

using namespace tarvosk;

namespace {

using Clock = std::chrono::steady_clock;

int die(const Error& error) {
    std::fprintf(stderr, "Error: %s\n", error.report().c_str());
    return 1;
}

// Seconds of one push to the end, with or without the stack.
Result<double> push_once(engine::PushEngine& engine, const setup::LoadedSimulation& sim, bool with_stack) {
    const auto& px = sim.config.detector.pixels;
    const engine::PushProblem problem{sim.field,
                                      sim.particles->particles,
                                      setup::push_params(sim),
                                      {px[0], px[1]},
                                      with_stack ? setup::stack_scoring(sim) : std::nullopt};
    const auto start = Clock::now();
    if (auto r = engine.load(problem); !r) return fail(std::move(r.error()));
    engine.start_simulation();
    for (;;) {
        auto done = engine.run_compute_step();
        if (!done) return fail(std::move(done.error()));
        if (*done) break;
    }
    if (auto c = engine.read_counts(); !c) return fail(std::move(c.error()));
    if (auto h = engine.read_hits(); !h) return fail(std::move(h.error()));
    if (auto s = engine.read_stack_images(); !s) return fail(std::move(s.error()));
    engine.stop_simulation();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s DECK [--set key=value]... [--repeats N] [--backend cpu|vulkan|both]\n",
                     argv[0]);
        return 2;
    }
    ::setenv(run_dir::kLogFilterEnv, "warn", 0);
    if (auto r = run_dir::init_global_logger(); !r) return die(r.error());
    std::vector<overrides::ConfigOverride> list;
    int repeats = 5;
    std::vector<std::string> backends{"cpu", "vulkan"};
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--set") {
            auto o = overrides::parse_override(argv[i + 1]);
            if (!o) return die(o.error());
            list.push_back(*o);
        } else if (option == "--repeats") {
            repeats = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--backend") {
            const std::string b = argv[i + 1];
            backends = b == "both" ? std::vector<std::string>{"cpu", "vulkan"} : std::vector<std::string>{b};
        }
    }
    setup::LoadOptions options;
    options.run = false;
    auto sim = setup::load(argv[1], list, options);
    if (!sim) return die(sim.error());
    if (!sim->stack) return die(Error("the deck has no detector stack ([[detector.layers]])"));
    std::printf("%s: %zu protons, %zu layers (%zu recording), %ux%u pixels\n", argv[1],
                sim->particles->particles.size(), sim->stack->layers().size(),
                sim->stack->recording_layers().size(), sim->config.detector.pixels[0],
                sim->config.detector.pixels[1]);
    for (const std::string& backend : backends) {
        auto choice = setup::engine_choice(*sim);
        if (!choice) return die(choice.error());
        choice->backend = backend == "vulkan" ? setup::Backend::Vulkan : setup::Backend::Cpu;
        auto engine = engine::create_engine(*choice);
        if (!engine) {
            std::printf("%-7s unavailable: %s\n", backend.c_str(), engine.error().one_line().c_str());
            continue;
        }
        std::vector<double> without, with;
        // Alternating, after one warm-up of each, so that drift hits both alike.
        for (int k = -1; k < repeats; ++k) {
            auto a = push_once(**engine, *sim, false);
            if (!a) return die(a.error());
            auto b = push_once(**engine, *sim, true);
            if (!b) return die(b.error());
            if (k < 0) continue;
            without.push_back(*a);
            with.push_back(*b);
        }
        const double w0 = median(without), w1 = median(with);
        std::printf("%-7s without stack %.3f s   with stack %.3f s   ratio %.3f\n", backend.c_str(), w0, w1,
                    w1 / w0);
    }
    return 0;
}
