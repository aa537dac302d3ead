// The detector-stack evaluation per proton (range subtraction through a 10-layer
// film stack, dose scoring), with and without straggling, and the one-time cost of
// tabulating a material's stopping power and range.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "matter/stack.hpp"
#include "matter/straggling.hpp"

using namespace tarvosk::matter;

namespace {

// Filters and films as an RCF stack for 14.7 MeV protons: 10 layers, 14 slabs.
Stack ten_layer_stack() {
    // A thickness of 0 leaves thickness_um unset for the hdv2 and ebt3 layers, so build_stack gets
    // no explicit thickness for them; the other thicknesses are micrometres.
    StackSpec spec;
    const std::pair<const char*, double> layers[] = {
        {"aluminium", 12},  {"hdv2", 0}, {"hdv2", 0},    {"aluminium", 100}, {"hdv2", 0},
        {"aluminium", 250}, {"hdv2", 0}, {"copper", 50}, {"ebt3", 0},        {"cr39", 1500}};
    for (const auto& [material, thickness] : layers) {
        LayerSpec l;
        l.material = material;
        if (thickness > 0) l.thickness_um = thickness;
        spec.layers.push_back(l);
    }
    return *build_stack(spec, ".");
}

struct Beam {
    std::vector<float> energy, cosine;
};

// Seed 1 makes the beam identical on every run: energies uniform in [1, 20) and direction cosines
// in [0.9, 1), one pair per proton.
Beam beam(std::size_t n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> e(1.0f, 20.0f), c(0.9f, 1.0f);
    Beam b;
    for (std::size_t i = 0; i < n; ++i) {
        b.energy.push_back(e(rng));
        b.cosine.push_back(c(rng));
    }
    return b;
}

void run(benchmark::State& state, bool straggling) {
    const Stack stack = ten_layer_stack();
    const StackView v = stack.view();
    const Beam b = beam(1 << 16);
    const auto key = straggling_key(1);
    // The per-slab buffers and the per-record tallies are allocated once; energy and counts keep
    // accumulating over every iteration, since nothing clears them.
    std::vector<float> entry(v.slabs.size()), deposit(v.slabs.size()), normals(v.slabs.size());
    std::vector<float> energy(v.records);
    std::vector<std::uint32_t> counts(v.records);
    // id keeps rising across iterations, so each transport asks straggling_normals for a new id
    // rather than replaying the first 65,536.
    std::uint64_t id = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < b.energy.size(); ++i, ++id) {
            if (straggling) straggling_normals(key, id, normals);
            transport_through_stack(v, b.energy[i], b.cosine[i], straggling ? normals.data() : nullptr,
                                    entry.data(), deposit.data());
            score_records(v, entry.data(), deposit.data(), energy.data(), counts.data());
        }
        benchmark::DoNotOptimize(energy.data());
    }
    // Items are iterations times 65,536 (1 << 16), giving protons per second.
    state.SetItemsProcessed(state.iterations() * std::int64_t(b.energy.size()));
}

void BM_StackTenLayers(benchmark::State& state) { run(state, false); }
void BM_StackTenLayersStraggling(benchmark::State& state) { run(state, true); }

void BM_TabulateMaterial(benchmark::State& state) {
    // Arg 0 tabulates gold and Arg 1 cr39.
    const Material& m = *find_builtin_material(state.range(0) ? "cr39" : "gold");
    for (auto _ : state) {
        // Both tables are rebuilt every iteration, and querying range(10.0) keeps the construction
        // from being optimised away.
        const RangeTable t{StoppingPower(m)};
        benchmark::DoNotOptimize(t.range(10.0));
    }
}

}  // namespace

BENCHMARK(BM_StackTenLayers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StackTenLayersStraggling)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TabulateMaterial)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
