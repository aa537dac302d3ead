// What a physicist wants to know of a field file before a run: grid, box,
// spacing, the largest |B| and |E| and where they are, and how much field is
// left on the box faces (the push sees the field end abruptly there).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "loaders/field/field_data.hpp"

namespace tarvosk::loaders::field {

struct MagnitudeStats {
    float min = 0.0f;
    float max = 0.0f;
    std::array<std::uint32_t, 3> argmax{};  // (i, j, k) of the first sample holding max
    std::array<double, 3> argmax_m{};       // its position, m
    // The largest magnitude on each face: x_min, x_max, y_min, y_max, z_min, z_max.
    std::array<float, 6> face_max{};
};

// Magnitude statistics of one vector block (3·nx·ny·nz values, x fastest).
MagnitudeStats magnitude_stats(const FieldData& field, const std::vector<float>& block);

// Sample spacing (x, y, z) in metres: (max − min) / (n − 1); 0 for a single sample.
std::array<double, 3> grid_spacing(const FieldData& field);

// The faces whose largest magnitude exceeds `fraction` of the block's maximum,
// by name ("x_min", ...).
std::vector<std::string> faces_with_field(const MagnitudeStats& stats, float fraction = 1e-3f);

}  // namespace tarvosk::loaders::field
