// Checks of a resolved simulation that do not stop a run but would surprise the
// person reading its image: a field cut off at the box faces, a beam wider than
// the field box. Each finding is one warning text for the log and metadata.json.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "loaders/config/sim_config.hpp"
#include "loaders/field/field_data.hpp"

namespace tarvosk::setup {

// A face value above this share of the largest value in the box counts as a field
// that does not fall to zero at the faces.
inline constexpr double kFaceFieldFraction = 0.01;
// A beam of which more than this share passes beside the field box is reported.
inline constexpr double kBesideBoxFraction = 0.01;

// The largest |v| on the six outer faces of the grid and in the whole grid, for a
// vector block (3 values per sample, x index fastest); zeros for an empty block.
struct FaceField {
    float face_max = 0.0f;
    float box_max = 0.0f;
};
FaceField face_field(const std::vector<float>& block, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz);

// The share of the source's protons whose straight line from the start never
// meets the field box: estimated over a fixed set of rays spread evenly over the
// source's disk (parallel, disk) and its cone (half-angle or angular spread).
double share_beside_box(const loaders::config::SimSourceConfig& source, const std::array<float, 6>& bounds);

// The warnings of a resolved simulation: "The magnetic field does not fall to zero
// at the field box faces: …" (and the same for E), "The beam is wider than the field
// box: …", and a thermal spectrum whose mean is far from energy_MeV.
std::vector<std::string> setup_warnings(const loaders::config::SimConfig& config,
                                        const loaders::field::FieldData& field);

}  // namespace tarvosk::setup
