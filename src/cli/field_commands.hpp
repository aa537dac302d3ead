// The pieces of `tarvosk field` shared between its commands: BFLD files
// (field.cpp), and simulation output read natively (openPMD) or through yt
// (field_import.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "loaders/field/field_data.hpp"

namespace tarvosk::cli::field_commands {

// Command output on standard output, flushed.
void print(const std::string& text);

// The |B| lines (and |E|, or with `note_missing_e` the note that there is none) of
// `field info`: range, where the maximum is, and whether the field is still
// non-zero on the box faces.
std::string magnitude_text(const loaders::field::FieldData& field, bool note_missing_e = true);

// `field info` of openPMD output.
Result<int> openpmd_info(const std::string& path, std::optional<std::uint64_t> iteration);

// `field info` of a dataset that yt reads (through tools/field_from_yt.py --info).
Result<int> yt_info(const std::string& path);

// `field import <file> -o <out.bfld> [...]`: the arguments after "import".
Result<int> import(std::span<const std::string> args);

// `field line-integral <file.bfld> -o <out.h5> [...]`: the arguments after "line-integral".
Result<int> line_integral(std::span<const std::string> args);

}  // namespace tarvosk::cli::field_commands
