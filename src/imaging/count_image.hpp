// Count images from outside tarvosk: a 2-D array in a NumPy .npy file, a 2-D
// dataset of an HDF5 file, or a grey-level (16- or 8-bit) PNG, read as
// doubles in the order they are stored (row 0 first).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarvosk::imaging {

struct CountImage {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::vector<double> values;  // rows × cols, row-major
    std::string format;          // "npy <f8", "HDF5 dataset \"counts\"", "16-bit PNG"
};

// The format follows the extension: .npy; .h5, .hdf5 (the dataset `dataset`,
// else "raw_counts" when present, else the file's only 2-D dataset); .png.
// Errors say what is wrong with the file (not its name: the caller adds it).
Result<CountImage> read_count_image(const std::filesystem::path& path,
                                    const std::optional<std::string>& dataset);

// A .npy array of 2 dimensions with a numeric dtype (little- or big-endian
// integers or floats, C or Fortran order).
Result<CountImage> parse_npy(std::string_view bytes);

}  // namespace tarvosk::imaging
