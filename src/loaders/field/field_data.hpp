// The electromagnetic field on a regular 3-D grid, as read from a BFLD field file.
//
// File layout (little-endian): "BFLD", u32 version (1: B only; 2: B then E),
// u32 nx, ny, nz, six f32 bounds in metres (x_min, x_max, y_min, y_max, z_min,
// z_max), 20 reserved bytes, then per block 3·nx·ny·nz f32 (one (x, y, z) vector
// per sample, x index fastest, then y, then z). B in tesla, E in V/m.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tarvosk::loaders::field {

inline constexpr std::size_t kHeaderBytes = 64;
inline constexpr std::array<char, 4> kMagic = {'B', 'F', 'L', 'D'};

enum class EFieldSource { NotSupplied, Embedded, SeparateFile };

// "not supplied; zero-filled", "embedded in combined v2 file", "loaded from separate file".
std::string_view to_text(EFieldSource source);

// What a field file's 64-byte header says.
struct FieldHeader {
    std::uint32_t version = 0;
    std::uint32_t nx = 0;
    std::uint32_t ny = 0;
    std::uint32_t nz = 0;
    std::array<float, 6> bounds{};  // x_min, x_max, y_min, y_max, z_min, z_max (m)
};

// Decodes and checks a header: magic, version 1 or 2, a non-empty grid whose
// blocks stay below 2^32 values, and finite bounds with min < max on each axis.
Result<FieldHeader> parse_field_header(std::span<const std::uint8_t, kHeaderBytes> bytes);

// Opens a field file (a regular file only) and reads and checks its header, and
// nothing more: the cheap check of a deck that does not load the field.
Result<FieldHeader> read_field_header(const std::filesystem::path& path);

struct FieldData {
    std::vector<float> b_field;     // 3·N, tesla
    std::vector<float> e_field;     // 3·N, V/m; empty when no E was supplied (E = 0)
    std::array<float, 6> bounds{};  // x_min, x_max, y_min, y_max, z_min, z_max (m)
    std::uint32_t nx = 0;
    std::uint32_t ny = 0;
    std::uint32_t nz = 0;
    std::uint32_t version = 0;
    EFieldSource e_source = EFieldSource::NotSupplied;

    // Reads a field file: the header checked, the file's size matched against it
    // and the memory it needs against what the system can give before anything
    // is allocated, then the blocks, every value of which must be finite.
    static Result<FieldData> load(const std::filesystem::path& path);

    // Replaces the electric field by the single vector block of `other` (read from a
    // version-1 file on the same grid and bounds). Leaves this record unchanged on error.
    Result<void> set_e_from_separate_file(FieldData other);

    // (min, max) of the vector magnitudes, single precision.
    std::pair<float, float> b_magnitude_range() const;
    std::pair<float, float> e_magnitude_range() const;

    // Logs the grid, bounds, magnitude ranges, E source and mode at info level.
    void log_diagnostics() const;

    // Number of f32 values per vector block (3·nx·ny·nz).
    std::size_t element_count() const { return std::size_t(3) * nx * ny * nz; }
};

// (min, max) of |(x, y, z)| over consecutive triples; (0, 0) for fewer than three values.
std::pair<float, float> magnitude_range(const std::vector<float>& field);

// Multiplies every component by `scale` (taken in single precision) unless it lies
// within 2^-23 of 1; returns whether it did.
bool apply_scale(std::vector<float>& field, double scale);

// Applies scale_B and scale_E to a loaded field, logging "  Applied scale_B = {}" /
// "  Applied scale_E = {}" for each factor that changed the data.
void apply_scales(FieldData& field, double scale_b, double scale_e, bool log_scales = true);

}  // namespace tarvosk::loaders::field
