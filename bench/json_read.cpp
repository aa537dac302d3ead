// Reading a sweep manifest: the duplicate-key checking JSON reader and the
// manifest decoder on manifests of 10k to 200k points. The time must grow
// linearly with the point count (a reader that rescans the open array at each
// object end grows with its square).
//
//   build/release/bench/bench_json_read
#include <benchmark/benchmark.h>

#include <string>

#include "common/json_read.hpp"
#include "sweep/manifest.hpp"

using namespace tarvosk;

namespace {

std::string manifest_text(std::size_t points) {
    sweep::SweepManifest m;
    m.deck = "deck.toml";
    m.started_at = "2025-01-31T08:15:02+00:00";
    std::vector<std::string> values;
    for (std::size_t i = 0; i < points; ++i) values.push_back(std::to_string(i));
    m.params = {{"source.energy_MeV", values}};
    for (std::size_t i = 0; i < points; ++i) {
        const std::string label = "energy_MeV_" + std::to_string(i);
        m.runs.push_back({label, label, {{"source.energy_MeV", std::to_string(i)}}, "complete"});
    }
    return sweep::manifest_to_json(m);
}

void BM_ParseRejectingDuplicates(benchmark::State& state) {
    const std::string text = manifest_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(json::parse_rejecting_duplicates(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["points"] = static_cast<double>(state.range(0));
}

void BM_ParseManifest(benchmark::State& state) {
    const std::string text = manifest_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sweep::parse_manifest(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ParseRejectingDuplicates)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManifest)->Arg(10000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
