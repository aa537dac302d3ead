#include "loaders/field/field_data.hpp"

#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/system_memory.hpp"
#include "setup/memory.hpp"

namespace tarvosk::loaders::field {

static_assert(std::endian::native == std::endian::little, "field blocks are read as raw little-endian f32");

namespace {

constexpr std::string_view kTarget = "tarvosk::loaders::field";
// Relative tolerance per axis for the bounds of a separate E file.
constexpr float kBoundsTolerance = 1e-5f;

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

Result<std::vector<float>> read_block(int fd, std::size_t count, const std::filesystem::path& path) {
    std::vector<float> block;
    try {
        block.resize(count);
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("Failed to allocate {} bytes for a field block", count * sizeof(float)));
    }
    const std::size_t bytes = count * sizeof(float);
    auto got = read_full(fd, block.data(), bytes);
    if (!got)
        return fail(
            std::move(got.error()).context(fmt::format("Failed to read field file: {}", debug(path))));
    if (*got != bytes) {
        return fail(fmt::format("Field file {} ended early: a field block of {} bytes had only {} (the file "
                                "changed while it was read)",
                                debug(path), bytes, *got));
    }
    return block;
}

// A NaN or infinite sample turns every proton that samples near it into NaN,
// and the run ends "complete" with no proton on the detector: such a file is
// refused, naming how many values are bad and where the first one is.
Result<void> check_finite(const FieldData& f, const std::filesystem::path& path) {
    std::uint64_t bad = 0;
    std::optional<std::pair<const char*, std::size_t>> first;
    for (const auto& [name, block] : {std::pair<const char*, const std::vector<float>*>{"B", &f.b_field},
                                      std::pair<const char*, const std::vector<float>*>{"E", &f.e_field}}) {
        for (std::size_t i = 0; i < block->size(); ++i) {
            if (std::isfinite((*block)[i])) continue;
            if (!first) first.emplace(name, i);
            ++bad;
        }
    }
    if (!first) return {};
    const auto [block, index] = *first;
    const std::size_t sample = index / 3;
    const std::size_t i = sample % f.nx, j = sample / f.nx % f.ny, k = sample / (std::size_t{f.nx} * f.ny);
    static constexpr char kComponents[] = {'x', 'y', 'z'};
    return fail(
        fmt::format("Field file {} holds {} non-finite sample value{} (NaN or infinity); the first is value "
                    "{} of the {} block (grid point i={}, j={}, k={}, component {})",
                    debug(path), bad, bad == 1 ? "" : "s", index, block, i, j, k, kComponents[index % 3]));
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
    auto file = open_regular_file(path);
    if (!file) {
        return std::unexpected(
            std::move(file.error()).context(fmt::format("Failed to open field file: {}", debug(path))));
    }
    const auto invalid = [&](Error e) {
        return std::unexpected(std::move(e).context(fmt::format("Invalid field file: {}", debug(path))));
    };
    std::uint8_t header[kHeaderBytes];
    auto got = read_full(file->fd.get(), header, sizeof header);
    if (!got) return invalid(std::move(got.error()));
    if (*got != sizeof header) {
        return fail(fmt::format("Field file {} is truncated: {} bytes, shorter than its {}-byte header",
                                debug(path), *got, kHeaderBytes));
    }
    auto parsed = parse_field_header(header);
    if (!parsed) return invalid(std::move(parsed.error()));
    return parsed;
}

Result<FieldData> FieldData::load(const std::filesystem::path& path) {
    auto file = open_regular_file(path);
    if (!file) {
        return std::unexpected(
            std::move(file.error()).context(fmt::format("Failed to open field file: {}", debug(path))));
    }
    const int fd = file->fd.get();
    if (file->size < kHeaderBytes) {
        return fail(fmt::format("Field file {} is truncated: {} bytes, shorter than its {}-byte header",
                                debug(path), file->size, kHeaderBytes));
    }
    std::uint8_t header[kHeaderBytes];
    auto got = read_full(fd, header, sizeof header);
    if (!got)
        return fail(
            std::move(got.error()).context(fmt::format("Failed to read field file: {}", debug(path))));
    if (*got != sizeof header) {
        return fail(fmt::format("Field file {} is truncated: {} bytes, shorter than its {}-byte header",
                                debug(path), *got, kHeaderBytes));
    }

    auto parsed = parse_field_header(header);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    FieldData f;
    f.version = parsed->version;
    f.nx = parsed->nx;
    f.ny = parsed->ny;
    f.nz = parsed->nz;
    f.bounds = parsed->bounds;
    const std::size_t count = f.element_count();

    // The file must be exactly what its header says, checked before anything
    // is allocated: a short file is truncated, a long one was most often
    // written with 8-byte floats.
    const std::uint64_t blocks = f.version == 2 ? 2 : 1;
    const std::uint64_t expected = kHeaderBytes + blocks * count * sizeof(float);
    if (file->size != expected) {
        const std::string what = fmt::format(
            "Field file {} is {} bytes, but its header (version {}, grid {}x{}x{}, {} block{} of 32-bit floats) "
            "says {} bytes",
            debug(path), file->size, f.version, f.nx, f.ny, f.nz, blocks, blocks == 2 ? "s" : "", expected);
        if (file->size < expected) return fail(fmt::format("{}: the file is truncated", what));
        return fail(fmt::format("{}: was it written as float64?", what));
    }
    if (auto fits =
            setup::check_memory(setup::field_memory(count / 3, static_cast<std::uint32_t>(blocks)),
                                available_memory_bytes(), fmt::format("Field file {}", debug(path)));
        !fits) {
        return std::unexpected(std::move(fits.error()));
    }

    auto b = read_block(fd, count, path);
    if (!b) return std::unexpected(std::move(b.error()));
    f.b_field = std::move(*b);
    if (f.version == 2) {
        auto e = read_block(fd, count, path);
        if (!e) return std::unexpected(std::move(e.error()));
        f.e_field = std::move(*e);
        f.e_source = EFieldSource::Embedded;
    } else {
        f.e_source = EFieldSource::NotSupplied;  // no E block: nothing to allocate
    }
    if (auto finite = check_finite(f, path); !finite) return std::unexpected(std::move(finite.error()));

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

void apply_scales(FieldData& field, double scale_b, double scale_e, bool log_scales) {
    if (apply_scale(field.b_field, scale_b) && log_scales)
        log::info(kTarget, "  Applied scale_B = {}", display(float(scale_b)));
    if (apply_scale(field.e_field, scale_e) && log_scales)
        log::info(kTarget, "  Applied scale_E = {}", display(float(scale_e)));
}

}  // namespace tarvosk::loaders::field
