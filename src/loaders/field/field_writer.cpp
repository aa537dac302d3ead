/*
 * Writes a BFLD file. The header holds the magic, the version, nx, ny, nz, then six float bounds
 * from byte 20. The raw B floats follow, then E for version 2. The bytes go through an AtomicFile
 * that is committed only after every write succeeds. Any failure comes back with the path added as
 * context.
 */
#include "loaders/field/field_writer.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "common/format.hpp"

namespace tarvosk::loaders::field {

namespace {

// memcpy stores the value in host byte order and needs no alignment of the destination.
void put_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put_f32(std::uint8_t* p, float v) { std::memcpy(p, &v, 4); }

}  // namespace

Result<void> write_field_file(const std::filesystem::path& path, const FieldData& field) {
    // Only version 2 writes E; any other value writes B alone.
    const bool with_e = field.version == 2;
    const std::size_t count = field.element_count();
    if (field.b_field.size() != count || (with_e && field.e_field.size() != count)) {
        return fail(
            fmt::format("Field data length {} != expected {} (nx*ny*nz*3)", field.b_field.size(), count));
    }
    // Zero-initialised, so any header bytes past the bounds stay zero.
    std::uint8_t header[kHeaderBytes] = {};
    std::memcpy(header, kMagic.data(), kMagic.size());
    put_u32(header + 4, with_e ? 2 : 1);
    put_u32(header + 8, field.nx);
    put_u32(header + 12, field.ny);
    put_u32(header + 16, field.nz);
    for (std::size_t i = 0; i < 6; ++i) put_f32(header + 20 + 4 * i, field.bounds[i]);

    // Written under a name no other writer uses (two builds may write the same
    // file at once) and renamed over the target when complete.
    const auto context = [&](Error e) {
        return std::unexpected(std::move(e).context(fmt::format("Failed to write field file: {}", debug(path))));
    };
    // Views the vector's bytes without copying. Example: an 82×72×92 grid has 1,629,504 floats,
    // which is 6,518,016 bytes.
    const auto floats = [](const std::vector<float>& v, std::size_t n) {
        return std::string_view(reinterpret_cast<const char*>(v.data()), n * sizeof(float));
    };
    auto file = AtomicFile::create(path);
    if (!file) return context(std::move(file.error()));
    if (auto r = file->write(std::string_view(reinterpret_cast<const char*>(header), sizeof header)); !r) {
        return context(std::move(r.error()));
    }
    if (auto r = file->write(floats(field.b_field, count)); !r) return context(std::move(r.error()));
    if (with_e) {
        if (auto r = file->write(floats(field.e_field, count)); !r) return context(std::move(r.error()));
    }
    if (auto r = file->commit(); !r) return context(std::move(r.error()));
    return {};
}

}  // namespace tarvosk::loaders::field
