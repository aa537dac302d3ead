/*
 * Writes a whole radiograph run into one HDF5 file and reads back its recording-stack group.
 * write_radiograph_h5 checks the count arrays against rows × cols. Inside one atomic-write
 * callback, write_contents then writes the detector- and object-plane axes and the raw, processed
 * and optional undeflected images, each with both axis pairs attached. It follows these with the
 * optional hit table, the optional stack group and, last, the run's root attributes. Each stack
 * layer is a group holding a dose or track image with its material and energy metadata.
 * read_stack_group walks /stack, and read_stack_layer rebuilds each StackLayerImage from the
 * attributes and datasets that write_stack_layer writes.
 */
#include "imaging/radiograph_h5.hpp"

#include <fmt/format.h>
#include <hdf5_hl.h>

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

// Writes a 3-vector as a double-array attribute.
Result<void> vec3_attr(hid_t object, const char* name, const std::array<double, 3>& value) {
    return h5::doubles_attr(object, name, value);
}

// The hit table as an extendible, chunked dataset, appended to chunk by chunk
// as the crossings are read, with the counts of its sidecar as attributes.
Result<void> write_hits(hid_t file, const HitTableSource& table) {
    // mem describes HitRow as it lies in memory, with offsets from HOFFSET and any padding
    // included. disk is a packed little-endian record, so H5Dwrite converts field by field between
    // the two.
    Handle mem(H5Tcreate(H5T_COMPOUND, sizeof(HitRow)), H5Tclose);
    H5Tinsert(mem.get(), "y_mm", HOFFSET(HitRow, y_mm), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "z_mm", HOFFSET(HitRow, z_mm), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "ke_MeV", HOFFSET(HitRow, ke_MeV), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "particle_id", HOFFSET(HitRow, particle_id), H5T_NATIVE_UINT32);
    H5Tinsert(mem.get(), "on_detector", HOFFSET(HitRow, on_detector), H5T_NATIVE_UINT8);
    H5Tinsert(mem.get(), "dir_x", HOFFSET(HitRow, dir_x), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "dir_y", HOFFSET(HitRow, dir_y), H5T_NATIVE_DOUBLE);
    H5Tinsert(mem.get(), "dir_z", HOFFSET(HitRow, dir_z), H5T_NATIVE_DOUBLE);
    // 3 × 8 + 4 + 1 + 3 × 8 = 53 bytes: three doubles, a uint32, a uint8 and three doubles with no
    // padding, matching the offsets 0 to 45 below.
    Handle disk(H5Tcreate(H5T_COMPOUND, 3 * 8 + 4 + 1 + 3 * 8), H5Tclose);
    H5Tinsert(disk.get(), "y_mm", 0, H5T_IEEE_F64LE);
    H5Tinsert(disk.get(), "z_mm", 8, H5T_IEEE_F64LE);
    H5Tinsert(disk.get(), "ke_MeV", 16, H5T_IEEE_F64LE);
    H5Tinsert(disk.get(), "particle_id", 24, H5T_STD_U32LE);
    H5Tinsert(disk.get(), "on_detector", 28, H5T_STD_U8LE);
    H5Tinsert(disk.get(), "dir_x", 29, H5T_IEEE_F64LE);
    H5Tinsert(disk.get(), "dir_y", 37, H5T_IEEE_F64LE);
    H5Tinsert(disk.get(), "dir_z", 45, H5T_IEEE_F64LE);

    // The dataset starts with zero rows and an unlimited maximum so append can grow it; an
    // extendible dataset has to be chunked.
    const hsize_t zero = 0, unlimited = H5S_UNLIMITED;
    Handle space(H5Screate_simple(1, &zero, &unlimited), H5Sclose);
    Handle plist(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    // A chunk holds table.sample.rows when that lies between 1 and 65536, and is clamped to those
    // bounds otherwise; e.g. 1000 rows give one chunk of 1000 and 10^6 rows give 65536. The same
    // number is the batch size appended below.
    const hsize_t chunk = std::clamp<hsize_t>(table.sample.rows, 1, 65536);
    H5Pset_chunk(plist.get(), 1, &chunk);
    H5Pset_deflate(plist.get(), 4);
    Handle set(H5Dcreate2(file, "hits", disk.get(), space.get(), H5P_DEFAULT, plist.get(), H5P_DEFAULT),
               H5Dclose);
    if (!set.ok()) return fail(h5::error("Cannot write dataset hits"));

    std::vector<HitRow> rows;
    hsize_t written = 0;
    // Each call extends the dataset by the buffered rows, selects the new tail [written, total) in
    // the file, writes the buffer there and then empties it. An empty buffer is a no-op, so the
    // final flush is harmless.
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
        // Crossings that the sample does not keep are skipped here.
        if (!table.sample.keep(c.particle_id)) return {};
        rows.push_back(hit_row(c));
        // Flushing whenever the buffer reaches one chunk bounds memory at chunk rows, and each
        // full batch fills exactly one chunk-aligned block.
        return rows.size() >= chunk ? append() : Result<void>{};
    });
    if (!each) return each;
    // Writes the last, partial batch.
    if (auto r = append(); !r) return r;

    Result<void> r =
        string_attr(set.get(), "units",
                    "y_mm, z_mm: mm in the detector plane; ke_MeV: MeV; dir_x, dir_y, dir_z: unit "
                    "direction of flight at the crossing; on_detector: 1 inside the detector");
    // step keeps only the first failure but still attempts the later attributes; r starts as the
    // units result, so a failure there is kept too.
    auto step = [&](Result<void> next) {
        if (r && !next) r = std::move(next);
    };
    step(u64_attr(set.get(), "n_crossings", table.sample.crossings));
    step(u64_attr(set.get(), "n_hits", table.sample.on_detector));
    // n_rows is the number of rows actually written after sampling.
    step(u64_attr(set.get(), "n_rows", written));
    step(double_attr(set.get(), "sampling_fraction", table.sample.fraction()));
    return r;
}

Result<void> write_run_attributes(hid_t file, const RadiographInfo& info, std::uint32_t rows,
                                  std::uint32_t cols) {
    // Pitch in µm from mm per pixel, e.g. 40 mm over 400 columns gives 100 µm. A zero count writes
    // 0 instead of dividing by zero.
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
    // seed is written only when the run set one.
    if (info.seed) step(u64_attr(file, "seed", *info.seed));
    // One attribute per outcome, named protons_ followed by the outcome's name.
    for (const auto& [name, count] : info.outcomes) {
        step(u64_attr(file, fmt::format("protons_{}", name).c_str(), count));
    }
    return r;
}

// Writes a 1-D double dataset and tags it with MeV units.
Result<void> write_mev(hid_t group, const char* name, const std::vector<double>& values) {
    auto set = h5::write_doubles(group, name, values);
    if (!set) return fail(std::move(set.error()));
    return string_attr(set->get(), "units", "MeV");
}

Result<void> write_stack_layer(hid_t stack, const StackLayerImage& l, std::uint32_t rows, std::uint32_t cols,
                               hid_t z_axis, hid_t y_axis) {
    // Each stack layer gets its own group named after it, so two layers with the same name fail at
    // this create.
    Handle group(H5Gcreate2(stack, l.name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!group.ok()) return fail(h5::error(fmt::format("Cannot create group stack/{}", l.name)));
    const hid_t g = group.get();
    // Dose layers are stored as float64. Track layers are converted to uint32 counts, which
    // truncates any fraction, e.g. 4.9 becomes 4.
    Result<Handle> image = [&]() -> Result<Handle> {
        if (!l.tracks)
            return write_image(g, "dose", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, l.values.data(), rows, cols);
        std::vector<std::uint32_t> counts(l.values.size());
        for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<std::uint32_t>(l.values[i]);
        return write_image(g, "tracks", H5T_STD_U32LE, H5T_NATIVE_UINT32, counts.data(), rows, cols);
    }();
    if (!image) return fail(std::move(image.error()));
    // Only the detector-plane axes are attached to stack images.
    Result<void> r = attach_axes(image->get(), z_axis, y_axis, l.tracks ? "tracks" : "dose",
                                 l.tracks ? "CR-39 tracks per pixel" : "Gy per pixel");
    auto step = [&](Result<void> next) {
        if (r && !next) r = std::move(next);
    };
    step(string_attr(g, "kind", l.tracks ? "cr39" : "dose"));
    step(string_attr(g, "material", l.material));
    step(string_attr(g, "description", l.description));
    step(u64_attr(g, "layer_index", l.layer));
    step(double_attr(g, "thickness_um", l.thickness_um));
    step(double_attr(g, "active_thickness_um", l.active_thickness_um));
    step(double_attr(g, "active_density_g_cm3", l.active_density_g_cm3));
    step(h5::doubles_attr(g, "stopping_band_MeV", l.stopping_band_MeV));
    step(h5::doubles_attr(g, "active_band_MeV", l.active_band_MeV));
    step(double_attr(g, "bragg_peak_MeV", l.bragg_peak_MeV));
    // Track layers carry their energy windows as attributes, and dose layers carry the two
    // response arrays as datasets. This matches what read_stack_layer requires for each kind.
    if (l.tracks) {
        step(h5::doubles_attr(g, "window_MeV", l.window_MeV));
        step(h5::doubles_attr(g, "window_band_MeV", l.window_band_MeV));
    } else {
        step(write_mev(g, "response_incident_MeV", l.response_incident_MeV));
        step(write_mev(g, "response_deposited_MeV", l.response_deposited_MeV));
    }
    return r;
}

Result<void> write_stack(hid_t file, std::span<const StackLayerImage> stack, std::uint32_t rows,
                         std::uint32_t cols, hid_t z_axis, hid_t y_axis) {
    Handle group(H5Gcreate2(file, "stack", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!group.ok()) return fail(h5::error("Cannot create group stack"));
    if (auto r = string_attr(group.get(), "units",
                             "dose: Gy per pixel (energy deposited in the active part / its mass in the "
                             "pixel); tracks: CR-39 tracks per pixel; energies MeV; thicknesses µm");
        !r) {
        return r;
    }
    for (const StackLayerImage& l : stack) {
        // Each layer is checked just before it is written, so the layers before a mismatched one
        // are already in the group when this fails.
        if (l.values.size() != std::size_t{rows} * cols) {
            return fail(fmt::format("Stack image {} holds {} values, expected {}", l.name, l.values.size(),
                                    std::size_t{rows} * cols));
        }
        if (auto r = write_stack_layer(group.get(), l, rows, cols, z_axis, y_axis); !r) return r;
    }
    return {};
}

Result<void> write_contents(hid_t file, std::span<const std::uint32_t> raw, std::span<const float> processed,
                            std::uint32_t rows, std::uint32_t cols, const std::optional<HitTableSource>& hits,
                            const RadiographInfo& info, std::span<const StackLayerImage> stack) {
    // Detector-plane centres for rows (z) and columns (y); the object-plane pair is the same
    // centres mapped through info.object.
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
        // The detector-plane scales go on as dimensions 0 and 1, with the dataset's name and
        // units, through attach_axes.
        if (auto r = attach_axes(image, z_axis->get(), y_axis->get(), name, units); !r) return r;
        // The object-plane scales are then attached to the same two dimensions, so each dimension
        // carries two scales.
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
    // undeflected_counts is written only when I0 covers the whole grid; otherwise it is left out
    // without error.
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
    if (!stack.empty()) {
        if (auto r = write_stack(file, stack, rows, cols, z_axis->get(), y_axis->get()); !r) return r;
    }
    // The root attributes come last, after every dataset.
    return write_run_attributes(file, info, rows, cols);
}

}  // namespace

// Centres of count equal cells spanning [−size/2, size/2]; e.g. 10 mm over 4 gives −3.75, −1.25,
// 1.25 and 3.75. A count of 0 gives an empty vector.
std::vector<double> pixel_centres_mm(double size_mm, std::uint32_t count) {
    std::vector<double> out(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        out[i] = -0.5 * size_mm + (static_cast<double>(i) + 0.5) * size_mm / count;
    }
    return out;
}

Result<void> write_radiograph_h5(const fs::path& path, std::span<const std::uint32_t> raw,
                                 std::span<const float> processed, std::uint32_t rows, std::uint32_t cols,
                                 const std::optional<HitTableSource>& hits, const RadiographInfo& info,
                                 std::span<const StackLayerImage> stack) {
    const std::size_t n = std::size_t{rows} * cols;
    // Checked before any file is touched, so a mismatch leaves the target as it was.
    if (raw.size() != n || processed.size() != n) {
        return fail(fmt::format("Count arrays hold {} and {} values, expected {} ({}×{})", raw.size(),
                                processed.size(), n, rows, cols));
    }
    return h5::write_file_atomically(path, [&](hid_t file) {
        return write_contents(file, raw, processed, rows, cols, hits, info, stack);
    });
}

}  // namespace tarvosk::imaging

namespace tarvosk::imaging {

namespace {

// Most recording layers a stack group may list (the engines' slab limit).
constexpr std::size_t kMaxStackLayers = 64;

// Reads a numeric attribute that must hold exactly two values, such as an energy band.
Result<std::array<double, 2>> pair_attribute(hid_t object, const std::string& where, const char* name) {
    auto v = h5::number_attribute(object, where, name);
    if (!v) return fail(std::move(v.error()));
    if (v->size() != 2)
        return fail(fmt::format("attribute {} of {}: expected 2 values, found {}", name, where, v->size()));
    return std::array<double, 2>{(*v)[0], (*v)[1]};
}

// Reads a numeric attribute that must hold exactly one value.
Result<double> scalar_attribute(hid_t object, const std::string& where, const char* name) {
    auto v = h5::number_attribute(object, where, name);
    if (!v) return fail(std::move(v.error()));
    if (v->size() != 1)
        return fail(fmt::format("attribute {} of {}: expected 1 value, found {}", name, where, v->size()));
    return (*v)[0];
}

// Reads the layout that write_stack_layer produces; kind decides whether the track windows or the
// dose response datasets are required.
Result<StackLayerImage> read_stack_layer(hid_t file, const std::string& name) {
    const std::string where = "/stack/" + name;
    Handle group(H5Gopen2(file, where.c_str(), H5P_DEFAULT), H5Gclose);
    if (!group.ok()) return fail(h5::error(fmt::format("Cannot open group {}", where)));
    const hid_t g = group.get();
    StackLayerImage l;
    l.name = name;
    auto kind = h5::string_attribute(g, where, "kind");
    if (!kind) return fail(std::move(kind.error()));
    // Any other kind fails the read; it is never treated as dose or tracks.
    if (*kind != "dose" && *kind != "cr39") {
        return fail(
            fmt::format("attribute kind of {}: {} is neither \"dose\" nor \"cr39\"", where, debug(*kind)));
    }
    l.tracks = *kind == "cr39";
    auto material = h5::string_attribute(g, where, "material");
    if (!material) return fail(std::move(material.error()));
    l.material = std::move(*material);
    // description is optional: when it is missing, the field stays empty and the read goes on.
    if (auto d = h5::string_attribute(g, where, "description")) l.description = std::move(*d);
    auto index = scalar_attribute(g, where, "layer_index");
    if (!index) return fail(std::move(index.error()));
    // The range check guards the uint32 cast, and NaN fails it because both comparisons are false.
    // A fractional index is truncated, e.g. 2.7 becomes 2.
    if (!(*index >= 0.0 && *index < 1e6))
        return fail(fmt::format("attribute layer_index of {}: out of range", where));
    l.layer = static_cast<std::uint32_t>(*index);
    // Each pair binds an attribute name to the field it fills, so one loop reads all four scalars
    // and stops at the first missing one.
    for (auto [key, out] : {std::pair{"thickness_um", &l.thickness_um},
                            std::pair{"active_thickness_um", &l.active_thickness_um},
                            std::pair{"active_density_g_cm3", &l.active_density_g_cm3},
                            std::pair{"bragg_peak_MeV", &l.bragg_peak_MeV}}) {
        auto v = scalar_attribute(g, where, key);
        if (!v) return fail(std::move(v.error()));
        *out = *v;
    }
    for (auto [key, out] : {std::pair{"stopping_band_MeV", &l.stopping_band_MeV},
                            std::pair{"active_band_MeV", &l.active_band_MeV}}) {
        auto v = pair_attribute(g, where, key);
        if (!v) return fail(std::move(v.error()));
        *out = *v;
    }
    if (l.tracks) {
        auto w = pair_attribute(g, where, "window_MeV");
        if (!w) return fail(std::move(w.error()));
        l.window_MeV = *w;
        auto b = pair_attribute(g, where, "window_band_MeV");
        if (!b) return fail(std::move(b.error()));
        l.window_band_MeV = *b;
    } else {
        // These paths are absolute from the file root, built on where.
        auto e = h5::read_1d(file, where + "/response_incident_MeV");
        if (!e) return fail(std::move(e.error()));
        auto d = h5::read_1d(file, where + "/response_deposited_MeV");
        if (!d) return fail(std::move(d.error()));
        l.response_incident_MeV = std::move(*e);
        l.response_deposited_MeV = std::move(*d);
    }
    // The image dataset is named after the kind, matching the writer.
    auto image = h5::read_2d(file, where + (l.tracks ? "/tracks" : "/dose"));
    if (!image) return fail(std::move(image.error()));
    l.values = std::move(image->values);
    return l;
}

}  // namespace

// A file without /stack gives an empty list, not an error; a /stack that is not a group is an
// error.
Result<std::vector<StackLayerImage>> read_stack_group(const std::filesystem::path& path) {
    auto file = h5::open_read_only(path);
    if (!file) return fail(std::move(file.error()));
    std::vector<StackLayerImage> out;
    const h5::ObjectKind kind = h5::object_kind(file->get(), "/stack");
    if (kind == h5::ObjectKind::Missing) return out;
    if (kind != h5::ObjectKind::Group) return fail(fmt::format("{}: /stack is not a group", debug(path)));
    Handle group(H5Gopen2(file->get(), "/stack", H5P_DEFAULT), H5Gclose);
    if (!group.ok()) return fail(h5::error(fmt::format("Cannot open /stack of {}", debug(path))));
    auto names = h5::member_names(group.get(), "/stack", kMaxStackLayers);
    if (!names) return fail(std::move(names.error()).context(debug(path)));
    // Layers are read in the order member_names returns them. The first failing layer fails the
    // whole read, with the file named in the context.
    for (const std::string& name : *names) {
        auto layer = read_stack_layer(file->get(), name);
        if (!layer)
            return fail(
                std::move(layer.error()).context(fmt::format("Cannot read the stack of {}", debug(path))));
        out.push_back(std::move(*layer));
    }
    return out;
}

}  // namespace tarvosk::imaging
