// Reading a hit table (the CSV a run exports, or one made by other tools) and
// binning its rows into a count image the way the engine bins plane
// crossings.
//
// The table: an optional UTF-8 byte-order mark, comment lines starting with
// '#', a header row naming the columns (y_mm and z_mm required, weight
// optional), then one row per hit. Fields may be quoted ("1.5"); rows whose
// y_mm or z_mm is not a number are skipped and counted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvosk::imaging {

// The detector the table is binned onto: its full sizes and the image grid.
struct HitBinning {
    double width_mm = 0.0;   // along y_mm (image columns)
    double height_mm = 0.0;  // along z_mm (image rows)
    std::uint32_t width_px = 0;
    std::uint32_t height_px = 0;
};

struct BinnedHits {
    std::vector<float> counts;        // height_px rows of width_px, weights summed
    std::uint64_t hits = 0;           // rows binned into a pixel
    std::uint64_t outside = 0;        // rows off the detector
    std::uint64_t skipped_rows = 0;   // rows whose y_mm or z_mm is not a number
};

// The longest line a hit table may have; a longer one is refused.
inline constexpr std::size_t kMaxHitTableLineBytes = std::size_t{1} << 20;

// The fields of one CSV line: commas separate, a field in double quotes may
// hold commas and doubled quotes (""), white space around a field is dropped.
std::vector<std::string> split_csv_fields(std::string_view line);

// The sizes must be positive finite millimetres and the grid non-empty:
// "Detector width must be a positive number of millimetres, got -1.0".
Result<void> check_binning(const HitBinning& binning);

// Bins a whole table held in memory / read from a regular file (streamed
// line by line). Errors: "CSV has no header row", "CSV missing 'y_mm' column",
// "CSV missing 'z_mm' column", "line {} is longer than {} bytes".
Result<BinnedHits> bin_hit_table_text(std::string_view text, const HitBinning& binning);
Result<BinnedHits> bin_hit_table_file(const std::filesystem::path& path, const HitBinning& binning);

}  // namespace tarvosk::imaging
