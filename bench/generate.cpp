// Time to sample a proton source: ParticleData::generate for 1,000,000 protons
// (energy draws, disk and cone placement, Morton ordering).
#include <benchmark/benchmark.h>

#include "common/log.hpp"
#include "loaders/particles/particle_data.hpp"

namespace cfg = tarvosk::loaders::config;
using tarvosk::loaders::particles::ParticleData;

namespace {

// Every iteration and both benchmarks draw one million protons at 14.7 MeV from seed 1, so only
// the geometry and the percent energy spread change between the two timings.
cfg::SimConfig source(cfg::SimSourceGeometry geometry, double spread_percent) {
    cfg::SimConfig c;
    c.source.n_particles = 1'000'000;
    c.source.particle_energy_mev = 14.7;
    c.source.energy_spread_percent = spread_percent;
    c.source.seed = 1;
    c.source.geometry = std::move(geometry);
    return c;
}

void run(benchmark::State& state, const cfg::SimConfig& config) {
    // Logging is switched off before the timed loop so that log output does not count toward the
    // generation time.
    tarvosk::log::set_max_level(tarvosk::log::LevelFilter::Off);
    for (auto _ : state) {
        auto data = ParticleData::generate(config);
        if (!data) state.SkipWithError(data.error().message().c_str());
        benchmark::DoNotOptimize(data->particles.data());
    }
    // Items are iterations times the proton count, so the reported rate is protons sampled per
    // second: 5 iterations record 5,000,000 items.
    state.SetItemsProcessed(state.iterations() * std::int64_t(config.source.n_particles));
}

void BM_GenerateDiskGaussian(benchmark::State& state) {
    run(state, source(cfg::DiskGeometry{{-0.08f, 0, 0}, {1, 0, 0}, 40e-6f, 0.01f}, 5.0));
}
void BM_GenerateParallelMono(benchmark::State& state) {
    run(state, source(cfg::ParallelGeometry{cfg::Vec3f{-0.1f, 0, 0}, {1, 0, 0}, 0.03, 0.0f}, 0.0));
}

}  // namespace

BENCHMARK(BM_GenerateDiskGaussian)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateParallelMono)->Unit(benchmark::kMillisecond);
