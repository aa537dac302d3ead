/*
 * Writes detector count arrays as headerless dumps of their in-memory bytes, reads them back as
 * doubles, and builds the JSON sidecars that describe them. Both writers go through write_array,
 * which hands the span's bytes to replace_file. The static_assert ties the little-endian order the
 * sidecars claim to the host's order. The sidecar builders gather grid size, pixel pitches, totals
 * and maxima, and for processed counts the detector response settings. write_sidecar sorts the
 * keys before writing.
 */
#include "imaging/count_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string_view>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "imaging/detector_response.hpp"

namespace tarvosk::imaging {

static_assert(std::endian::native == std::endian::little,
              "count files are little-endian and written straight from memory");

namespace {

template <typename T>
Result<void> write_array(const std::filesystem::path& path, std::span<const T> values) {
    return replace_file(path,
                        std::string_view(reinterpret_cast<const char*>(values.data()), values.size_bytes()));
}

json::Value detector_pitches(const DetectorGrid& grid) {
    return json::Object{}
        .add("pixel_pitch_y_um", grid.pixel_pitch_y_um)
        .add("pixel_pitch_z_um", grid.pixel_pitch_z_um);
}

json::Value shape(const DetectorGrid& grid) { return json::Array{grid.height_px, grid.width_px}; }

// Accumulating from a 64-bit start value keeps the sum of 32-bit counts from wrapping at 2^32.
std::uint64_t total(std::span<const std::uint32_t> raw) {
    return std::accumulate(raw.begin(), raw.end(), std::uint64_t{0});
}

}  // namespace

Result<std::vector<double>> read_count_file(const std::filesystem::path& path, std::uint32_t rows,
                                            std::uint32_t cols, bool processed) {
    // Computed in 64 bits: a 1024 × 1024 grid needs 4194304 bytes, and a file of any other size is
    // rejected before anything is read.
    const std::uint64_t expected = std::uint64_t{rows} * cols * 4;
    auto file = open_regular_file(path);
    if (!file) return fail(std::move(file.error()).context(fmt::format("Cannot read {}", debug(path))));
    if (file->size != expected) {
        return fail(fmt::format("{} holds {} bytes, but a {}×{} grid needs {}", debug(path), file->size, cols,
                                rows, expected));
    }
    std::string bytes(static_cast<std::size_t>(expected), '\0');
    auto got = read_full(file->fd.get(), bytes.data(), bytes.size());
    if (!got) return fail(std::move(got.error()).context(fmt::format("Cannot read {}", debug(path))));
    // A short read after the size check means the file shrank between open and read.
    if (*got != bytes.size()) return fail(fmt::format("{} changed while it was read", debug(path)));
    std::vector<double> out(std::size_t{rows} * cols);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t word;
        // memcpy avoids a misaligned 32-bit load from the string buffer; the word is then taken as
        // an integer or reinterpreted bit for bit as a float.
        std::memcpy(&word, bytes.data() + 4 * i, 4);
        out[i] = processed ? static_cast<double>(std::bit_cast<float>(word)) : static_cast<double>(word);
    }
    return out;
}

Result<void> write_raw_counts(const std::filesystem::path& path, std::span<const std::uint32_t> counts) {
    return write_array(path, counts);
}

Result<void> write_processed_counts(const std::filesystem::path& path, std::span<const float> counts) {
    return write_array(path, counts);
}

float max_processed(std::span<const float> values) {
    float max = 0.0f;
    // fmax returns the other operand when one is NaN, and max starts at 0, so NaN and negative
    // values never raise it.
    for (float v : values) max = std::fmax(max, v);
    return max;
}

json::Value grid_axes() { return json::Object{}.add("col", "y_mm").add("row", "z_mm"); }

json::Value raw_counts_sidecar(const DetectorGrid& grid, std::span<const std::uint32_t> raw) {
    // An empty span reports 0 instead of dereferencing the end iterator.
    const std::uint32_t max = raw.empty() ? 0 : *std::max_element(raw.begin(), raw.end());
    return json::Object{}
        .add("axes", grid_axes())
        .add("detector", detector_pitches(grid))
        .add("dtype", "uint32")
        .add("endian", "little")
        .add("height_px", grid.height_px)
        .add("max_count", max)
        .add("shape", shape(grid))
        .add("total_hits", total(raw))
        .add("width_px", grid.width_px);
}

json::Value processed_counts_sidecar(const DetectorGrid& grid, const config::DetectorResponseConfig& response,
                                     std::span<const std::uint32_t> raw, std::span<const float> processed) {
    json::Object noise;
    noise.add("enabled", response.poisson_noise);
    // The note and seed keys appear only when noise is enabled.
    if (response.poisson_noise) {
        noise.add("note", "Applied to processed detector counts after blur/background.");
        noise.add("seed", json::Value::optional(response.noise_seed));
    }
    double processed_total = 0.0;
    // Summed in double so that many float pixels accumulate with less rounding than a float sum.
    for (float v : processed) processed_total += v;
    return json::Object{}
        .add("axes", grid_axes())
        .add("detector", detector_pitches(grid))
        .add("detector_response", json::Object{}
                                      .add("background_counts", response.background_counts)
                                      .add("blur_sigma_px_y", blur_sigma_px(response, grid.pixel_pitch_y_um))
                                      .add("blur_sigma_px_z", blur_sigma_px(response, grid.pixel_pitch_z_um))
                                      .add("blur_sigma_um", response.blur_sigma_um)
                                      .add("poisson_noise", std::move(noise)))
        .add("dtype", "float32")
        .add("endian", "little")
        .add("height_px", grid.height_px)
        .add("max_count", max_processed(processed))
        .add("processed_total", processed_total)
        .add("raw_total", total(raw))
        .add("shape", shape(grid))
        .add("width_px", grid.width_px);
}

Result<void> write_sidecar(const std::filesystem::path& path, const json::Value& value) {
    return json::write_file(path, json::sorted_keys(value));
}

}  // namespace tarvosk::imaging
