// The binary count arrays and their JSON sidecars.
//
// raw counts: width * height unsigned 32-bit integers, little-endian, no header;
// processed counts: the same number of IEEE 754 single-precision floats. Both
// row-major, row = detector z, column = detector y.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/json_writer.hpp"
#include "config/detector_response.hpp"
#include "imaging/detector_grid.hpp"

namespace tarvosk::imaging {

// Each replaces the file whole; the error is the system's.
Result<void> write_raw_counts(const std::filesystem::path& path, std::span<const std::uint32_t> counts);
Result<void> write_processed_counts(const std::filesystem::path& path, std::span<const float> counts);

// A count file read back as doubles (raw: uint32, processed: float32), checked
// to hold exactly rows × cols values. Errors name the file.
Result<std::vector<double>> read_count_file(const std::filesystem::path& path, std::uint32_t rows,
                                            std::uint32_t cols, bool processed);

// The largest processed value, NaN ignored (0 for an empty or all-negative array).
float max_processed(std::span<const float> values);

// Sidecar objects (keys in any order: write_sidecar sorts them).
json::Value raw_counts_sidecar(const DetectorGrid& grid, std::span<const std::uint32_t> raw);
json::Value processed_counts_sidecar(const DetectorGrid& grid, const config::DetectorResponseConfig& response,
                                     std::span<const std::uint32_t> raw, std::span<const float> processed);

// A sidecar file: keys in ascending byte order at every level, pretty-printed,
// replaced whole.
Result<void> write_sidecar(const std::filesystem::path& path, const json::Value& value);

// The {"col": "y_mm", "row": "z_mm"} axes object every sidecar carries.
json::Value grid_axes();

}  // namespace tarvosk::imaging
