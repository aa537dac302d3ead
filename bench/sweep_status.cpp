// `sweep status` / `inspect` of a 10,000-point sweep directory: the manifest
// and one empty run directory per point (no runs yet), refreshed and printed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/json_writer.hpp"
#include "inspect/inspect.hpp"
#include "sweep/manifest.hpp"
#include "sweep/status.hpp"

namespace fs = std::filesystem;
using namespace tarvosk;

namespace {

// Builds the sweep in a temp directory named after the process id, removed first so leftovers from
// an earlier run with the same id don't count. Each point i gets the value std::to_string(1.0 +
// 0.001·i), e.g. i = 5 gives "1.005000" and the label "energy_MeV_1.005000", a pending run entry
// and an empty directory of that name.
fs::path make_sweep(std::size_t points) {
    const fs::path dir = fs::temp_directory_path() / ("tarvosk_bench_sweep_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    sweep::SweepManifest m;
    m.deck = "deck.toml";
    sweep::ManifestParam energies{"source.energy_MeV", {}};
    for (std::size_t i = 0; i < points; ++i) {
        const std::string value = std::to_string(1.0 + 0.001 * static_cast<double>(i));
        energies.values.push_back(value);
        const std::string label = "energy_MeV_" + value;
        m.runs.push_back({label, label, {{"source.energy_MeV", value}}, "pending"});
        fs::create_directory(dir / label);
    }
    m.params.push_back(std::move(energies));
    m.started_at = "2025-01-31T08:15:02+00:00";
    m.executor = "local";
    (void)sweep::write_manifest(dir, m);
    return dir;
}

// The 10,000-point directory is built once, outside the timed loop, so each iteration times only
// the refresh of the sweep and its summary. DoNotOptimize keeps the summary from being discarded.
void BM_SweepStatus10k(benchmark::State& state) {
    const fs::path dir = make_sweep(10'000);
    for (auto _ : state) {
        auto refreshed = sweep::refresh_sweep(dir);
        if (!refreshed) state.SkipWithError(refreshed.error().message().c_str());
        benchmark::DoNotOptimize(inspect::sweep_summary(dir, *refreshed));
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_SweepStatus10k)->Unit(benchmark::kMillisecond);

}  // namespace
