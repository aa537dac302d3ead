// radiograph.h5: the run's count images, their physical axes and (when hits are
// exported) the hit table in one HDF5 file that h5py, MATLAB or ROOT can read.
//
// Layout:
//   /raw_counts        uint32  [rows, cols]  proton counts per pixel
//   /processed_counts  float32 [rows, cols]  after the detector response
//   /z_mm              float64 [rows]        pixel-centre z (row axis), dimension scale
//   /y_mm              float64 [cols]        pixel-centre y (column axis), dimension scale
//   /hits              compound [n]          (y_mm, z_mm, ke_MeV, particle_id, on_detector,
//                                            dir_x, dir_y, dir_z), optional: the hit table's
//                                            rows with attributes n_crossings, n_hits, n_rows,
//                                            sampling_fraction as in its CSV sidecar
// Both images are row-major with row 0 at the most negative z and column 0 at
// the most negative y, as the .bin files. File attributes describe the run.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "imaging/hit_rows.hpp"
#include "imaging/hit_sample.hpp"

namespace tarvosk::imaging {

// What the file records about the run besides the arrays.
struct RadiographInfo {
    std::string deck_name;               // the deck's `name`, or its file stem
    double width_mm = 0.0;               // full detector width (y), mm
    double height_mm = 0.0;              // full detector height (z), mm
    std::array<double, 3> detector_center_mm{};
    std::array<double, 3> detector_normal{1.0, 0.0, 0.0};
    std::array<double, 3> detector_up{0.0, 1.0, 0.0};
    std::string source_type;             // "parallel", "pencil", "point", "disk"
    double energy_MeV = 0.0;
    std::uint64_t n_particles = 0;
    std::optional<std::uint64_t> seed;
    // What became of the protons, by name (e.g. "on_detector"): written as
    // attributes "protons_{name}".
    std::vector<std::pair<std::string, std::uint64_t>> outcomes;
    std::string version;                 // the tarvosk version
};

// The rows of a hit table: the run's crossings and the sample of them it keeps.
struct HitTableSource {
    const physics::CrossingSource& crossings;
    const HitSample& sample;
};

// Pixel-centre coordinates of `count` pixels spanning [-size/2, size/2] (mm):
// -size/2 + (i + 0.5) · size / count.
std::vector<double> pixel_centres_mm(double size_mm, std::uint32_t count);

// Writes the file (replaced whole: written beside its name and renamed). raw and
// processed hold rows × cols values; `hits` adds the /hits table when present.
Result<void> write_radiograph_h5(const std::filesystem::path& path, std::span<const std::uint32_t> raw,
                                 std::span<const float> processed, std::uint32_t rows, std::uint32_t cols,
                                 const std::optional<HitTableSource>& hits, const RadiographInfo& info);

}  // namespace tarvosk::imaging
