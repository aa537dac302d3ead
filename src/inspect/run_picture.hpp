// What a finished run's stored files say about its picture beyond the counts:
// the source and detector (resolved_config.json) for the undeflected fluence I₀,
// the object plane through the field box's centre, and the deck's [render]
// choice of quantity and axes (the deck copy). `render` and `analyze` form
// fluence and contrast from these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "imaging/quantity.hpp"
#include "imaging/undeflected.hpp"
#include "run_dir/metadata.hpp"

namespace tarvosk::inspect {

struct RunPicture {
    std::string deck_name;    // the deck copy's `name`, else the run's name
    imaging::BeamSetup beam;  // n_particles: the protons of the run
    double width_mm = 0.0;    // the detector's extent
    double height_mm = 0.0;
    std::optional<imaging::Quantity> quantity;  // the deck's [render] keys, when given
    std::optional<imaging::AxesPlane> axes;
};

// The run's source, detector and [render] choices. Fails naming the file that
// is missing or malformed.
Result<RunPicture> read_run_picture(const std::filesystem::path& dir, const run_dir::RunMetadata& metadata);

// The picture of a resolved configuration's JSON text (resolved_config.json)
// and the deck's [render] quantity and axes (an absent or unknown name leaves
// the choice open); deck_name is left empty.
Result<RunPicture> run_picture(std::string_view resolved_config_json,
                               const std::optional<std::string>& quantity,
                               const std::optional<std::string>& axes);

// The object plane through the centre of the run's field box (its field file,
// as recorded, else beside the run directory's deck copy). Fails naming the
// field file when it cannot be read.
Result<imaging::ObjectPlane> run_object_plane(const std::filesystem::path& dir,
                                              const run_dir::RunMetadata& metadata,
                                              const RunPicture& picture);

// I₀ on a rows × cols grid over the detector: expected protons per pixel.
Result<std::vector<double>> run_undeflected(const RunPicture& picture, std::uint32_t rows,
                                            std::uint32_t cols);

}  // namespace tarvosk::inspect
