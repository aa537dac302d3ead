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
    step(double_attr(file, "magnification", info.object.magnification));
    step(double_attr(file, "energy_MeV", info.energy_MeV));
    step(u64_attr(file, "n_particles", info.n_particles));
    if (info.seed) step(u64_attr(file, "seed", *info.seed));
    for (const auto& [name, count] : info.outcomes) {
        step(u64_attr(file, fmt::format("protons_{}", name).c_str(), count));
    }
    return r;
}

Result<void> write_contents(hid_t file, std::span<const std::uint32_t> raw, std::span<const float> processed,
                            std::uint32_t rows, std::uint32_t cols,
                            std::optional<std::span<const physics::DetectorHit>> hits,
                            const RadiographInfo& info) {
    auto z_axis = write_axis(file, "z_mm", pixel_centres_mm(info.height_mm, rows));
    if (!z_axis) return fail(std::move(z_axis.error()));
    auto y_axis = write_axis(file, "y_mm", pixel_centres_mm(info.width_mm, cols));
    if (!y_axis) return fail(std::move(y_axis.error()));
    std::vector<double> z_object = pixel_centres_mm(info.height_mm, rows);
    for (double& z : z_object) z = info.object.z(z);
    std::vector<double> y_object = pixel_centres_mm(info.width_mm, cols);
    for (double& y : y_object) y = info.object.y(y);
    auto z_object_axis = write_axis(file, "z_object_mm", z_object);
    if (!z_object_axis) return fail(std::move(z_object_axis.error()));
    auto y_object_axis = write_axis(file, "y_object_mm", y_object);
    if (!y_object_axis) return fail(std::move(y_object_axis.error()));
    // Both coordinate sets on every image: detector-plane first, then object-plane.
    const auto attach = [&](hid_t image, const char* name, const char* units) -> Result<void> {
        if (auto r = attach_axes(image, z_axis->get(), y_axis->get(), name, units); !r) return r;
        if (H5DSattach_scale(image, z_object_axis->get(), 0) < 0 ||
            H5DSattach_scale(image, y_object_axis->get(), 1) < 0) {
            return fail(h5::error(fmt::format("Cannot attach the object-plane axes of {}", name)));
        }
        return {};
    };

    auto raw_set = write_image(file, "raw_counts", H5T_STD_U32LE, H5T_NATIVE_UINT32, raw.data(), rows, cols);
    if (!raw_set) return fail(std::move(raw_set.error()));
    if (auto r = attach(raw_set->get(), "raw_counts", "proton counts"); !r) {
        return r;
    }
    auto processed_set =
        write_image(file, "processed_counts", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, processed.data(), rows, cols);
    if (!processed_set) return fail(std::move(processed_set.error()));
    if (auto r = attach(processed_set->get(), "processed_counts", "detector-response-adjusted counts"); !r) {
        return r;
    }
    if (info.undeflected.size() == std::size_t{rows} * cols) {
        auto set = write_image(file, "undeflected_counts", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE,
                               info.undeflected.data(), rows, cols);
        if (!set) return fail(std::move(set.error()));
        if (auto r = attach(set->get(), "undeflected_counts",
                            "expected protons per pixel without any field (I0, from the source model)");
            !r) {
            return r;
        }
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
                                 std::optional<std::span<const physics::DetectorHit>> hits,
                                 const RadiographInfo& info) {
    const std::size_t n = std::size_t{rows} * cols;
    if (raw.size() != n || processed.size() != n) {
        return fail(fmt::format("Count arrays hold {} and {} values, expected {} ({}×{})", raw.size(),
                                processed.size(), n, rows, cols));
    }
    return h5::write_file_atomically(
        path, [&](hid_t file) { return write_contents(file, raw, processed, rows, cols, hits, info); });
}

}  // namespace tarvosk::imaging
