// What an inversion starts from: the measured image on the detector's pixel
// grid with its geometry, the undeflected fluence I₀ on the same grid, and an
// optional mask. From a run directory everything comes from its files; an
// image from elsewhere brings its geometry as options.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "inversion/geometry.hpp"

namespace tarvosk::inversion {

// The geometry of an image that does not come from a run directory.
struct ImageGeometryOptions {
    std::optional<std::string> source;                  // "point" or "parallel"
    std::optional<double> source_object_mm;             // point source to object plane
    std::optional<double> object_detector_mm;           // object plane to detector
    std::optional<double> energy_MeV;                   // proton kinetic energy
    std::optional<std::pair<double, double>> pixel_um;  // pixel pitch along y (columns), z (rows)
    std::optional<std::string> origin;  // "lower" (row 0 most negative z, the default) or "upper"
};

struct InputOptions {
    std::filesystem::path input;         // run directory or image file
    std::optional<std::string> dataset;  // HDF5 dataset of an image (and of an image reference)
    bool processed = false;              // a run's processed counts instead of its raw counts
    ImageGeometryOptions image;
    std::optional<imaging::Vec3d> object_mm;  // the object's centre (lab, mm) when a run's field file is gone
};

// One input file and its digest, for metadata.json.
struct InputRecord {
    std::string role;  // "counts", "resolved_config", "reference counts", "mask", ...
    std::string path;
    std::string sha256;
};

// An image on the detector's pixel grid: row 0 at the most negative z.
struct DetectorImage {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    double pixel_y_mm = 0.0;
    double pixel_z_mm = 0.0;
    std::vector<double> values;

    // The detector coordinate of a column's or row's centre (mm, 0 at the detector centre).
    double y(double c) const { return (c + 0.5 - 0.5 * cols) * pixel_y_mm; }
    double z(double r) const { return (r + 0.5 - 0.5 * rows) * pixel_z_mm; }
};

struct LoadedInput {
    bool from_run = false;
    std::string name;         // the run's name, or the image file's stem
    std::string description;  // "run directory \"runs/a\" (raw counts)"
    DetectorImage image;
    Geometry geometry;
    std::string resolved_config;  // resolved_config.json text (made up for an image)
    std::vector<InputRecord> inputs;
    std::vector<std::string> warnings;
};

Result<LoadedInput> load_input(const InputOptions& options);

// I₀ on the input's pixel grid, and what it was made from.
struct LoadedReference {
    std::vector<double> values;
    // The source model's fluence, which tells where the beam falls (the
    // automatic region), whatever I₀ is taken from.
    std::vector<double> footprint;
    bool measured = false;    // from counts (noisy), not from the source model
    std::string description;  // "analytic (point source)", "run directory \"ref\""
    std::vector<InputRecord> inputs;
};

// `reference`: "analytic" (or none), a run directory with the same geometry and
// grid, or an image file of the same shape (read with the input's dataset and
// orientation options).
Result<LoadedReference> load_reference(const std::optional<std::string>& reference,
                                       const InputOptions& options, const LoadedInput& input);

// A mask of the input's pixel shape and row order (non-zero = masked).
Result<std::vector<std::uint8_t>> load_mask(const std::filesystem::path& path, const InputOptions& options,
                                            const LoadedInput& input, InputRecord& record);

}  // namespace tarvosk::inversion
