// radiograph.h5: the run's count images, their physical axes and (when hits are
// exported) the hit table in one HDF5 file that h5py, MATLAB or ROOT can read.
//
// Layout:
//   /raw_counts        uint32  [rows, cols]  proton counts per pixel
//   /processed_counts  float32 [rows, cols]  after the detector response
//   /undeflected_counts float64 [rows, cols] I₀: expected protons per pixel with no field
//                                            (point, disk and parallel sources; absent otherwise)
//   /z_mm              float64 [rows]        pixel-centre z (row axis), detector plane, dimension scale
//   /y_mm              float64 [cols]        pixel-centre y (column axis), detector plane, dimension scale
//   /z_object_mm       float64 [rows]        the same pixel centres in the object plane, dimension scale
//   /y_object_mm       float64 [cols]        (x = X/M + offset; attribute `magnification` is M)
//   /hits              compound [n]          (y_mm, z_mm, ke_MeV, particle_id, on_detector,
//                                            dir_x, dir_y, dir_z), optional: the hit table's
//                                            rows with attributes n_crossings, n_hits, n_rows,
//                                            sampling_fraction as in its CSV sidecar
//   /stack/layer_NN    one group per recording layer of a detector stack, front
//                      first: `dose` float64 [rows, cols] (Gy per pixel) or `tracks`
//                      uint32 [rows, cols] (CR-39 tracks per pixel), the layer's
//                      material and thicknesses and energy bands as attributes, and
//                      for dose layers the response ΔE(E) as `response_incident_MeV`
//                      and `response_deposited_MeV`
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
#include "imaging/quantity.hpp"
#include "imaging/stack_images.hpp"
#include "imaging/hit_sample.hpp"

namespace tarvosk::imaging {

// What the file records about the run besides the arrays.
struct RadiographInfo {
    std::string deck_name;   // the deck's `name`, or its file stem
    double width_mm = 0.0;   // full detector width (y), mm
    double height_mm = 0.0;  // full detector height (z), mm
    std::array<double, 3> detector_center_mm{};
    std::array<double, 3> detector_normal{1.0, 0.0, 0.0};
    std::array<double, 3> detector_up{0.0, 1.0, 0.0};
    std::string source_type;  // "parallel", "pencil", "point", "disk"
    double energy_MeV = 0.0;
    std::uint64_t n_particles = 0;
    std::optional<std::uint64_t> seed;
    // What became of the protons, by name (e.g. "on_detector"): written as
    // attributes "protons_{name}".
    std::vector<std::pair<std::string, std::uint64_t>> outcomes;
    std::string version;  // the tarvosk version
    ObjectPlane object;   // detector → object plane
    // I₀ per pixel (rows × cols), or empty: written as /undeflected_counts when given.
    std::span<const double> undeflected;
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
// processed hold rows × cols values; `hits` adds the /hits table when present,
// `stack` the /stack group when not empty.
Result<void> write_radiograph_h5(const std::filesystem::path& path, std::span<const std::uint32_t> raw,
                                 std::span<const float> processed, std::uint32_t rows, std::uint32_t cols,
                                 const std::optional<HitTableSource>& hits,
                                 const RadiographInfo& info, std::span<const StackLayerImage> stack = {});

// The /stack group of a radiograph.h5 (nothing when it has none): every layer with
// its image. For inspect and merge.
Result<std::vector<StackLayerImage>> read_stack_group(const std::filesystem::path& path);

}  // namespace tarvosk::imaging
