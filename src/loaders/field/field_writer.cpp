#include "loaders/field/field_writer.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/format.hpp"

#include <unistd.h>

namespace tarvosk::loaders::field {

namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put_f32(std::uint8_t* p, float v) { std::memcpy(p, &v, 4); }

}  // namespace

Result<void> write_field_file(const std::filesystem::path& path, const FieldData& field) {
    const bool with_e = field.version == 2;
    const std::size_t count = field.element_count();
    if (field.b_field.size() != count || (with_e && field.e_field.size() != count)) {
        return fail(
            fmt::format("Field data length {} != expected {} (nx*ny*nz*3)", field.b_field.size(), count));
    }
    std::uint8_t header[kHeaderBytes] = {};
    std::memcpy(header, kMagic.data(), kMagic.size());
    put_u32(header + 4, with_e ? 2 : 1);
    put_u32(header + 8, field.nx);
    put_u32(header + 12, field.ny);
    put_u32(header + 16, field.nz);
    for (std::size_t i = 0; i < 6; ++i) put_f32(header + 20 + 4 * i, field.bounds[i]);

    // A name no other writer uses (two builds may write the same file at once),
    // renamed over the target when complete.
    static std::atomic<unsigned> serial{0};
    std::filesystem::path tmp = path;
    tmp += fmt::format(".tmp.{}.{}", ::getpid(), serial++);
    const auto context = [&](Error e) {
        std::remove(tmp.c_str());
        return std::unexpected(
            std::move(e).context(fmt::format("Failed to write field file: {}", debug(path))));
    };
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return context(last_os_error());
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header &&
              std::fwrite(field.b_field.data(), sizeof(float), count, f) == count &&
              (!with_e || std::fwrite(field.e_field.data(), sizeof(float), count, f) == count);
    const int write_errno = errno;
    if (std::fclose(f) != 0 && ok) return context(last_os_error());
    if (!ok) return context(os_error(write_errno));
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return context(last_os_error());
    return {};
}

}  // namespace tarvosk::loaders::field
