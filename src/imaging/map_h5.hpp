// Maps on a plane in one HDF5 file: named 2-D layers (rows along z, columns
// along y) sharing the dimension scales y_mm and z_mm, each with its units,
// and file attributes describing how they were made. The inversion's result
// and the true line integrals of a field file are written this way, so that a
// script reads both alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace tarvosk::imaging {

struct MapLayer {
    std::string name;
    std::string units;
    std::vector<double> values;  // rows × cols
    bool as_uint8 = false;       // stored as 8-bit unsigned integers (flags, masks)
};

struct MapAttribute {
    std::string name;
    std::variant<std::string, double, std::vector<double>> value;
};

struct MapFile {
    std::vector<double> y_mm;  // column centres
    std::vector<double> z_mm;  // row centres
    std::vector<MapLayer> layers;
    std::vector<MapAttribute> attributes;

    std::uint32_t rows() const { return static_cast<std::uint32_t>(z_mm.size()); }
    std::uint32_t cols() const { return static_cast<std::uint32_t>(y_mm.size()); }
    const MapLayer* layer(std::string_view name) const;
    const MapAttribute* attribute(std::string_view name) const;
};

// Writes the file whole (a temporary name beside it, renamed when complete).
// Layers are float64 (or uint8), deflate-compressed.
Result<void> write_map_h5(const std::filesystem::path& path, const MapFile& map);

// Reads the axes, the named layers (every 2-D dataset when `layers` is empty
// and `all_layers` is set) and every root attribute that is text or numbers.
Result<MapFile> read_map_h5(const std::filesystem::path& path, const std::vector<std::string>& layers,
                            bool all_layers = false);

}  // namespace tarvosk::imaging
