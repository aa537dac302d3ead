// A uniform-B field file for tests, written with the field writer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "loaders/field/field_writer.hpp"

namespace tarvosk::testing {

// Stores n as the node counts and bounds as given, sets version 1, fills every node with the same
// B vector b and a zero E field, then hands the result to the field writer.
inline void write_uniform_field(const std::filesystem::path& path, std::array<std::uint32_t, 3> n,
                                std::array<float, 6> bounds, std::array<float, 3> b) {
    loaders::field::FieldData field;
    field.nx = n[0];
    field.ny = n[1];
    field.nz = n[2];
    field.version = 1;
    field.bounds = bounds;
    // The count is multiplied in size_t so large grids do not wrap in 32 bits; with n = {2, 3, 4}
    // the loop runs 24 times and b_field ends up holding 72 floats.
    for (std::size_t i = 0; i < std::size_t{n[0]} * n[1] * n[2]; ++i)
        field.b_field.insert(field.b_field.end(), b.begin(), b.end());
    // E gets one zero for each B value, so both arrays have the same length.
    field.e_field.assign(field.b_field.size(), 0.0f);
    (void)loaders::field::write_field_file(path, field);
}

}  // namespace tarvosk::testing
