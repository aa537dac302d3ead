// Which reader a field file needs, and reading it: our own BFLD files, or
// openPMD output (HDF5) straight from a simulation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "loaders/field/field_data.hpp"

namespace tarvosk::loaders::field {

// The deck's `field.format`: absent (Auto: told by the file's first bytes),
// "bfld" or "openpmd".
enum class FieldFormat { Auto, Bfld, OpenPmd };

std::string_view to_text(FieldFormat format);  // "auto", "bfld", "openpmd"
std::optional<FieldFormat> parse_field_format(std::string_view text);

// How to read a deck's field file.
struct FieldSource {
    FieldFormat format = FieldFormat::Auto;
    std::optional<std::uint64_t> iteration;  // openPMD only

    bool operator==(const FieldSource&) const = default;
};

// The format of `path`: "BFLD" bytes make a BFLD file; an HDF5 file with the
// root attribute "openPMD", or a file-based pattern (%T in the file name), an
// openPMD series. An HDF5 file without that attribute is refused, saying how to
// convert it; anything else is left to the BFLD reader (whose errors say why).
Result<FieldFormat> detect_field_format(const std::filesystem::path& path);

struct FieldFile {
    FieldData field;
    std::filesystem::path file;              // the file read (for a series, the one of the iteration)
    std::optional<std::uint64_t> iteration;  // the openPMD iteration read
};

// Reads a field file as `source` says; errors name the file.
Result<FieldFile> load_field_file(const std::filesystem::path& path, const FieldSource& source);

// What a run would refuse before reading the field data: a BFLD header, or an
// openPMD series' records, iteration and memory need.
Result<void> check_field_file(const std::filesystem::path& path, const FieldSource& source);

// The grid a field file gives a run and the vector blocks it brings (B, and E
// when the file holds one), from a BFLD header or an openPMD series' records:
// what a memory estimate needs before any field data is read.
struct FieldShape {
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    std::uint64_t nz = 0;
    std::uint32_t blocks = 1;

    std::uint64_t points() const { return nx * ny * nz; }
};
Result<FieldShape> field_shape(const std::filesystem::path& path, const FieldSource& source);

}  // namespace tarvosk::loaders::field
