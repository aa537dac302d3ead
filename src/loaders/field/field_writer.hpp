// Writing BFLD field files (our demo-data tool and test fixtures).
#pragma once

#include <filesystem>

#include "common/error.hpp"
#include "loaders/field/field_data.hpp"

namespace tarvosk::loaders::field {

// Writes `field` as a BFLD file: version 2 (B then E) when `field.version` is 2,
// else version 1 (B only). The file is written beside its final name and renamed
// into place, so a reader never sees a partial file.
Result<void> write_field_file(const std::filesystem::path& path, const FieldData& field);

}  // namespace tarvosk::loaders::field
