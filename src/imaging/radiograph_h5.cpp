#include "imaging/radiograph_h5.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/h5.hpp"

namespace tarvosk::imaging {

namespace fs = std::filesystem;

namespace {

using h5::attach_axes;
using h5::double_attr;
using h5::Handle;
using h5::string_attr;
using h5::u64_attr;
using h5::write_axis;
using h5::write_image;

Result<void> vec3_attr(hid_t object, const char* name, const std::array<double, 3>& value) {
    return h5::doubles_attr(object, name, value);
}

// The hit table as an extendible, chunked dataset, appended to chunk by chunk
// as the crossings are read, with the counts of its sidecar as attributes.
Result<void> write_hits(hid_t file, const HitTableSource& table) {
    Handle mem(H5Tcreate(H5T_COMPOUND, sizeof(HitRow)), H5Tclose);
    H5Tinsert(mem.get(), "y_mm", HOFFSET(HitRow, y_mm), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "z_mm", HOFFSET(HitRow, z_mm), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "ke_MeV", HOFFSET(HitRow, ke_MeV), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "particle_id", HOFFSET(HitRow, particle_id), H5T_NATIVE_UINT32);
    H5Tinsert(mem.get(), "on_detector", HOFFSET(HitRow, on_detector), H5T_NATIVE_UINT8);
    H5Tinsert(mem.get(), "dir_x", HOFFSET(HitRow, dir_x), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "dir_y", HOFFSET(HitRow, dir_y), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "dir_z", HOFFSET(HitRow, dir_z), H5T_NATIVE_DOUBLE);
    Handle disk(H5Tcreate(H5T_COMPOUND, 3 * 8 + 4 + 1 + 3 * 8), H5Tclose);
    H5Tinsert(disk.get(), "y_mm", 0, H5T_IEEE_F64LE);
    H5Tinsert(disk.get(), "z_mm", 8, H5T_IEEE_F64LE);
    H5Tinsert(disk.get(), "ke_MeV", 16, H5T_IEEE_F64LE);
    H5Tinsert(disk.get(), "particle_id", 24, H5T_STD_U32LE);
    H5Tinsert(disk.get(), "on_detector", 28, H5T_STD_U8LE);
    H5Tinsert(disk.get(), "dir_x", 29, H5T_IEEE_F64LE);
    H5Tinsert(disk.get(), "dir_y", 37, H5T_IEEE_F64LE);
    H5Tinsert(disk.get(), "dir_z", 45, H5T_IEEE_F64LE);

    const hsize_t zero = 0, unlimited = H5S_UNLIMITED;
    Handle space(H5Screate_simple(1, &zero, &unlimited), H5Sclose);
    Handle plist(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    const hsize_t chunk = std::clamp<hsize_t>(table.sample.rows, 1, 65536);
    H5Pset_chunk(plist.get(), 1, &chunk);
    H5Pset_deflate(plist.get(), 4);
    Handle set(H5Dcreate2(file, "hits", disk.get(), space.get(), H5P_DEFAULT, plist.get(), H5P_DEFAULT),
               H5Dclose);
    if (!set.ok()) return fail(h5::error("Cannot write dataset hits"));

    std::vector<HitRow> rows;
    hsize_t written = 0;
    auto append = [&]() -> Result<void> {
        if (rows.empty()) return {};
        const hsize_t count = rows.size(), total = written + count;
        if (H5Dset_extent(set.get(), &total) < 0) return fail(h5::error("Cannot write dataset hits"));
        Handle file_space(H5Dget_space(set.get()), H5Sclose);
        Handle mem_space(H5Screate_simple(1, &count, nullptr), H5Sclose);
        if (H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &written, nullptr, &count, nullptr) < 0 ||
            H5Dwrite(set.get(), mem.get(), mem_space.get(), file_space.get(), H5P_DEFAULT, rows.data()) < 0) {
            return fail(h5::error("Cannot write dataset hits"));
        }
        written = total;
        rows.clear();
        return {};
    };
    auto each = table.crossings.for_each([&](const physics::PlaneCrossing& c) -> Result<void> {
        if (!table.sample.keep(c.particle_id)) return {};
        rows.push_back(hit_row(c));
        return rows.size() >= chunk ? append() : Result<void>{};
    });
    if (!each) return each;
    if (auto r = append(); !r) return r;

    Result<void> r =
        string_attr(set.get(), "units",
                    "y_mm, z_mm: mm in the detector plane; ke_MeV: MeV; dir_x, dir_y, dir_z: unit "
                    "direction of flight at the crossing; on_detector: 1 inside the detector");
    auto step = [&](Result<void> next) {
        if (r && !next) r = std::move(next);
    };
    step(u64_attr(set.get(), "n_crossings", table.sample.crossings));
    step(u64_attr(set.get(), "n_hits", table.sample.on_detector));
    step(u64_attr(set.get(), "n_rows", written));
    step(double_attr(set.get(), "sampling_fraction", table.sample.fraction()));
    return r;
}

Result<void> write_run_attributes(hid_t file, const RadiographInfo& info, std::uint32_t rows,
                                  std::uint32_t cols) {
    const double pitch_y_um = cols ? info.width_mm / cols * 1000.0 : 0.0;
    const double pitch_z_um = rows ? info.height_mm / rows * 1000.0 : 0.0;
    Result<void> r;
    auto step = [&](Result<void> next) {
        if (r && !next) r = std::move(next);
    };
    step(string_attr(file, "tarvosk_version", info.version));
    step(string_attr(file, "deck_name", info.deck_name));
    step(string_attr(file, "units",
                     "lengths mm, energies MeV; raw_counts: protons per pixel; processed_counts: "
                     "detector-response-adjusted counts per pixel"));
    step(string_attr(file, "orientation",
                     "row = detector z (normal x up), row 0 most negative; column = detector y (up), "
                     "column 0 most negative"));
    step(vec3_attr(file, "detector_center_mm", info.detector_center_mm));
    step(vec3_attr(file, "detector_normal", info.detector_normal));
    step(vec3_attr(file, "detector_up", info.detector_up));
    step(double_attr(file, "detector_width_mm", info.width_mm));
    step(double_attr(file, "detector_height_mm", info.height_mm));
    step(double_attr(file, "pixel_pitch_y_um", pitch_y_um));
    step(double_attr(file, "pixel_pitch_z_um", pitch_z_um));
    step(string_attr(file, "source_type", info.source_type));
    step(double_attr(file, "energy_MeV", info.energy_MeV));
    step(u64_attr(file, "n_particles", info.n_particles));
    if (info.seed) step(u64_attr(file, "seed", *info.seed));
    for (const auto& [name, count] : info.outcomes) {
        step(u64_attr(file, fmt::format("protons_{}", name).c_str(), count));
    }
    return r;
}

Result<void> write_contents(hid_t file, std::span<const std::uint32_t> raw, std::span<const float> processed,
                            std::uint32_t rows, std::uint32_t cols, const std::optional<HitTableSource>& hits,
                            const RadiographInfo& info) {
    auto z_axis = write_axis(file, "z_mm", pixel_centres_mm(info.height_mm, rows));
    if (!z_axis) return fail(std::move(z_axis.error()));
    auto y_axis = write_axis(file, "y_mm", pixel_centres_mm(info.width_mm, cols));
    if (!y_axis) return fail(std::move(y_axis.error()));

    auto raw_set = write_image(file, "raw_counts", H5T_STD_U32LE, H5T_NATIVE_UINT32, raw.data(), rows, cols);
    if (!raw_set) return fail(std::move(raw_set.error()));
    if (auto r = attach_axes(raw_set->get(), z_axis->get(), y_axis->get(), "raw_counts", "proton counts");
        !r) {
        return r;
    }
    auto processed_set =
        write_image(file, "processed_counts", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, processed.data(), rows, cols);
    if (!processed_set) return fail(std::move(processed_set.error()));
    if (auto r = attach_axes(processed_set->get(), z_axis->get(), y_axis->get(), "processed_counts",
                             "detector-response-adjusted counts");
        !r) {
        return r;
    }
    if (hits) {
        if (auto r = write_hits(file, *hits); !r) return r;
    }
    return write_run_attributes(file, info, rows, cols);
}

}  // namespace

std::vector<double> pixel_centres_mm(double size_mm, std::uint32_t count) {
    std::vector<double> out(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        out[i] = -0.5 * size_mm + (static_cast<double>(i) + 0.5) * size_mm / count;
    }
    return out;
}

Result<void> write_radiograph_h5(const fs::path& path, std::span<const std::uint32_t> raw,
                                 std::span<const float> processed, std::uint32_t rows, std::uint32_t cols,
                                 const std::optional<HitTableSource>& hits, const RadiographInfo& info) {
    const std::size_t n = std::size_t{rows} * cols;
    if (raw.size() != n || processed.size() != n) {
        return fail(fmt::format("Count arrays hold {} and {} values, expected {} ({}×{})", raw.size(),
                                processed.size(), n, rows, cols));
    }
    return h5::write_file_atomically(
        path, [&](hid_t file) { return write_contents(file, raw, processed, rows, cols, hits, info); });
}

}  // namespace tarvosk::imaging
