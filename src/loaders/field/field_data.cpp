#include "loaders/field/field_data.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "common/format.hpp"
#include "common/log.hpp"

namespace tarvosk::loaders::field {

static_assert(std::endian::native == std::endian::little, "field blocks are read as raw little-endian f32");

namespace {

constexpr std::string_view kTarget = "tarvosk::loaders::field";
constexpr std::size_t kReaderBuffer = 8192;
// Relative tolerance per axis for the bounds of a separate E file.
constexpr float kBoundsTolerance = 1e-5f;

Error eof_error() { return Error("failed to fill whole buffer"); }

// A file read through an 8192-byte buffer; reads larger than the buffer go
// straight into the destination once the buffer is drained.
class BufferedReader {
public:
    explicit BufferedReader(int fd) : fd_(fd) {}
    ~BufferedReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    Result<void> read_exact(void* dst, std::size_t n) {
        auto* out = static_cast<std::uint8_t*>(dst);
        while (n > 0) {
            if (pos_ < len_) {
                const std::size_t take = std::min(n, len_ - pos_);
                std::memcpy(out, buf_ + pos_, take);
                pos_ += take;
                out += take;
                n -= take;
                continue;
            }
            if (n >= kReaderBuffer) {
                auto got = raw_read(out, n);
                if (!got) return std::unexpected(std::move(got.error()));
                if (*got == 0) return std::unexpected(eof_error());
                out += *got;
                n -= *got;
                continue;
            }
            auto got = raw_read(buf_, kReaderBuffer);
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got == 0) return std::unexpected(eof_error());
            pos_ = 0;
            len_ = *got;
        }
        return {};
    }

private:
    Result<std::size_t> raw_read(std::uint8_t* dst, std::size_t n) {
        while (true) {
            const ssize_t r = ::read(fd_, dst, std::min<std::size_t>(n, 1u << 30));
            if (r >= 0) return std::size_t(r);
            if (errno != EINTR) return std::unexpected(last_os_error());
        }
    }

    int fd_;
    std::uint8_t buf_[kReaderBuffer];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

std::uint32_t le_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

float le_f32(const std::uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

Result<std::vector<float>> read_block(BufferedReader& reader, std::size_t count) {
    std::vector<float> block;
    try {
        block.resize(count);
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("Failed to allocate {} bytes for a field block", count * sizeof(float)));
    }
    if (auto ok = reader.read_exact(block.data(), count * sizeof(float)); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return block;
}

}  // namespace

std::string_view to_text(EFieldSource source) {
    switch (source) {
        case EFieldSource::NotSupplied:
            return "not supplied; zero-filled";
        case EFieldSource::Embedded:
            return "embedded in combined v2 file";
        case EFieldSource::SeparateFile:
            return "loaded from separate file";
    }
    return "";
}

Result<FieldHeader> parse_field_header(std::span<const std::uint8_t, kHeaderBytes> bytes) {
    const std::uint8_t* header = bytes.data();
    if (std::memcmp(header, kMagic.data(), kMagic.size()) != 0) {
        return fail(fmt::format("Invalid field file magic (expected BFLD, got [{}, {}, {}, {}])", header[0],
                                header[1], header[2], header[3]));
    }
    FieldHeader h;
    h.version = le_u32(header + 4);
    if (h.version != 1 && h.version != 2) {
        return fail(fmt::format("Unsupported field format version: {} (expected 1 or 2)", h.version));
    }
    h.nx = le_u32(header + 8);
    h.ny = le_u32(header + 12);
    h.nz = le_u32(header + 16);
    for (std::size_t i = 0; i < 6; ++i) h.bounds[i] = le_f32(header + 20 + 4 * i);

    const unsigned __int128 voxels = (unsigned __int128)h.nx * h.ny * h.nz;
    if (voxels == 0) {
        return fail(fmt::format("Field has zero voxels (nx={}, ny={}, nz={})", h.nx, h.ny, h.nz));
    }
    if (3 * voxels > std::numeric_limits<std::uint32_t>::max()) {
        return fail(fmt::format(
            "Field grid {}x{}x{} is too large: 3*nx*ny*nz must stay below 2^32 (4294967296) values per block",
            h.nx, h.ny, h.nz));
    }
    // The grid spans [min, max] on each axis: an empty or inverted box has no
    // cell size, so no time step and no sampling.
    static constexpr std::string_view kAxes[] = {"x", "y", "z"};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const float lo = h.bounds[2 * axis], hi = h.bounds[2 * axis + 1];
        if (!(std::isfinite(lo) && std::isfinite(hi) && lo < hi)) {
            return fail(
                fmt::format("Invalid field bounds on the {} axis: [{}, {}] (both must be finite, "
                            "with min < max)",
                            kAxes[axis], debug(lo), debug(hi)));
        }
    }
    return h;
}

Result<FieldHeader> read_field_header(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO given as a field file cannot stall the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(
            last_os_error().context(fmt::format("Failed to open field file: {}", debug(path))));
    }
    BufferedReader reader(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(
            last_os_error().context(fmt::format("Failed to open field file: {}", debug(path))));
    }
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("Field file {} is not a regular file", debug(path)));
    const auto invalid = [&](Error e) {
        return std::unexpected(std::move(e).context(fmt::format("Invalid field file: {}", debug(path))));
    };
    std::uint8_t header[kHeaderBytes];
    if (auto ok = reader.read_exact(header, sizeof header); !ok) return invalid(std::move(ok.error()));
    auto parsed = parse_field_header(header);
    if (!parsed) return invalid(std::move(parsed.error()));
    return parsed;
}

Result<FieldData> FieldData::load(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(
            last_os_error().context(fmt::format("Failed to open field file: {}", debug(path))));
    }
    BufferedReader reader(fd);

    std::uint8_t header[kHeaderBytes];
    if (auto ok = reader.read_exact(header, sizeof header); !ok)
        return std::unexpected(std::move(ok.error()));

    auto parsed = parse_field_header(header);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    FieldData f;
    f.version = parsed->version;
    f.nx = parsed->nx;
    f.ny = parsed->ny;
    f.nz = parsed->nz;
    f.bounds = parsed->bounds;
    const std::size_t count = f.element_count();

    // A regular file too short for its blocks fails now, before any allocation,
    // with the same end-of-file error the read would give.
    struct stat st {};
    const std::size_t blocks = f.version == 2 ? 2 : 1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        std::uint64_t(st.st_size) < kHeaderBytes + blocks * count * sizeof(float)) {
        return std::unexpected(eof_error());
    }

    auto b = read_block(reader, count);
    if (!b) return std::unexpected(std::move(b.error()));
    f.b_field = std::move(*b);
    if (f.version == 2) {
        auto e = read_block(reader, count);
        if (!e) return std::unexpected(std::move(e.error()));
        f.e_field = std::move(*e);
        f.e_source = EFieldSource::Embedded;
    } else {
        try {
            f.e_field.assign(count, 0.0f);
        } catch (const std::bad_alloc&) {
            return fail(fmt::format("Failed to allocate {} bytes for a field block", count * sizeof(float)));
        }
        f.e_source = EFieldSource::NotSupplied;
    }

    log::debug(kTarget, "Loaded field v{}: {}x{}x{}, bounds x=[{},{}] y=[{},{}] z=[{},{}]", f.version, f.nx,
               f.ny, f.nz, fixed(f.bounds[0], 4), fixed(f.bounds[1], 4), fixed(f.bounds[2], 4),
               fixed(f.bounds[3], 4), fixed(f.bounds[4], 4), fixed(f.bounds[5], 4));
    return f;
}

Result<void> FieldData::set_e_from_separate_file(FieldData other) {
    if (other.version != 1) {
        return fail(
            fmt::format("Separate E-field file must be version 1 (got version {}). A version-2 file stores B "
                        "then E; pass a "
                        "version-1 file whose single vector block is the E-field [V/m].",
                        other.version));
    }
    if (other.nx != nx || other.ny != ny || other.nz != nz) {
        return fail(fmt::format("E-field grid {}x{}x{} != B-field grid {}x{}x{}", other.nx, other.ny,
                                other.nz, nx, ny, nz));
    }
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const float lo = bounds[2 * axis], hi = bounds[2 * axis + 1];
        const float span = std::max(std::fabs(hi - lo), 1e-12f);
        const bool lo_ok = std::fabs((other.bounds[2 * axis] - lo) / span) <= kBoundsTolerance;
        const bool hi_ok = std::fabs((other.bounds[2 * axis + 1] - hi) / span) <= kBoundsTolerance;
        if (!lo_ok || !hi_ok) {
            const auto& o = other.bounds;
            const auto& s = bounds;
            return fail(
                fmt::format("E-field bounds ({},{},{})-({},{},{}) don't match B-field bounds "
                            "({},{},{})-({},{},{}) within {} "
                            "relative tolerance",
                            fixed(o[0], 6), fixed(o[2], 6), fixed(o[4], 6), fixed(o[1], 6), fixed(o[3], 6),
                            fixed(o[5], 6), fixed(s[0], 6), fixed(s[2], 6), fixed(s[4], 6), fixed(s[1], 6),
                            fixed(s[3], 6), fixed(s[5], 6), sci(kBoundsTolerance)));
        }
    }
    if (other.b_field.size() != element_count()) {
        return fail(fmt::format("E-field data length {} != expected {} (nx*ny*nz*3)", other.b_field.size(),
                                element_count()));
    }
    e_field = std::move(other.b_field);
    e_source = EFieldSource::SeparateFile;
    return {};
}

std::pair<float, float> magnitude_range(const std::vector<float>& field) {
    if (field.size() < 3) return {0.0f, 0.0f};
    float lo = 3.4028235e38f, hi = 0.0f;
    for (std::size_t i = 0; i + 3 <= field.size(); i += 3) {
        const float x = field[i], y = field[i + 1], z = field[i + 2];
        const float m = std::sqrt(x * x + y * y + z * z);
        if (m < lo) lo = m;
        if (m > hi) hi = m;
    }
    return {lo, hi};
}

std::pair<float, float> FieldData::b_magnitude_range() const { return magnitude_range(b_field); }
std::pair<float, float> FieldData::e_magnitude_range() const { return magnitude_range(e_field); }

void FieldData::log_diagnostics() const {
    log::info(kTarget, "Electromagnetic field:");
    log::info(kTarget, "  Grid       : {}x{}x{}", nx, ny, nz);
    log::info(kTarget, "  Bounds (m) : x=[{}, {}]  y=[{}, {}]  z=[{}, {}]", sci(bounds[0], 4),
              sci(bounds[1], 4), sci(bounds[2], 4), sci(bounds[3], 4), sci(bounds[4], 4), sci(bounds[5], 4));
    const auto [bmin, bmax] = b_magnitude_range();
    log::info(kTarget, "  B [T]      : |B| ∈ [{}, {}]", sci(bmin, 4), sci(bmax, 4));
    log::info(kTarget, "  E source   : {}", to_text(e_source));
    if (e_source != EFieldSource::NotSupplied) {
        const auto [emin, emax] = e_magnitude_range();
        log::info(kTarget, "  E [V/m]    : |E| ∈ [{}, {}]", sci(emin, 4), sci(emax, 4));
        log::info(kTarget, "  Mode       : electromagnetic (E + B)");
    } else {
        log::info(kTarget, "  Mode       : magnetic-only  (E = 0)");
    }
}

bool apply_scale(std::vector<float>& field, double scale) {
    const auto s = float(scale);
    if (!(std::fabs(s - 1.0f) > 0x1.0p-23f)) return false;
    for (float& v : field) v *= s;
    return true;
}

void apply_scales(FieldData& field, double scale_b, double scale_e) {
    if (apply_scale(field.b_field, scale_b))
        log::info(kTarget, "  Applied scale_B = {}", display(float(scale_b)));
    if (apply_scale(field.e_field, scale_e))
        log::info(kTarget, "  Applied scale_E = {}", display(float(scale_e)));
}

}  // namespace tarvosk::loaders::field
