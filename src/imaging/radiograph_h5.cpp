#include "imaging/radiograph_h5.hpp"

#include <fmt/format.h>
#include <hdf5_hl.h>

#include <cstdio>
#include <utility>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/h5.hpp"

namespace tarvosk::imaging {

namespace fs = std::filesystem;

namespace {

using h5::Handle;

Handle scalar_space() { return {H5Screate(H5S_SCALAR), H5Sclose}; }

Handle utf8_string_type() {
    Handle t(H5Tcopy(H5T_C_S1), H5Tclose);
    if (t.ok()) {
        H5Tset_size(t.get(), H5T_VARIABLE);
        H5Tset_cset(t.get(), H5T_CSET_UTF8);
    }
    return t;
}

Result<void> string_attr(hid_t object, const char* name, const std::string& value) {
    Handle type = utf8_string_type();
    Handle space = scalar_space();
    Handle attr(H5Acreate2(object, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    const char* text = value.c_str();
    if (!attr.ok() || H5Awrite(attr.get(), type.get(), &text) < 0) {
        return fail(h5::error(fmt::format("Cannot write attribute {}", name)));
    }
    return {};
}

template <typename T>
Result<void> number_attr(hid_t object, const char* name, hid_t type, std::span<const T> values,
                         bool scalar = false) {
    const hsize_t n = values.size();
    Handle space = scalar ? scalar_space() : Handle(H5Screate_simple(1, &n, nullptr), H5Sclose);
    Handle attr(H5Acreate2(object, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    if (!attr.ok() || H5Awrite(attr.get(), type, values.data()) < 0) {
        return fail(h5::error(fmt::format("Cannot write attribute {}", name)));
    }
    return {};
}

Result<void> double_attr(hid_t object, const char* name, double value) {
    return number_attr(object, name, H5T_NATIVE_DOUBLE, std::span<const double>(&value, 1), true);
}
Result<void> u64_attr(hid_t object, const char* name, std::uint64_t value) {
    return number_attr(object, name, H5T_NATIVE_UINT64, std::span<const std::uint64_t>(&value, 1), true);
}
Result<void> vec3_attr(hid_t object, const char* name, const std::array<double, 3>& value) {
    return number_attr(object, name, H5T_NATIVE_DOUBLE, std::span<const double>(value));
}

// A 2-D image dataset, deflate-compressed in row bands.
Result<Handle> write_image(hid_t file, const char* name, hid_t file_type, hid_t mem_type, const void* data,
                           std::uint32_t rows, std::uint32_t cols) {
    const hsize_t dims[2] = {rows, cols};
    Handle space(H5Screate_simple(2, dims, nullptr), H5Sclose);
    Handle plist(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (rows > 0 && cols > 0) {
        const hsize_t chunk[2] = {std::min<hsize_t>(rows, 64), cols};
        H5Pset_chunk(plist.get(), 2, chunk);
        H5Pset_deflate(plist.get(), 4);
    }
    Handle set(H5Dcreate2(file, name, file_type, space.get(), H5P_DEFAULT, plist.get(), H5P_DEFAULT),
               H5Dclose);
    if (!set.ok() || H5Dwrite(set.get(), mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) {
        return fail(h5::error(fmt::format("Cannot write dataset {}", name)));
    }
    return set;
}

// A 1-D axis in millimetres, made a dimension scale named after itself.
Result<Handle> write_axis(hid_t file, const char* name, const std::vector<double>& values) {
    const hsize_t n = values.size();
    Handle space(H5Screate_simple(1, &n, nullptr), H5Sclose);
    Handle set(H5Dcreate2(file, name, H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
               H5Dclose);
    if (!set.ok() || H5Dwrite(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0 ||
        H5DSset_scale(set.get(), name) < 0) {
        return fail(h5::error(fmt::format("Cannot write axis {}", name)));
    }
    if (auto r = string_attr(set.get(), "units", "mm"); !r) return fail(std::move(r.error()));
    return set;
}

Result<void> attach_axes(hid_t image, hid_t z_axis, hid_t y_axis, const char* name, const char* units) {
    if (H5DSattach_scale(image, z_axis, 0) < 0 || H5DSattach_scale(image, y_axis, 1) < 0) {
        return fail(h5::error(fmt::format("Cannot attach the axes of {}", name)));
    }
    return string_attr(image, "units", units);
}

Result<void> write_hits(hid_t file, std::span<const physics::DetectorHit> hits) {
    std::vector<HitRow> rows;
    rows.reserve(hits.size());
    for (const auto& h : hits) rows.push_back(hit_row(h));

    Handle mem(H5Tcreate(H5T_COMPOUND, sizeof(HitRow)), H5Tclose);
    H5Tinsert(mem.get(), "y_mm", HOFFSET(HitRow, y_mm), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "z_mm", HOFFSET(HitRow, z_mm), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "ke_MeV", HOFFSET(HitRow, ke_MeV), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "particle_id", HOFFSET(HitRow, particle_id), H5T_NATIVE_UINT32);
    Handle disk(H5Tcreate(H5T_COMPOUND, 3 * 8 + 4), H5Tclose);
    H5Tinsert(disk.get(), "y_mm", 0, H5T_IEEE_F64LE);
    H5Tinsert(disk.get(), "z_mm", 8, H5T_IEEE_F64LE);
    H5Tinsert(disk.get(), "ke_MeV", 16, H5T_IEEE_F64LE);
    H5Tinsert(disk.get(), "particle_id", 24, H5T_STD_U32LE);

    const hsize_t n = rows.size();
    Handle space(H5Screate_simple(1, &n, nullptr), H5Sclose);
    Handle plist(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (n > 0) {
        const hsize_t chunk = std::min<hsize_t>(n, 65536);
        H5Pset_chunk(plist.get(), 1, &chunk);
        H5Pset_deflate(plist.get(), 4);
    }
    Handle set(H5Dcreate2(file, "hits", disk.get(), space.get(), H5P_DEFAULT, plist.get(), H5P_DEFAULT),
               H5Dclose);
    if (!set.ok() || H5Dwrite(set.get(), mem.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()) < 0) {
        return fail(h5::error("Cannot write dataset hits"));
    }
    if (auto r = string_attr(set.get(), "units", "y_mm, z_mm: mm in the detector plane; ke_MeV: MeV"); !r) {
        return r;
    }
    return {};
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

Result<void> write_file(const fs::path& path, std::span<const std::uint32_t> raw, std::span<const float> processed,
                        std::uint32_t rows, std::uint32_t cols,
                        std::optional<std::span<const physics::DetectorHit>> hits, const RadiographInfo& info) {
    Handle file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
    if (!file.ok()) return fail(h5::error(fmt::format("Cannot create {}", debug(path))));

    auto z_axis = write_axis(file.get(), "z_mm", pixel_centres_mm(info.height_mm, rows));
    if (!z_axis) return fail(std::move(z_axis.error()));
    auto y_axis = write_axis(file.get(), "y_mm", pixel_centres_mm(info.width_mm, cols));
    if (!y_axis) return fail(std::move(y_axis.error()));

    auto raw_set =
        write_image(file.get(), "raw_counts", H5T_STD_U32LE, H5T_NATIVE_UINT32, raw.data(), rows, cols);
    if (!raw_set) return fail(std::move(raw_set.error()));
    if (auto r = attach_axes(raw_set->get(), z_axis->get(), y_axis->get(), "raw_counts", "proton counts"); !r) {
        return r;
    }
    auto processed_set = write_image(file.get(), "processed_counts", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT,
                                     processed.data(), rows, cols);
    if (!processed_set) return fail(std::move(processed_set.error()));
    if (auto r = attach_axes(processed_set->get(), z_axis->get(), y_axis->get(), "processed_counts",
                             "detector-response-adjusted counts");
        !r) {
        return r;
    }
    if (hits) {
        if (auto r = write_hits(file.get(), *hits); !r) return r;
    }
    if (auto r = write_run_attributes(file.get(), info, rows, cols); !r) return r;
    if (H5Fflush(file.get(), H5F_SCOPE_LOCAL) < 0) return fail(h5::error("Cannot flush the file"));
    return {};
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
                                 std::optional<std::span<const physics::DetectorHit>> hits,
                                 const RadiographInfo& info) {
    const std::size_t n = std::size_t{rows} * cols;
    if (raw.size() != n || processed.size() != n) {
        return fail(fmt::format("Count arrays hold {} and {} values, expected {} ({}×{})", raw.size(),
                                processed.size(), n, rows, cols));
    }
    h5::quiet();  // errors come back as values, not on stderr
    // HDF5 writes the temporary file made for it (removed on a failure) by
    // path; it is then renamed over the target like every file of ours.
    auto file = AtomicFile::create(path);
    if (!file) return fail(std::move(file.error()).context(fmt::format("Cannot create {}", debug(path))));
    if (auto written = write_file(file->temp_path(), raw, processed, rows, cols, hits, info); !written) {
        return written;
    }
    if (auto r = file->commit(); !r) return fail(std::move(r.error()).context(fmt::format("Cannot write {}", debug(path))));
    return {};
}

}  // namespace tarvosk::imaging
