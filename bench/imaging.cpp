// The CPU stages of a run's export on the full 1024 x 1024 count grid.
//
//   build/release/bench/bench_imaging
//
// The count image is a synthetic radiograph: a smooth beam profile of a few
// hundred counts per pixel with a dark feature, so the noise sampler sees both
// of its regimes (below and above a mean of 12) after the background is added.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "imaging/detector_response.hpp"
#include "imaging/hitmap.hpp"
#include "imaging/figure.hpp"
#include "imaging/png.hpp"
#include "imaging/radiograph_h5.hpp"

using namespace tarvosk;
using namespace tarvosk::imaging;

namespace {

// Fills the grid row by row (index row times kGridSizePx plus col) with a Gaussian of peak 400
// centred on pixel 512 that falls by 1/e at 300 px: col 812 on row 512 gives y = 1 and 400·e⁻¹ ≈
// 147.1, floored to 147. Columns within 30 px of 512 (|y| < 0.1) are scaled by 0.02, so the bar's
// centre holds 8 counts.
std::vector<float> synthetic_counts() {
    std::vector<float> counts(kGridPixels);
    for (std::uint32_t row = 0; row < kGridSizePx; ++row) {
        for (std::uint32_t col = 0; col < kGridSizePx; ++col) {
            const double y = (col - 512.0) / 300.0;
            const double z = (row - 512.0) / 300.0;
            double v = 400.0 * std::exp(-(y * y + z * z));
            if (std::abs(y) < 0.1) v *= 0.02;  // a dark bar
            // Flooring keeps every value a whole count, which lets BM_RadiographH5 copy the grid
            // into uint32 without losing anything.
            counts[std::size_t{row} * kGridSizePx + col] = std::floor(static_cast<float>(v));
        }
    }
    return counts;
}

// A 50 mm detector: pitch 48.828125 um.
const DetectorGrid kGrid = DetectorGrid::from_half_extent(0.025, 0.025);

// The counts are built once before the loop, so each iteration times only apply_detector_response
// on the same input; DoNotOptimize keeps the result from being discarded.
void run_response(benchmark::State& state, const config::DetectorResponseConfig& response) {
    const std::vector<float> counts = synthetic_counts();
    for (auto _ : state) {
        auto out = apply_detector_response(counts, kGridSizePx, kGridSizePx, kGrid, response);
        benchmark::DoNotOptimize(out);
    }
    // Items are iterations times the grid's pixel count, reported as pixels processed per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kGridPixels));
}

void BM_Blur50um(benchmark::State& state) { run_response(state, {50.0, 0.0, false, std::nullopt}); }
void BM_Background(benchmark::State& state) { run_response(state, {0.0, 5.0, false, std::nullopt}); }
void BM_PoissonNoise(benchmark::State& state) { run_response(state, {0.0, 5.0, true, 7}); }
void BM_FullResponse(benchmark::State& state) { run_response(state, {50.0, 5.0, true, 7}); }

void BM_Colormap(benchmark::State& state) {
    const std::vector<float> counts = synthetic_counts();
    const RenderSettings settings;  // log scale, gamma 0.5, RCF film
    for (auto _ : state) {
        RgbImage image = render_hitmap_f32(counts, kGridSizePx, kGridSizePx, settings);
        benchmark::DoNotOptimize(image);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kGridPixels));
}

void BM_PngEncode(benchmark::State& state) {
    // The image is rendered once, so the loop times only the PNG write; it overwrites one file
    // whose name carries the process id, so concurrent runs do not collide, and the file is
    // removed after the loop.
    const RgbImage image = render_hitmap_f32(synthetic_counts(), kGridSizePx, kGridSizePx, RenderSettings{});
    const auto path =
        std::filesystem::temp_directory_path() / ("tarvosk_bench_" + std::to_string(::getpid()) + ".png");
    for (auto _ : state) {
        if (!write_png_rgb(path, image)) state.SkipWithError("PNG write failed");
    }
    std::filesystem::remove(path);
}

// The radiograph of a noisy, blurred run: what an export actually encodes.
void BM_PngEncodeNoisy(benchmark::State& state) {
    const auto processed =
        apply_detector_response(synthetic_counts(), kGridSizePx, kGridSizePx, kGrid, {50.0, 5.0, true, 7});
    // The response and the rendering run once before the loop, which then times only the encoding
    // of the processed image.
    const RgbImage image = render_hitmap_f32(*processed, kGridSizePx, kGridSizePx, RenderSettings{});
    const auto path = std::filesystem::temp_directory_path() /
                      ("tarvosk_bench_noisy_" + std::to_string(::getpid()) + ".png");
    for (auto _ : state) {
        if (!write_png_rgb(path, image)) state.SkipWithError("PNG write failed");
    }
    // The size of the last written file is reported as the bytes counter, so the encoded size of
    // this image shows beside the timing.
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove(path);
}

// Everything the export does on the CPU: response, colormap, PNG.
void BM_AllCpuStages(benchmark::State& state) {
    const std::vector<float> counts = synthetic_counts();
    const config::DetectorResponseConfig response{50.0, 5.0, true, 7};
    const auto path =
        std::filesystem::temp_directory_path() / ("tarvosk_bench_all_" + std::to_string(::getpid()) + ".png");
    for (auto _ : state) {
        // Unlike the single-stage benchmarks, the response, the colormap and the write all run
        // inside the loop, so each iteration's time is their sum.
        auto processed = apply_detector_response(counts, kGridSizePx, kGridSizePx, kGrid, response);
        const RgbImage image = render_hitmap_f32(*processed, kGridSizePx, kGridSizePx, RenderSettings{});
        if (!write_png_rgb(path, image)) state.SkipWithError("PNG write failed");
    }
    std::filesystem::remove(path);
}

// radiograph.h5 with both grids (deflate-compressed), no hit table.
void BM_RadiographH5(benchmark::State& state) {
    const auto counts = synthetic_counts();
    // The writer takes the integer counts as well as the floats; copying the floored values into
    // uint32 loses nothing, since they are all whole numbers from 0 to 400.
    const std::vector<std::uint32_t> raw(counts.begin(), counts.end());
    const auto path =
        std::filesystem::temp_directory_path() / ("tarvosk_bench_" + std::to_string(::getpid()) + ".h5");
    RadiographInfo info;
    // 50 mm each way matches kGrid's 0.025 m half-extent.
    info.width_mm = info.height_mm = 50.0;
    for (auto _ : state) {
        if (!write_radiograph_h5(path, raw, counts, kGridSizePx, kGridSizePx, std::nullopt, info)) {
            state.SkipWithError("HDF5 write failed");
        }
    }
    std::filesystem::remove(path);
}

// The annotated figure: render (with text) and PNG encoding.
void BM_Figure(benchmark::State& state) {
    const auto counts = synthetic_counts();
    const auto path =
        std::filesystem::temp_directory_path() / ("tarvosk_bench_fig_" + std::to_string(::getpid()) + ".png");
    const FigureInfo info{"bench — parallel source, 14.7 MeV, 1000000 protons", 50.0, 50.0};
    for (auto _ : state) {
        if (!write_figure_png(path, counts, kGridSizePx, kGridSizePx, RenderSettings{}, info)) {
            state.SkipWithError("figure failed");
        }
    }
    std::filesystem::remove(path);
}

}  // namespace

// Benchmarks run in the order registered here, each reported in milliseconds.
BENCHMARK(BM_RadiographH5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Figure)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blur50um)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Background)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoissonNoise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullResponse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Colormap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngEncodeNoisy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllCpuStages)->Unit(benchmark::kMillisecond);
