// openPMD series, iterations and field records: everything but the field data.
#include "loaders/field/openpmd.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/h5.hpp"

namespace tarvosk::loaders::field::openpmd {

namespace fs = std::filesystem;

namespace {

// Bounds on what a hostile file can make us list.
constexpr std::size_t kMaxIterations = 1'000'000;
constexpr std::size_t kMaxMeshRecords = 100'000;
constexpr std::size_t kMaxDirectoryEntries = 10'000'000;
// Two grid values (spacing, offset) are the same when they differ by less than
// this fraction of the spacing.
constexpr double kGridTolerance = 1e-9;
// A subvolume edge this fraction of a spacing beyond a node still takes that node.
constexpr double kNodeTolerance = 1e-6;

constexpr std::string_view kAxisNames[3] = {"x", "y", "z"};

std::string join(const std::vector<std::string>& items, std::string_view separator = ", ") {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// "100, 200, 300" — at most `limit` numbers, then how many more.
std::string iteration_list(const std::vector<IterationRef>& iterations, std::size_t limit = 20) {
    std::string out;
    for (std::size_t i = 0; i < iterations.size() && i < limit; ++i) {
        if (i) out += ", ";
        out += std::to_string(iterations[i].number);
    }
    if (iterations.size() > limit) out += fmt::format(" and {} more", iterations.size() - limit);
    return out;
}

std::string numbers(std::span<const double> values) {
    std::string out = "(";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + display(values[i]);
    return out + ")";
}

// A position in millimetres as a field file holds it (single precision).
std::string millimetres(double metres) { return display(static_cast<float>(metres * 1000.0)); }

// A decimal iteration number: digits only, within 64 bits.
std::optional<std::uint64_t> parse_iteration(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The parts of a name around its iteration placeholder "%T" or "%0<n>T".
struct Pattern {
    std::string prefix;
    std::string suffix;
};

std::optional<Pattern> split_pattern(std::string_view text) {
    const auto percent = text.find('%');
    if (percent == std::string_view::npos) return std::nullopt;
    std::size_t end = percent + 1;
    if (end < text.size() && text[end] == '0') {
        ++end;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    }
    if (end >= text.size() || text[end] != 'T') return std::nullopt;
    return Pattern{std::string(text.substr(0, percent)), std::string(text.substr(end + 1))};
}

std::optional<std::uint64_t> match_pattern(const Pattern& pattern, std::string_view name) {
    if (name.size() <= pattern.prefix.size() + pattern.suffix.size()) return std::nullopt;
    if (!name.starts_with(pattern.prefix) || !name.ends_with(pattern.suffix)) return std::nullopt;
    return parse_iteration(
        name.substr(pattern.prefix.size(), name.size() - pattern.prefix.size() - pattern.suffix.size()));
}

// The files of a file-based series in `directory` whose names fit `pattern`.
Result<std::vector<IterationRef>> list_series_files(const fs::path& directory, const Pattern& pattern) {
    std::vector<IterationRef> out;
    std::error_code ec;
    fs::directory_iterator it(directory.empty() ? fs::path(".") : directory, ec);
    if (ec)
        return fail(os_error(ec.value()).context(fmt::format("Cannot list directory {}", debug(directory))));
    std::size_t seen = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return fail(
                os_error(ec.value()).context(fmt::format("Cannot list directory {}", debug(directory))));
        if (++seen > kMaxDirectoryEntries) {
            return fail(
                fmt::format("Directory {} has more than {} entries", debug(directory), kMaxDirectoryEntries));
        }
        const auto number = match_pattern(pattern, it->path().filename().string());
        if (!number) continue;
        if (out.size() >= kMaxIterations) {
            return fail(
                fmt::format("More than {} files of the series in {}", kMaxIterations, debug(directory)));
        }
        out.push_back({*number, it->path()});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    return out;
}

// basePath "/data/%T/": the group that holds the iterations ("/data/") and
// what follows the iteration's name ("/").
struct BasePath {
    std::string parent;
    std::string after;
};

Result<BasePath> split_base_path(const std::string& base_path) {
    const auto at = base_path.find("%T");
    const bool ok = at != std::string::npos && base_path.find("%T", at + 2) == std::string::npos && at > 0 &&
                    base_path[at - 1] == '/' && base_path.starts_with('/') &&
                    (at + 2 == base_path.size() || base_path.substr(at + 2) == "/");
    if (!ok) {
        return fail(
            fmt::format("attribute basePath of /: {} is not of the form \"/data/%T/\"", debug(base_path)));
    }
    return BasePath{base_path.substr(0, at), "/"};
}

std::string iteration_group(const Series& series, std::uint64_t iteration) {
    const auto at = series.base_path.find("%T");
    return series.base_path.substr(0, at) + std::to_string(iteration) + "/";
}

// The iterations stored as groups of one file (every decimal member of the
// basePath's parent group).
Result<std::vector<std::uint64_t>> iterations_in_file(hid_t file, const std::string& parent) {
    if (h5::object_kind(file, parent) != h5::ObjectKind::Group) {
        return fail(fmt::format("the group {} of basePath is missing", parent));
    }
    h5::Handle group(H5Gopen2(file, parent.c_str(), H5P_DEFAULT), H5Gclose);
    if (!group.ok()) return fail(h5::error(fmt::format("cannot open the group {}", parent)));
    auto names = h5::member_names(group.get(), parent, kMaxIterations);
    if (!names) return fail(std::move(names.error()));
    std::vector<std::uint64_t> out;
    for (const auto& name : *names) {
        if (const auto n = parse_iteration(name);
            n && h5::object_kind(group.get(), name) == h5::ObjectKind::Group) {
            out.push_back(*n);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Root {
    std::string version;
    std::string software;
    std::string encoding;
    std::string iteration_format;
    std::string base_path;
    std::string meshes_path;
};

Result<Root> read_root(hid_t file) {
    const hid_t root = file;
    Root r;
    if (!h5::has_attribute(root, "openPMD")) {
        return fail("not an openPMD file: the root group has no attribute openPMD");
    }
    auto version = h5::string_attribute(root, "/", "openPMD");
    if (!version) return fail(std::move(version.error()));
    r.version = *version;
    const auto major = parse_iteration(r.version.substr(0, r.version.find('.')));
    if (!major || *major < 1 || *major > 2) {
        return fail(
            fmt::format("attribute openPMD of /: version {} is not one this reader knows (1.x or 2.x)",
                        debug(r.version)));
    }
    auto encoding = h5::string_attribute(root, "/", "iterationEncoding");
    if (!encoding) return fail(std::move(encoding.error()));
    r.encoding = *encoding;
    if (r.encoding == "variableBased") {
        return fail(
            "attribute iterationEncoding of /: \"variableBased\" series (an ADIOS2 layout) are not read; "
            "write the field file-based or group-based");
    }
    if (r.encoding != "fileBased" && r.encoding != "groupBased") {
        return fail(
            fmt::format("attribute iterationEncoding of /: {}, expected \"fileBased\" or \"groupBased\"",
                        debug(r.encoding)));
    }
    if (h5::has_attribute(root, "iterationFormat")) {
        auto format = h5::string_attribute(root, "/", "iterationFormat");
        if (!format) return fail(std::move(format.error()));
        r.iteration_format = *format;
    } else if (r.encoding == "fileBased") {
        return fail("attribute iterationFormat of /: missing (a file-based series names its files with it)");
    }
    auto base = h5::string_attribute(root, "/", "basePath");
    if (!base) return fail(std::move(base.error()));
    r.base_path = *base;
    if (h5::has_attribute(root, "meshesPath")) {
        auto meshes = h5::string_attribute(root, "/", "meshesPath");
        if (!meshes) return fail(std::move(meshes.error()));
        r.meshes_path = *meshes;
    }
    for (const char* name : {"software", "softwareVersion"}) {
        if (!h5::has_attribute(root, name)) continue;
        if (auto text = h5::string_attribute(root, "/", name)) {
            r.software += (r.software.empty() ? "" : " ") + printable(*text);
        }
    }
    return r;
}

}  // namespace

Error in_file(Error error, const fs::path& path) {
    return std::move(error).context(fmt::format("Failed to read openPMD field: {}", debug(path)));
}

bool Record::staggered() const {
    for (const auto& c : components) {
        if (c.constant) continue;
        for (double p : c.position) {
            if (p != 0.0) return true;
        }
    }
    return false;
}

bool is_series_pattern(const fs::path& path) { return split_pattern(path.filename().string()).has_value(); }

bool is_hdf5_file(const fs::path& path) {
    static constexpr unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    auto file = open_regular_file(path);
    if (!file) return false;
    // The signature sits at 0, or after a user block of 512, 1024, 2048, ... bytes.
    for (std::uint64_t at = 0; at + sizeof kSignature <= file->size && at <= (std::uint64_t{1} << 30);
         at = at == 0 ? 512 : at * 2) {
        unsigned char head[sizeof kSignature];
        if (::pread(file->fd.get(), head, sizeof head, static_cast<off_t>(at)) !=
            static_cast<ssize_t>(sizeof head)) {
            return false;
        }
        if (std::memcmp(head, kSignature, sizeof head) == 0) return true;
    }
    return false;
}

bool is_openpmd_file(const fs::path& path) {
    if (!is_hdf5_file(path)) return false;
    auto file = h5::open_read_only(path);
    return file && h5::has_attribute(file->get(), "openPMD");
}

Result<Series> open_series(const fs::path& path) {
    Series series;
    series.path = path;
    fs::path first_file = path;
    std::vector<IterationRef> files;
    const auto pattern = split_pattern(path.filename().string());
    if (pattern) {
        auto listed = list_series_files(path.parent_path(), *pattern);
        if (!listed) return fail(std::move(listed.error()));
        if (listed->empty()) {
            return fail(fmt::format("no file fits the pattern {} in {}", debug(path.filename().string()),
                                    debug(path.has_parent_path() ? path.parent_path() : fs::path("."))));
        }
        files = std::move(*listed);
        first_file = files.front().file;
    }

    auto file = h5::open_read_only(first_file);
    if (!file) return fail(std::move(file.error()));
    auto root = read_root(file->get());
    if (!root) {
        if (pattern) return fail(std::move(root.error()).context(fmt::format("in {}", debug(first_file))));
        return fail(std::move(root.error()));
    }
    series.version = root->version;
    series.software = root->software;
    series.encoding = root->encoding;
    series.iteration_format = root->iteration_format;
    series.base_path = root->base_path;
    series.meshes_path = root->meshes_path;
    auto base = split_base_path(series.base_path);
    if (!base) return fail(std::move(base.error()));

    if (pattern) {
        if (series.encoding != "fileBased") {
            return fail(fmt::format("{} is a {} series, not a file-based one: name the file itself",
                                    debug(first_file), series.encoding));
        }
        series.iterations = std::move(files);
        return series;
    }

    auto in_file = iterations_in_file(file->get(), base->parent);
    if (!in_file) return fail(std::move(in_file.error()));
    if (in_file->empty()) return fail(fmt::format("no iteration under {}", base->parent));
    for (std::uint64_t n : *in_file) series.iterations.push_back({n, path});
    if (series.encoding == "fileBased") {
        if (in_file->size() == 1) series.file_iteration = in_file->front();
        // The other files of the series, beside this one.
        const auto siblings = split_pattern(fs::path(series.iteration_format).filename().string());
        if (siblings) {
            auto listed = list_series_files(path.parent_path(), *siblings);
            if (listed) {
                for (auto& ref : *listed) {
                    const bool known = std::any_of(series.iterations.begin(), series.iterations.end(),
                                                   [&](const auto& it) { return it.number == ref.number; });
                    if (!known) series.iterations.push_back(std::move(ref));
                }
            }
        }
        std::sort(series.iterations.begin(), series.iterations.end(),
                  [](const auto& a, const auto& b) { return a.number < b.number; });
    }
    return series;
}

namespace {

// The attributes of a field record that place its samples.
struct GridAttributes {
    std::string geometry;
    std::string data_order;
    std::vector<std::string> axis_labels;
    std::array<int, 3> axis_of_dim{};
    std::array<double, 3> spacing_m{};
    std::array<double, 3> offset_m{};
    std::array<double, 3> grid_unit_si{};
    std::array<double, 7> unit_dimension{};
};

// A per-axis attribute (listed in axisLabels order) as x, y, z values.
std::array<double, 3> by_axis(const std::vector<double>& listed, const GridAttributes& g) {
    std::array<double, 3> out{};
    const bool fortran = g.data_order == "F";
    for (int d = 0; d < 3; ++d) out[g.axis_of_dim[d]] = listed[fortran ? 2 - d : d];
    return out;
}

Result<std::vector<double>> finite_numbers(hid_t object, const std::string& where, const char* name,
                                           std::initializer_list<std::size_t> counts) {
    auto values = h5::number_attribute(object, where, name);
    if (!values) return fail(std::move(values.error()));
    if (std::find(counts.begin(), counts.end(), values->size()) == counts.end()) {
        std::string expected;
        for (std::size_t c : counts) expected += (expected.empty() ? "" : " or ") + std::to_string(c);
        return fail(fmt::format("attribute {} of {}: {} value{}, expected {}", name, where, values->size(),
                                values->size() == 1 ? "" : "s", expected));
    }
    for (double v : *values) {
        if (!std::isfinite(v)) {
            return fail(fmt::format("attribute {} of {}: {} holds a value that is not finite", name, where,
                                    numbers(*values)));
        }
    }
    return values;
}

Result<GridAttributes> read_grid(hid_t object, const std::string& where, std::string_view field,
                                 const std::array<double, 7>& dimension, std::string_view unit) {
    GridAttributes g;
    auto geometry = h5::string_attribute(object, where, "geometry");
    if (!geometry) return fail(std::move(geometry.error()));
    g.geometry = *geometry;
    if (g.geometry != "cartesian") {
        return fail(fmt::format("attribute geometry of {}: {}; only \"cartesian\" meshes are read", where,
                                debug(g.geometry)));
    }
    g.data_order = "C";
    if (h5::has_attribute(object, "dataOrder")) {
        auto order = h5::string_attribute(object, where, "dataOrder");
        if (!order) return fail(std::move(order.error()));
        if (*order != "C" && *order != "F") {
            return fail(
                fmt::format("attribute dataOrder of {}: {}, expected \"C\" or \"F\"", where, debug(*order)));
        }
        g.data_order = *order;
    }
    auto labels = h5::string_list_attribute(object, where, "axisLabels");
    if (!labels) return fail(std::move(labels.error()));
    g.axis_labels = *labels;
    if (labels->size() != 3) {
        return fail(
            fmt::format("attribute axisLabels of {}: ({}): a {}-D mesh; a field to push protons through "
                        "is 3-D (x, y, z)",
                        where, join(*labels), labels->size()));
    }
    std::array<bool, 3> seen{};
    for (int d = 0; d < 3; ++d) {
        const std::string& label = (*labels)[g.data_order == "F" ? 2 - d : d];
        const auto axis =
            std::find(std::begin(kAxisNames), std::end(kAxisNames), label) - std::begin(kAxisNames);
        if (axis >= 3 || seen[axis]) {
            return fail(fmt::format("attribute axisLabels of {}: ({}), expected x, y and z in some order",
                                    where, join(*labels)));
        }
        seen[axis] = true;
        g.axis_of_dim[d] = static_cast<int>(axis);
    }
    auto spacing = finite_numbers(object, where, "gridSpacing", {3});
    if (!spacing) return fail(std::move(spacing.error()));
    auto offset = finite_numbers(object, where, "gridGlobalOffset", {3});
    if (!offset) return fail(std::move(offset.error()));
    auto grid_unit = finite_numbers(object, where, "gridUnitSI", {1, 3});
    if (!grid_unit) return fail(std::move(grid_unit.error()));
    const std::vector<double> grid_unit_listed = *grid_unit;
    if (grid_unit->size() == 1) grid_unit->assign(3, grid_unit->front());
    g.grid_unit_si = by_axis(*grid_unit, g);
    const auto spacing_xyz = by_axis(*spacing, g);
    const auto offset_xyz = by_axis(*offset, g);
    for (int a = 0; a < 3; ++a) {
        g.spacing_m[a] = spacing_xyz[a] * g.grid_unit_si[a];
        g.offset_m[a] = offset_xyz[a] * g.grid_unit_si[a];
        if (!(g.spacing_m[a] > 0.0) || !std::isfinite(g.spacing_m[a]) || !std::isfinite(g.offset_m[a])) {
            return fail(
                fmt::format("attributes gridSpacing {} and gridUnitSI {} of {}: the {} spacing must be "
                            "positive",
                            numbers(*spacing), numbers(grid_unit_listed), where, kAxisNames[a]));
        }
    }
    auto unit_dimension = finite_numbers(object, where, "unitDimension", {7});
    if (!unit_dimension) return fail(std::move(unit_dimension.error()));
    std::copy(unit_dimension->begin(), unit_dimension->end(), g.unit_dimension.begin());
    for (std::size_t i = 0; i < 7; ++i) {
        if (std::fabs(g.unit_dimension[i] - dimension[i]) > 1e-9) {
            return fail(fmt::format("attribute unitDimension of {}: {}, but {} must be in {}, {}", where,
                                    numbers(*unit_dimension), field, unit, numbers(dimension)));
        }
    }
    return g;
}

bool same_grid(const GridAttributes& a, const GridAttributes& b) {
    if (a.axis_of_dim != b.axis_of_dim) return false;
    for (int i = 0; i < 3; ++i) {
        const double tolerance = kGridTolerance * a.spacing_m[i];
        if (std::fabs(a.spacing_m[i] - b.spacing_m[i]) > tolerance) return false;
        if (std::fabs(a.offset_m[i] - b.offset_m[i]) > tolerance) return false;
    }
    return true;
}

std::string type_name(hid_t type) {
    const auto size = H5Tget_size(type);
    switch (H5Tget_class(type)) {
        case H5T_FLOAT:
            return fmt::format("float{}", 8 * size);
        case H5T_INTEGER:
            return fmt::format("{}int{}", H5Tget_sign(type) == H5T_SGN_NONE ? "u" : "", 8 * size);
        default:
            return "other";
    }
}

// One component's own attributes and its samples; `object` is the dataset or the
// constant's group.
Result<Component> read_component(hid_t object, const std::string& where, std::string name, bool constant,
                                 const GridAttributes& grid) {
    Component c;
    c.name = std::move(name);
    c.where = where;
    c.constant = constant;
    auto unit = finite_numbers(object, where, "unitSI", {1});
    if (!unit) return fail(std::move(unit.error()));
    c.unit_si = unit->front();

    std::array<double, 3> listed_dims{};
    if (constant) {
        c.type = "constant";
        auto value = finite_numbers(object, where, "value", {1});
        if (!value) return fail(std::move(value.error()));
        c.constant_value = value->front();
        auto shape = finite_numbers(object, where, "shape", {3});
        if (!shape) return fail(std::move(shape.error()));
        for (int i = 0; i < 3; ++i) {
            const double n = (*shape)[i];
            if (!(n >= 1.0 && n <= 1e15 && n == std::floor(n))) {
                return fail(
                    fmt::format("attribute shape of {}: {}, expected three whole numbers of at least 1",
                                where, numbers(*shape)));
            }
            listed_dims[i] = n;
        }
        // `shape` lists the axes as axisLabels does.
        const auto xyz = by_axis({listed_dims.begin(), listed_dims.end()}, grid);
        for (int a = 0; a < 3; ++a) c.samples[a] = static_cast<std::uint64_t>(xyz[a]);
        for (int d = 0; d < 3; ++d) c.dims[d] = c.samples[grid.axis_of_dim[d]];
    } else {
        h5::Handle type(H5Dget_type(object), H5Tclose);
        h5::Handle space(H5Dget_space(object), H5Sclose);
        if (!type.ok() || !space.ok()) return fail(h5::error(fmt::format("{}: cannot read its type", where)));
        const H5T_class_t type_class = H5Tget_class(type.get());
        if ((type_class != H5T_FLOAT && type_class != H5T_INTEGER) || H5Tget_size(type.get()) > 16) {
            return fail(fmt::format("{}: the data are not numbers", where));
        }
        c.type = type_name(type.get());
        const int rank = H5Sget_simple_extent_ndims(space.get());
        if (rank != 3) {
            return fail(
                fmt::format("{}: a {}-dimensional dataset, but axisLabels names 3 axes", where, rank));
        }
        hsize_t dims[3] = {};
        H5Sget_simple_extent_dims(space.get(), dims, nullptr);
        for (int d = 0; d < 3; ++d) {
            if (dims[d] == 0) return fail(fmt::format("{}: an empty dataset", where));
            c.dims[d] = dims[d];
            c.samples[grid.axis_of_dim[d]] = dims[d];
        }
    }

    if (h5::has_attribute(object, "position") || !constant) {
        auto position = finite_numbers(object, where, "position", {3});
        if (!position) return fail(std::move(position.error()));
        for (double p : *position) {
            if (!(p >= 0.0 && p < 1.0)) {
                return fail(fmt::format("attribute position of {}: {}, expected values in [0, 1)", where,
                                        numbers(*position)));
            }
        }
        c.position = by_axis(*position, grid);
    }
    return c;
}

Result<Component> open_component(hid_t file, const std::string& where, std::string name,
                                 const GridAttributes& grid) {
    const auto kind = h5::object_kind(file, where);
    if (kind == h5::ObjectKind::Missing) {
        return fail(fmt::format("{}: missing, or a link that leads nowhere", where));
    }
    if (kind == h5::ObjectKind::Dataset) {
        h5::Handle set(H5Dopen2(file, where.c_str(), H5P_DEFAULT), H5Dclose);
        if (!set.ok()) return fail(h5::error(fmt::format("{}: cannot open it", where)));
        return read_component(set.get(), where, std::move(name), false, grid);
    }
    if (kind == h5::ObjectKind::Group) {
        h5::Handle group(H5Gopen2(file, where.c_str(), H5P_DEFAULT), H5Gclose);
        if (!group.ok()) return fail(h5::error(fmt::format("{}: cannot open it", where)));
        if (!h5::has_attribute(group.get(), "value")) {
            return fail(
                fmt::format("{}: a group without the attribute value, neither data nor a constant", where));
        }
        return read_component(group.get(), where, std::move(name), true, grid);
    }
    return fail(fmt::format("{}: neither a dataset nor a group", where));
}

Record make_record(std::string name, std::string where, GridAttributes grid) {
    Record r;
    r.name = std::move(name);
    r.where = std::move(where);
    r.geometry = std::move(grid.geometry);
    r.data_order = std::move(grid.data_order);
    r.axis_labels = std::move(grid.axis_labels);
    r.axis_of_dim = grid.axis_of_dim;
    r.spacing_m = grid.spacing_m;
    r.offset_m = grid.offset_m;
    r.grid_unit_si = grid.grid_unit_si;
    r.unit_dimension = grid.unit_dimension;
    return r;
}

GridAttributes grid_of(const Record& r) {
    GridAttributes g;
    g.axis_of_dim = r.axis_of_dim;
    g.spacing_m = r.spacing_m;
    g.offset_m = r.offset_m;
    return g;
}

// Record `field` (B or E) under the meshes group: a vector record, or the three
// scalar records <field>x, <field>y, <field>z. None when neither is there.
Result<std::optional<Record>> read_record(hid_t file, const std::string& meshes,
                                          const std::vector<std::string>& names, std::string_view field,
                                          const std::array<double, 7>& dimension, std::string_view unit) {
    const auto has = [&](const std::string& n) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    const std::string vector_name(field);
    if (has(vector_name)) {
        const std::string where = meshes + vector_name;
        if (h5::object_kind(file, where) != h5::ObjectKind::Group) {
            return fail(
                fmt::format("{}: a single dataset; expected a vector record with components x, y, z", where));
        }
        h5::Handle group(H5Gopen2(file, where.c_str(), H5P_DEFAULT), H5Gclose);
        if (!group.ok()) return fail(h5::error(fmt::format("{}: cannot open it", where)));
        if (h5::has_attribute(group.get(), "value")) {
            return fail(
                fmt::format("{}: a constant scalar record; expected a vector record with components "
                            "x, y, z",
                            where));
        }
        auto grid = read_grid(group.get(), where, field, dimension, unit);
        if (!grid) return fail(std::move(grid.error()));
        Record r = make_record(vector_name, where, *grid);
        for (int a = 0; a < 3; ++a) {
            const std::string axis(kAxisNames[a]);
            auto c = open_component(file, where + "/" + axis, axis, *grid);
            if (!c) {
                auto members = h5::member_names(group.get(), where, 64);
                if (members && std::find(members->begin(), members->end(), axis) == members->end()) {
                    return fail(
                        fmt::format("{}: no component {} (components: {})", where, axis, join(*members)));
                }
                return fail(std::move(c.error()));
            }
            r.components[a] = std::move(*c);
        }
        return std::optional<Record>(std::move(r));
    }

    std::vector<std::string> present;
    for (int a = 0; a < 3; ++a) {
        if (has(vector_name + std::string(kAxisNames[a])))
            present.push_back(vector_name + std::string(kAxisNames[a]));
    }
    if (present.empty()) return std::optional<Record>();
    if (present.size() != 3) {
        return fail(fmt::format("{}: the scalar records {} are there, but not all of {}x, {}y, {}z", meshes,
                                join(present), field, field, field));
    }
    std::optional<Record> r;
    std::optional<GridAttributes> first_grid;
    for (int a = 0; a < 3; ++a) {
        const std::string name = present[a];
        const std::string where = meshes + name;
        h5::Handle object;
        const auto kind = h5::object_kind(file, where);
        if (kind == h5::ObjectKind::Dataset) {
            object = h5::Handle(H5Dopen2(file, where.c_str(), H5P_DEFAULT), H5Dclose);
        } else if (kind == h5::ObjectKind::Group) {
            object = h5::Handle(H5Gopen2(file, where.c_str(), H5P_DEFAULT), H5Gclose);
        }
        if (!object.ok()) return fail(fmt::format("{}: neither a dataset nor a constant", where));
        auto grid = read_grid(object.get(), where, field, dimension, unit);
        if (!grid) return fail(std::move(grid.error()));
        if (!first_grid) {
            first_grid = *grid;
            r = make_record(fmt::format("{}x/{}y/{}z", field, field, field), where, *grid);
        } else if (!same_grid(*first_grid, *grid)) {
            return fail(
                fmt::format("{} and {}: the components lie on different grids (axisLabels, gridSpacing or "
                            "gridGlobalOffset differ)",
                            r->where, where));
        }
        auto c = read_component(object.get(), where, name, kind == h5::ObjectKind::Group, *grid);
        if (!c) return fail(std::move(c.error()));
        r->components[a] = std::move(*c);
    }
    return r;
}

// The nodes where every component has the samples the interpolation needs.
Result<std::array<AxisNodes, 3>> covered_nodes(const Record& b, const std::optional<Record>& e) {
    std::array<AxisNodes, 3> out;
    for (int a = 0; a < 3; ++a) {
        std::uint64_t first = 0;
        std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
        for (const Record* r : {&b, e ? &*e : nullptr}) {
            if (r == nullptr) continue;
            for (const auto& c : r->components) {
                // Node i of a component staggered by s lies between its samples
                // i - 1 (at i - 1 + s) and i (at i + s).
                if (!c.constant && c.position[a] > 0.0) first = std::max<std::uint64_t>(first, 1);
                last = std::min(last, c.samples[a] - 1);
            }
        }
        if (last < first || last - first + 1 < 2) {
            return fail(fmt::format(
                "{}: the components share fewer than 2 nodes along {} (the fewest samples "
                "there: {}{}); a field needs at least 2 per axis",
                b.where, kAxisNames[a], last + 1, first > 0 ? ", and a staggered component costs one" : ""));
        }
        out[a] = {first, last - first + 1, 1};
    }
    return out;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return p > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(p);
}

}  // namespace

Result<FieldPlan> plan_field(const Series& series, const ReadOptions& options) {
    FieldPlan plan;
    // The iteration.
    const IterationRef* chosen = nullptr;
    std::optional<std::uint64_t> wanted = options.iteration ? options.iteration : series.file_iteration;
    if (!wanted && series.iterations.size() == 1) wanted = series.iterations.front().number;
    if (!wanted) {
        return fail(
            fmt::format("the series holds {} iterations ({}); choose one with field.iteration in the deck "
                        "or --iteration",
                        series.iterations.size(), iteration_list(series.iterations)));
    }
    for (const auto& it : series.iterations) {
        if (it.number == *wanted) chosen = &it;
    }
    if (chosen == nullptr) {
        return fail(fmt::format("no iteration {} in the series (iterations: {})", *wanted,
                                iteration_list(series.iterations)));
    }
    plan.file = chosen->file;
    plan.iteration = chosen->number;
    if (series.meshes_path.empty()) {
        return fail("the file declares no meshes (no root attribute meshesPath), so it holds no field");
    }

    auto opened = h5::open_read_only(plan.file);
    if (!opened) return fail(std::move(opened.error()));
    const hid_t file = opened->get();
    const std::string iteration_where = iteration_group(series, plan.iteration);
    if (h5::object_kind(file, iteration_where) != h5::ObjectKind::Group) {
        return fail(fmt::format("{}: the iteration's group is missing", iteration_where));
    }
    {
        h5::Handle group(H5Gopen2(file, iteration_where.c_str(), H5P_DEFAULT), H5Gclose);
        if (group.ok() && h5::has_attribute(group.get(), "time")) {
            auto time = h5::number_attribute(group.get(), iteration_where, "time");
            auto unit = h5::has_attribute(group.get(), "timeUnitSI")
                            ? h5::number_attribute(group.get(), iteration_where, "timeUnitSI")
                            : Result<std::vector<double>>(std::vector<double>{});
            if (time && unit && time->size() == 1 && unit->size() == 1)
                plan.time_s = time->front() * unit->front();
        }
    }
    std::string meshes = series.meshes_path;
    if (!meshes.ends_with('/')) meshes += '/';
    plan.meshes_where = iteration_where + meshes;
    if (h5::object_kind(file, plan.meshes_where) != h5::ObjectKind::Group) {
        return fail(fmt::format("{}: the group that meshesPath {} names is missing", plan.meshes_where,
                                debug(series.meshes_path)));
    }
    {
        h5::Handle group(H5Gopen2(file, plan.meshes_where.c_str(), H5P_DEFAULT), H5Gclose);
        if (!group.ok()) return fail(h5::error(fmt::format("cannot open {}", plan.meshes_where)));
        auto names = h5::member_names(group.get(), plan.meshes_where, kMaxMeshRecords);
        if (!names) return fail(std::move(names.error()));
        plan.mesh_records = std::move(*names);
    }

    auto b = read_record(file, plan.meshes_where, plan.mesh_records, "B", kTeslaDimension, "tesla");
    if (!b) return fail(std::move(b.error()));
    if (!*b) {
        return fail(fmt::format("{}: no magnetic field (a record B, or Bx, By and Bz); the records there: {}",
                                plan.meshes_where,
                                plan.mesh_records.empty() ? "none" : join(plan.mesh_records)));
    }
    plan.b = std::move(**b);
    auto e = read_record(file, plan.meshes_where, plan.mesh_records, "E", kVoltPerMetreDimension,
                         "volts per metre");
    if (!e) return fail(std::move(e.error()));
    plan.e = std::move(*e);
    if (plan.e && !same_grid(grid_of(plan.b), grid_of(*plan.e))) {
        return fail(
            fmt::format("{} and {}: B and E lie on different grids (axisLabels, gridSpacing or "
                        "gridGlobalOffset differ)",
                        plan.b.where, plan.e->where));
    }

    // The nodes: those every component covers, then the subvolume and stride.
    auto covered = covered_nodes(plan.b, plan.e);
    if (!covered) return fail(std::move(covered.error()));
    plan.available = *covered;
    if (options.stride == 0) return fail("the stride must be at least 1 (got 0)");
    const auto node_at = [&](int a, std::uint64_t i) {
        return plan.b.offset_m[a] + static_cast<double>(i) * plan.b.spacing_m[a];
    };
    for (int a = 0; a < 3; ++a) {
        const AxisNodes& all = plan.available[a];
        std::uint64_t first = all.first;
        std::uint64_t last = all.first + all.count - 1;
        if (options.subvolume_m) {
            // An open end (infinite) reaches the first or last node.
            double lo = (*options.subvolume_m)[2 * a];
            double hi = (*options.subvolume_m)[2 * a + 1];
            if (lo == -std::numeric_limits<double>::infinity()) lo = node_at(a, first);
            if (hi == std::numeric_limits<double>::infinity()) hi = node_at(a, last);
            const double h = plan.b.spacing_m[a];
            const double tolerance = kNodeTolerance * h;
            if (!(lo <= hi)) {
                return fail(fmt::format("the subvolume's {} range [{}, {}] mm is empty", kAxisNames[a],
                                        millimetres(lo), millimetres(hi)));
            }
            if (lo < node_at(a, first) - tolerance || hi > node_at(a, last) + tolerance) {
                return fail(
                    fmt::format("the subvolume's {} range [{}, {}] mm reaches outside the field's nodes "
                                "[{}, {}] mm",
                                kAxisNames[a], millimetres(lo), millimetres(hi),
                                millimetres(node_at(a, first)), millimetres(node_at(a, last))));
            }
            const double from = std::ceil((lo - plan.b.offset_m[a]) / h - kNodeTolerance);
            const double to = std::floor((hi - plan.b.offset_m[a]) / h + kNodeTolerance);
            const auto i_from = std::max(first, static_cast<std::uint64_t>(std::max(from, 0.0)));
            const auto i_to = std::min(last, static_cast<std::uint64_t>(std::max(to, 0.0)));
            if (i_to < i_from + 1) {
                return fail(
                    fmt::format("the subvolume's {} range [{}, {}] mm holds fewer than 2 nodes (the "
                                "spacing is {} mm)",
                                kAxisNames[a], millimetres(lo), millimetres(hi), millimetres(h)));
            }
            first = i_from;
            last = i_to;
        }
        const std::uint64_t count = (last - first) / options.stride + 1;
        if (count < 2) {
            return fail(fmt::format("a stride of {} leaves fewer than 2 nodes along {} ({} nodes there)",
                                    options.stride, kAxisNames[a], last - first + 1));
        }
        plan.nodes[a] = {first, count, options.stride};
        plan.bounds_m[2 * a] = node_at(a, first);
        plan.bounds_m[2 * a + 1] = node_at(a, first + (count - 1) * options.stride);
    }
    const std::uint64_t nodes =
        saturating_product(saturating_product(plan.nodes[0].count, plan.nodes[1].count), plan.nodes[2].count);
    plan.field_bytes = saturating_product(nodes, plan.e ? 24 : 12);
    return plan;
}

}  // namespace tarvosk::loaders::field::openpmd
