/*
 * Wraps the HDF5 C API for the program's readers and writers. Each identifier lives in a Handle
 * that closes it when the Handle goes, and a library failure becomes an Error through error(),
 * which keeps the first description on the error stack and then clears the stack. Readers pass
 * each attribute through open_attribute, which checks its class, rank and element count before
 * anything is allocated; read_strings or a native-double read then takes the values. Writers fill
 * a file that write_file_atomically creates under a temporary name and renames into place only
 * after fill and a flush succeed. Probing calls such as H5Lexists clear the stack themselves, so a
 * later error() reports only the failure it describes.
 */
#include "common/h5.hpp"

#include <fmt/format.h>
#include <hdf5_hl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "common/file_io.hpp"
#include "common/format.hpp"

namespace tarvosk::h5 {

namespace fs = std::filesystem;

// Passing a null handler turns off automatic printing for the default stack. The entry points
// open_read_only and write_file_atomically call it first, so every later failure is seen only
// through return codes.
void quiet() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

// The walk goes from the outermost call inward, so the first non-null description is the one kept.
// Later steps see a non-empty string and leave it alone. Clearing the stack afterwards keeps this
// detail out of the next error.
Error error(std::string_view what) {
    std::string detail;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_DOWNWARD,
        [](unsigned, const H5E_error2_t* e, void* data) -> herr_t {
            auto* out = static_cast<std::string*>(data);
            if (out->empty() && e->desc) *out = e->desc;
            return 0;
        },
        &detail);
    H5Eclear2(H5E_DEFAULT);
    Error e(detail.empty() ? "HDF5 library error" : detail);
    return std::move(e).context(std::string(what));
}

// open_regular_file runs first, so a directory or special file is refused with that function's
// message before HDF5 sees the path. Its result is used only as this check.
Result<Handle> open_read_only(const std::filesystem::path& path) {
    quiet();
    if (auto file = open_regular_file(path); !file) return fail(std::move(file.error()));
    Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    // Only the file-locking setting is changed. If the access list cannot be created, the file
    // opens with default properties instead.
    if (access.ok()) H5Pset_file_locking(access.get(), false, true);
    Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, access.ok() ? access.get() : H5P_DEFAULT), H5Fclose);
    if (!file.ok()) return fail(error("not an HDF5 file, or one the HDF5 library cannot read"));
    return file;
}

// Example: for "a/b/c" the loop checks "a", then "a/b", then "a/b/c". Each must exist and be a
// hard or soft link before the full path is opened.
ObjectKind object_kind(hid_t location, const std::string& path) {
    // H5Lexists wants every link before the last to exist: walk them in turn.
    // Only hard and soft links are followed; an external link would reach into
    // another file.
    std::size_t from = path.starts_with('/') ? 1 : 0;
    while (true) {
        const std::size_t slash = path.find('/', from);
        const std::string prefix = path.substr(0, slash);
        // The path "" or "/" yields only an empty or root prefix, which is skipped. H5Oopen then
        // opens the location itself, so "/" reports Group.
        if (!prefix.empty() && prefix != "/") {
            // A negative result means the library failed to answer, for example when an earlier
            // component is not a group. It is treated like absence, after the stack is cleared.
            if (H5Lexists(location, prefix.c_str(), H5P_DEFAULT) <= 0) {
                H5Eclear2(H5E_DEFAULT);
                return ObjectKind::Missing;
            }
            H5L_info_t link{};
            if (H5Lget_info(location, prefix.c_str(), &link, H5P_DEFAULT) < 0) {
                H5Eclear2(H5E_DEFAULT);
                return ObjectKind::Missing;
            }
            if (link.type != H5L_TYPE_HARD && link.type != H5L_TYPE_SOFT) return ObjectKind::Other;
        }
        // The walk stops after the last component, or early when the path ends in '/'. This way a
        // trailing slash is never checked as an empty component.
        if (slash == std::string::npos || slash + 1 >= path.size()) break;
        from = slash + 1;
    }
    // Opening the object resolves the whole path; the identifier's type then separates groups from
    // datasets. A named datatype, for example, comes back as Other.
    Handle object(H5Oopen(location, path.c_str(), H5P_DEFAULT), H5Oclose);
    if (!object.ok()) {
        H5Eclear2(H5E_DEFAULT);
        return ObjectKind::Missing;
    }
    switch (H5Iget_type(object.get())) {
        case H5I_GROUP:
            return ObjectKind::Group;
        case H5I_DATASET:
            return ObjectKind::Dataset;
        default:
            return ObjectKind::Other;
    }
}

// A negative result, meaning the library could not answer, counts as absent once the stack is
// cleared. Callers therefore only ever see yes or no.
bool has_attribute(hid_t object, const char* name) {
    const htri_t exists = H5Aexists(object, name);
    if (exists < 0) H5Eclear2(H5E_DEFAULT);
    return exists > 0;
}

namespace {

// Used for problems found by the checks here, not by the library, so no library detail is
// attached.
std::unexpected<Error> attribute_problem(std::string_view where, const char* name, std::string problem) {
    return fail(fmt::format("attribute {} of {}: {}", name, where, problem));
}

// Keeps the attribute, its stored type and its dataspace open together, so the readers can inspect
// the type and read values without reopening. The members close in reverse order: space, type,
// then attribute.
struct OpenAttribute {
    Handle attribute;
    Handle type;
    Handle space;
    std::size_t count = 0;  // elements: 1 for a scalar
};

// Opens an attribute that must be a scalar or a 1-D array of at most
// kMaxAttributeElements elements.
Result<OpenAttribute> open_attribute(hid_t object, std::string_view where, const char* name) {
    if (!has_attribute(object, name)) return attribute_problem(where, name, "missing");
    OpenAttribute a;
    a.attribute = Handle(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
    if (!a.attribute.ok()) return fail(error(fmt::format("attribute {} of {}: cannot open it", name, where)));
    a.type = Handle(H5Aget_type(a.attribute.get()), H5Tclose);
    a.space = Handle(H5Aget_space(a.attribute.get()), H5Sclose);
    if (!a.type.ok() || !a.space.ok()) {
        return fail(error(fmt::format("attribute {} of {}: cannot read its type", name, where)));
    }
    const int rank = H5Sget_simple_extent_ndims(a.space.get());
    const H5S_class_t space_class = H5Sget_simple_extent_type(a.space.get());
    if (space_class == H5S_NULL) return attribute_problem(where, name, "empty");
    // A failed query (-1) is refused here along with ranks of 2 and above.
    if (rank < 0 || rank > 1) {
        return attribute_problem(where, name,
                                 fmt::format("a {}-dimensional array, expected a value or a list", rank));
    }
    // A scalar (rank 0) keeps n = 1; a list takes its single dimension. Example: a list of 3 gives
    // count 3, while a list of 0 is refused on the next line.
    hsize_t n = 1;
    if (rank == 1) H5Sget_simple_extent_dims(a.space.get(), &n, nullptr);
    if (n == 0) return attribute_problem(where, name, "an empty list");
    if (n > kMaxAttributeElements) {
        return attribute_problem(
            where, name, fmt::format("{} elements, more than the {} we read", n, kMaxAttributeElements));
    }
    a.count = static_cast<std::size_t>(n);
    return a;
}

// Cuts at the first NUL, so anything after an embedded NUL is dropped, then strips trailing
// spaces: "ab\0\0" -> "ab", "ab  " -> "ab".
std::string trim_padding(std::string text) {
    // Fixed-length strings come padded with NULs or spaces.
    const auto end = text.find('\0');
    if (end != std::string::npos) text.resize(end);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// There are two paths. For variable-length strings the library allocates each string, and each is
// copied up to kMaxAttributeText bytes. For fixed-length strings the elements are read into one
// buffer of size × count bytes and sliced.
Result<std::vector<std::string>> read_strings(const OpenAttribute& a, std::string_view where,
                                              const char* name) {
    if (H5Tget_class(a.type.get()) != H5T_STRING) return attribute_problem(where, name, "not text");
    std::vector<std::string> out;
    const htri_t variable = H5Tis_variable_str(a.type.get());
    if (variable < 0)
        return fail(error(fmt::format("attribute {} of {}: cannot read its type", name, where)));
    if (variable > 0) {
        Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(memory.get(), H5T_VARIABLE);
        H5Tset_cset(memory.get(), H5Tget_cset(a.type.get()));
        std::vector<char*> texts(a.count, nullptr);
        if (H5Aread(a.attribute.get(), memory.get(), texts.data()) < 0) {
            return fail(error(fmt::format("attribute {} of {}: cannot read it", name, where)));
        }
        bool too_long = false;
        for (char* t : texts) {
            // The length is counted at most to kMaxAttributeText + 1, enough to tell that a string
            // is too long without scanning all of it. A null pointer reads as an empty string.
            const std::size_t length = t ? strnlen(t, kMaxAttributeText + 1) : 0;
            too_long = too_long || length > kMaxAttributeText;
            out.push_back(trim_padding(std::string(t ? t : "", std::min(length, kMaxAttributeText))));
        }
        // The library's strings are reclaimed before the length verdict, so the too-long return
        // below does not leave them allocated.
        H5Dvlen_reclaim(memory.get(), a.space.get(), H5P_DEFAULT, texts.data());
        if (too_long) {
            return attribute_problem(where, name,
                                     fmt::format("longer than the {} bytes we read", kMaxAttributeText));
        }
        return out;
    }
    const std::size_t size = H5Tget_size(a.type.get());
    // The element size is bounded before allocating, so the buffer is at most 4096 × 64 = 262144
    // bytes.
    if (size == 0 || size > kMaxAttributeText) {
        return attribute_problem(where, name,
                                 fmt::format("text of {} bytes, expected 1 to {}", size, kMaxAttributeText));
    }
    Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(memory.get(), size);
    H5Tset_strpad(memory.get(), H5T_STR_NULLPAD);
    std::vector<char> bytes(size * a.count, '\0');
    if (H5Aread(a.attribute.get(), memory.get(), bytes.data()) < 0) {
        return fail(error(fmt::format("attribute {} of {}: cannot read it", name, where)));
    }
    for (std::size_t i = 0; i < a.count; ++i)
        out.push_back(trim_padding(std::string(bytes.data() + i * size, size)));
    return out;
}

}  // namespace

Result<std::string> string_attribute(hid_t object, std::string_view where, const char* name) {
    auto a = open_attribute(object, where, name);
    if (!a) return fail(std::move(a.error()));
    // Only the element count is checked, so a one-element list is accepted as a single text just
    // like a scalar.
    if (a->count != 1)
        return attribute_problem(where, name, fmt::format("a list of {}, expected one text", a->count));
    auto texts = read_strings(*a, where, name);
    if (!texts) return fail(std::move(texts.error()));
    return std::move(texts->front());
}

Result<std::vector<std::string>> string_list_attribute(hid_t object, std::string_view where,
                                                       const char* name) {
    auto a = open_attribute(object, where, name);
    if (!a) return fail(std::move(a.error()));
    return read_strings(*a, where, name);
}

// The library converts each element to double during the read. Integers above 2^53 therefore
// arrive rounded.
Result<std::vector<double>> number_attribute(hid_t object, std::string_view where, const char* name) {
    auto a = open_attribute(object, where, name);
    if (!a) return fail(std::move(a.error()));
    const H5T_class_t type_class = H5Tget_class(a->type.get());
    if (type_class != H5T_INTEGER && type_class != H5T_FLOAT) {
        return attribute_problem(where, name,
                                 type_class == H5T_STRING ? "text, expected a number" : "not a number");
    }
    std::vector<double> values(a->count, 0.0);
    if (H5Aread(a->attribute.get(), H5T_NATIVE_DOUBLE, values.data()) < 0) {
        return fail(error(fmt::format("attribute {} of {}: cannot read it", name, where)));
    }
    return values;
}

// The callback stops the iteration by returning 1 when one more member arrives after `limit` names
// are already collected. Example: with limit 2, members a and b succeed, but a third member c
// makes the call fail. Each name is copied up to kMaxAttributeText bytes.
Result<std::vector<std::string>> member_names(hid_t group, std::string_view where, std::size_t limit) {
    struct Collect {
        std::vector<std::string> names;
        std::size_t limit;
    } collect{{}, limit};
    hsize_t index = 0;
    const herr_t r = H5Literate(
        group, H5_INDEX_NAME, H5_ITER_INC, &index,
        [](hid_t, const char* member, const H5L_info_t*, void* data) -> herr_t {
            auto* c = static_cast<Collect*>(data);
            if (c->names.size() >= c->limit) return 1;  // stop: too many
            c->names.emplace_back(member, strnlen(member, kMaxAttributeText));
            return 0;
        },
        &collect);
    if (r < 0) return fail(error(fmt::format("cannot list the members of {}", where)));
    if (r > 0) return fail(fmt::format("{} has more than {} members", where, limit));
    return std::move(collect.names);
}

namespace {

// Arrays larger than this are refused before they are read (2^28 values).
constexpr hsize_t kMaxDatasetValues = hsize_t{1} << 28;

Handle scalar_space() { return {H5Screate(H5S_SCALAR), H5Sclose}; }

Handle utf8_string_type() {
    Handle t(H5Tcopy(H5T_C_S1), H5Tclose);
    if (t.ok()) {
        H5Tset_size(t.get(), H5T_VARIABLE);
        H5Tset_cset(t.get(), H5T_CSET_UTF8);
    }
    return t;
}

// With scalar set, the dataspace is scalar and only the first value is written; the callers here
// pass exactly one value. Otherwise the attribute is a 1-D list of values.size() elements. The
// same type serves as both file type and memory type, so nothing is converted.
template <typename T>
Result<void> number_attr(hid_t object, const char* name, hid_t type, std::span<const T> values, bool scalar) {
    const hsize_t n = values.size();
    Handle space = scalar ? scalar_space() : Handle(H5Screate_simple(1, &n, nullptr), H5Sclose);
    Handle attr(H5Acreate2(object, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    if (!attr.ok() || H5Awrite(attr.get(), type, values.data()) < 0) {
        return fail(error(fmt::format("Cannot write attribute {}", name)));
    }
    return {};
}

bool numeric(hid_t dataset) {
    Handle type(H5Dget_type(dataset), H5Tclose);
    const H5T_class_t cls = H5Tget_class(type.get());
    return cls == H5T_INTEGER || cls == H5T_FLOAT;
}

}  // namespace

Result<void> string_attr(hid_t object, const char* name, const std::string& value) {
    Handle type = utf8_string_type();
    Handle space = scalar_space();
    Handle attr(H5Acreate2(object, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    const char* text = value.c_str();
    // A variable-length string write takes an array of char pointers, here a single one pointing
    // into `value`.
    if (!attr.ok() || H5Awrite(attr.get(), type.get(), &text) < 0) {
        return fail(error(fmt::format("Cannot write attribute {}", name)));
    }
    return {};
}

Result<void> double_attr(hid_t object, const char* name, double value) {
    return number_attr(object, name, H5T_NATIVE_DOUBLE, std::span<const double>(&value, 1), true);
}

Result<void> u64_attr(hid_t object, const char* name, std::uint64_t value) {
    return number_attr(object, name, H5T_NATIVE_UINT64, std::span<const std::uint64_t>(&value, 1), true);
}

Result<void> doubles_attr(hid_t object, const char* name, std::span<const double> values) {
    return number_attr(object, name, H5T_NATIVE_DOUBLE, values, false);
}

// Rows are stored in chunks of up to 64 full rows, compressed with deflate level 4. Example: 1000
// × 512 gives 16 chunks of 64 × 512, the last one partly filled. An image with zero rows or
// columns gets no chunking or filter, since chunk dimensions must be positive.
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
    // The data is converted by the library from mem_type in memory to file_type on disk.
    if (!set.ok() || H5Dwrite(set.get(), mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) {
        return fail(error(fmt::format("Cannot write dataset {}", name)));
    }
    return set;
}

// Stored as little-endian IEEE float64 whatever the host's double is; the library converts from
// native double.
Result<Handle> write_doubles(hid_t location, const char* name, std::span<const double> values) {
    const hsize_t n = values.size();
    Handle space(H5Screate_simple(1, &n, nullptr), H5Sclose);
    Handle set(H5Dcreate2(location, name, H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
               H5Dclose);
    if (!set.ok() ||
        H5Dwrite(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
        return fail(error(fmt::format("Cannot write dataset {}", name)));
    }
    return set;
}

Result<Handle> write_axis(hid_t file, const char* name, const std::vector<double>& values) {
    auto set = write_doubles(file, name, values);
    if (!set || H5DSset_scale(set->get(), name) < 0) {
        return fail(error(fmt::format("Cannot write axis {}", name)));
    }
    if (auto r = string_attr(set->get(), "units", "mm"); !r) return fail(std::move(r.error()));
    return set;
}

Result<void> attach_axes(hid_t image, hid_t z_axis, hid_t y_axis, const char* name, const char* units) {
    // Dimension 0 (rows) gets the z axis and dimension 1 (columns) the y axis; the image's own
    // units are written after that.
    if (H5DSattach_scale(image, z_axis, 0) < 0 || H5DSattach_scale(image, y_axis, 1) < 0) {
        return fail(error(fmt::format("Cannot attach the axes of {}", name)));
    }
    return string_attr(image, "units", units);
}

Result<void> write_file_atomically(const fs::path& path, const std::function<Result<void>(hid_t)>& fill) {
    quiet();
    // HDF5 writes by path into the temporary file made for it (exclusively, never
    // through a link; removed on a failure), which is then renamed over the target
    // like every file of ours.
    auto target = AtomicFile::create(path);
    if (!target) return fail(std::move(target.error()).context(fmt::format("Cannot create {}", debug(path))));
    // The HDF5 file handle lives only inside this lambda, so H5Fclose runs before commit renames
    // the temporary file. On failure the function returns without calling commit.
    auto written = [&]() -> Result<void> {
        // H5F_ACC_TRUNC overwrites the temporary file that AtomicFile::create already made at that
        // name.
        Handle file(H5Fcreate(target->temp_path().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT),
                    H5Fclose);
        if (!file.ok()) return fail(error(fmt::format("Cannot create {}", debug(target->temp_path()))));
        if (auto r = fill(file.get()); !r) return r;
        if (H5Fflush(file.get(), H5F_SCOPE_LOCAL) < 0) return fail(error("Cannot flush the file"));
        return {};
    }();
    if (!written) return written;
    if (auto r = target->commit(); !r) {
        return fail(std::move(r.error()).context(fmt::format("Cannot write {}", debug(path))));
    }
    return {};
}

// The checks run in order: the link exists, it opens as a dataset, it is numeric, it is 2-D, it is
// non-empty, and it is within the value limit. Only then is memory allocated. Values come back row
// by row: element (r, c) is at r × cols + c. Example: 1024 × 1024 = 2^20 is read, while 2^15 ×
// 2^14 = 2^29 is refused.
Result<Dataset2> read_2d(hid_t file, const std::string& name) {
    if (H5Lexists(file, name.c_str(), H5P_DEFAULT) <= 0) {
        H5Eclear2(H5E_DEFAULT);
        return fail(fmt::format("there is no dataset {}", debug(name)));
    }
    Handle set(H5Dopen2(file, name.c_str(), H5P_DEFAULT), H5Dclose);
    if (!set.ok()) return fail(error(fmt::format("Cannot open dataset {}", debug(name))));
    if (!numeric(set.get())) return fail(fmt::format("dataset {} does not hold numbers", debug(name)));
    Handle space(H5Dget_space(set.get()), H5Sclose);
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank != 2) return fail(fmt::format("dataset {} has {} dimensions, not 2", debug(name), rank));
    hsize_t dims[2] = {0, 0};
    H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    if (dims[0] == 0 || dims[1] == 0) return fail(fmt::format("dataset {} is empty", debug(name)));
    if (dims[0] * dims[1] > kMaxDatasetValues) {
        return fail(fmt::format("dataset {} holds {}×{} values, more than the {} allowed", debug(name),
                                dims[0], dims[1], kMaxDatasetValues));
    }
    // Both casts fit in 32 bits, because each dimension is at least 1 and their product is at most
    // 2^28.
    Dataset2 out{static_cast<std::uint32_t>(dims[0]), static_cast<std::uint32_t>(dims[1]), {}};
    out.values.resize(dims[0] * dims[1]);
    if (H5Dread(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.values.data()) < 0) {
        return fail(error(fmt::format("Cannot read dataset {}", debug(name))));
    }
    return out;
}

Result<std::vector<double>> read_1d(hid_t file, const std::string& name) {
    if (H5Lexists(file, name.c_str(), H5P_DEFAULT) <= 0) {
        H5Eclear2(H5E_DEFAULT);
        return fail(fmt::format("there is no dataset {}", debug(name)));
    }
    Handle set(H5Dopen2(file, name.c_str(), H5P_DEFAULT), H5Dclose);
    if (!set.ok() || !numeric(set.get()))
        return fail(fmt::format("dataset {} does not hold numbers", debug(name)));
    Handle space(H5Dget_space(set.get()), H5Sclose);
    if (H5Sget_simple_extent_ndims(space.get()) != 1)
        return fail(fmt::format("dataset {} is not 1-D", debug(name)));
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space.get(), &n, nullptr);
    if (n > kMaxDatasetValues) return fail(fmt::format("dataset {} is too large", debug(name)));
    std::vector<double> out(n);
    // A zero-length dataset is accepted and gives an empty vector; the read is skipped for it.
    if (n > 0 && H5Dread(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0) {
        return fail(error(fmt::format("Cannot read dataset {}", debug(name))));
    }
    return out;
}

// Walks the root's links in name order and keeps those that open as numeric 2-D datasets. Groups
// and other objects leave errors on the stack when they fail to open; these are cleared once,
// after the whole walk.
std::vector<std::string> list_2d(hid_t file) {
    std::vector<std::string> names;
    H5Literate(
        file, H5_INDEX_NAME, H5_ITER_INC, nullptr,
        [](hid_t group, const char* name, const H5L_info_t*, void* data) -> herr_t {
            // Groups and other objects fail to open as datasets and are skipped.
            Handle set(H5Dopen2(group, name, H5P_DEFAULT), H5Dclose);
            if (!set.ok() || !numeric(set.get())) return 0;
            Handle space(H5Dget_space(set.get()), H5Sclose);
            if (H5Sget_simple_extent_ndims(space.get()) == 2)
                static_cast<std::vector<std::string>*>(data)->push_back(name);
            return 0;
        },
        &names);
    H5Eclear2(H5E_DEFAULT);
    return names;
}

}  // namespace tarvosk::h5
