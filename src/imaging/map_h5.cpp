/*
 * Writes a set of equal-sized 2-D layers on shared y and z axes to one HDF5 file, together with
 * root attributes, and reads them back. write_map_h5 checks every layer against rows × cols before
 * touching the file. Inside one atomic-write callback it then writes the two axes, then each layer
 * with those axes attached (as clamped bytes when flagged), and the attributes last. read_map_h5
 * follows the same order. It reads the axes first, because their lengths fix the grid every layer
 * is checked against. It then reads the requested layers, or every 2-D dataset, and finally the
 * root attributes that are text or numbers.
 */
#include "imaging/map_h5.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/format.hpp"
#include "common/h5.hpp"

namespace tarvosk::imaging {

// Linear search that returns the first layer with that name, or nullptr when there is none. The
// pointer points into layers and becomes invalid once that vector reallocates.
const MapLayer* MapFile::layer(std::string_view name) const {
    for (const auto& l : layers) {
        if (l.name == name) return &l;
    }
    return nullptr;
}

const MapAttribute* MapFile::attribute(std::string_view name) const {
    for (const auto& a : attributes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

Result<void> write_map_h5(const std::filesystem::path& path, const MapFile& map) {
    // rows() is z_mm.size() and cols() is y_mm.size(), so the axes alone fix the expected size;
    // e.g. 3 z and 4 y centres need 12 values per layer.
    const std::size_t n = std::size_t{map.rows()} * map.cols();
    for (const auto& l : map.layers) {
        if (l.values.size() != n) {
            return fail(fmt::format("layer {} holds {} values, expected {} ({}×{})", l.name, l.values.size(),
                                    n, map.cols(), map.rows()));
        }
    }
    // The callback returns at the first failure, so the layers and attributes after it are not
    // written.
    return h5::write_file_atomically(path, [&](hid_t file) -> Result<void> {
        // The axes are written first because each layer needs their handles to attach them as
        // dimension scales; z gives the rows and y the columns.
        auto z_axis = h5::write_axis(file, "z_mm", map.z_mm);
        if (!z_axis) return fail(std::move(z_axis.error()));
        auto y_axis = h5::write_axis(file, "y_mm", map.y_mm);
        if (!y_axis) return fail(std::move(y_axis.error()));
        for (const auto& l : map.layers) {
            std::vector<std::uint8_t> bytes;
            if (l.as_uint8) {
                bytes.resize(n);
                for (std::size_t i = 0; i < n; ++i) {
                    // Values are clamped to [0, 255] and the cast then truncates them, e.g. 3.7
                    // becomes 3, −1 becomes 0 and 300 becomes 255.
                    bytes[i] = static_cast<std::uint8_t>(std::clamp(l.values[i], 0.0, 255.0));
                }
            }
            // bytes is filled only for flagged layers, and only that branch reads it; float64
            // layers are written straight from values.
            auto set = l.as_uint8 ? h5::write_image(file, l.name.c_str(), H5T_STD_U8LE, H5T_NATIVE_UINT8,
                                                    bytes.data(), map.rows(), map.cols())
                                  : h5::write_image(file, l.name.c_str(), H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE,
                                                    l.values.data(), map.rows(), map.cols());
            if (!set) return fail(std::move(set.error()));
            if (auto r = h5::attach_axes(set->get(), z_axis->get(), y_axis->get(), l.name.c_str(),
                                         l.units.c_str());
                !r) {
                return r;
            }
        }
        for (const auto& a : map.attributes) {
            Result<void> r;
            // Each of the variant's three alternatives maps to a string, scalar double or
            // double-array attribute; the final else takes the vector, the only alternative left.
            if (const auto* text = std::get_if<std::string>(&a.value)) {
                r = h5::string_attr(file, a.name.c_str(), *text);
            } else if (const auto* number = std::get_if<double>(&a.value)) {
                r = h5::double_attr(file, a.name.c_str(), *number);
            } else {
                r = h5::doubles_attr(file, a.name.c_str(), std::get<std::vector<double>>(a.value));
            }
            if (!r) return r;
        }
        return {};
    });
}

Result<MapFile> read_map_h5(const std::filesystem::path& path, const std::vector<std::string>& layers,
                            bool all_layers) {
    auto file = h5::open_read_only(path);
    if (!file) return fail(std::move(file.error()).context(fmt::format("Cannot read {}", debug(path))));
    MapFile map;
    // Every later failure gets the same "Cannot read <path>" context as a failure to open.
    const auto in_file = [&](Error e) {
        return fail(std::move(e).context(fmt::format("Cannot read {}", debug(path))));
    };
    auto y = h5::read_1d(file->get(), "y_mm");
    if (!y) return in_file(std::move(y.error()));
    auto z = h5::read_1d(file->get(), "z_mm");
    if (!z) return in_file(std::move(z.error()));
    map.y_mm = std::move(*y);
    map.z_mm = std::move(*z);
    // An explicit list takes precedence over all_layers. An empty list without all_layers gives a
    // map with axes and attributes but no layers.
    std::vector<std::string> names = layers;
    if (names.empty() && all_layers) names = h5::list_2d(file->get());
    for (const auto& name : names) {
        auto set = h5::read_2d(file->get(), name);
        if (!set) return in_file(std::move(set.error()));
        // A dataset whose shape disagrees with the axes fails the whole read instead of being
        // skipped.
        if (set->rows != map.rows() || set->cols != map.cols()) {
            return in_file(Error(fmt::format("dataset {} is {}×{}, its axes {}×{}", debug(name), set->cols,
                                             set->rows, map.cols(), map.rows())));
        }
        // Units and the uint8 flag are not read back: units stay empty, as_uint8 stays false and
        // the values arrive as doubles.
        map.layers.push_back({name, "", std::move(set->values), false});
    }
    // Root attributes: text or numbers.
    struct Collect {
        hid_t file;
        MapFile* map;
    } collect{file->get(), &map};
    // The callback returns 0 for every attribute, so iteration visits all of them. Attributes that
    // are neither text nor numbers are skipped without error.
    H5Aiterate2(
        file->get(), H5_INDEX_NAME, H5_ITER_INC, nullptr,
        [](hid_t object, const char* name, const H5A_info_t*, void* data) -> herr_t {
            auto* c = static_cast<Collect*>(data);
            if (auto text = h5::string_attribute(object, "/", name)) {
                c->map->attributes.push_back({name, *text});
            } else if (auto numbers = h5::number_attribute(object, "/", name)) {
                // One number becomes a double and several become a vector, so a one-element array
                // written by write_map_h5 reads back as a scalar.
                if (numbers->size() == 1) {
                    c->map->attributes.push_back({name, numbers->front()});
                } else {
                    c->map->attributes.push_back({name, *numbers});
                }
            }
            return 0;
        },
        &collect);
    // Clears the HDF5 error stack, which the failed text and number probes in the callback may
    // have filled, so those entries do not surface later.
    H5Eclear2(H5E_DEFAULT);
    return map;
}

}  // namespace tarvosk::imaging
