// The field-file loader (header, size checks, blocks) on any bytes, through a
// real file as a run reads it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/file_io.hpp"
#include "loaders/field/field_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tarvosk_fuzz_field_" + std::to_string(::getpid()) + ".bfld");
    if (!tarvosk::replace_file(path, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
    auto field = tarvosk::loaders::field::FieldData::load(path);
    if (field) {
        (void)field->b_magnitude_range();
        (void)field->e_magnitude_range();
    } else {
        (void)field.error().report();
    }
    return 0;
}
