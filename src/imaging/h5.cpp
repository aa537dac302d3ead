/*
 * Wraps the HDF5 C library for the imaging code. Each identifier goes into a Handle that closes it
 * when it leaves scope, and each failing call becomes an Error that carries the library's own
 * description. The writers create attributes, deflate-chunked 2-D images and 1-D millimetre axes
 * registered as dimension scales, all inside write_file_atomically. That function builds the file
 * under a ".partial" name and renames it only after the fill callback and a flush succeed. The
 * readers start from open_for_reading and check existence, type class, rank and size before
 * converting data to doubles; both entry points switch off the library's automatic error printing
 * so failures surface only as values.
 */
#include "imaging/h5.hpp"

#include <fmt/format.h>
#include <hdf5_hl.h>

#include <algorithm>
#include <system_error>

#include "common/format.hpp"

namespace tarvosk::imaging::h5 {

namespace fs = std::filesystem;

namespace {

// Arrays larger than this are refused before they are read (2^28 values).
constexpr hsize_t kMaxValues = hsize_t{1} << 28;

// A scalar dataspace holds exactly one element, used for single-valued attributes.
Handle scalar_space() { return {H5Screate(H5S_SCALAR), H5Sclose}; }

// A variable-length string element is stored in memory as a pointer to a NUL-terminated buffer, so
// writers pass the address of a const char* and readers get back a library-allocated pointer.
Handle utf8_string_type() {
    Handle t(H5Tcopy(H5T_C_S1), H5Tclose);
    if (t.ok()) {
        H5Tset_size(t.get(), H5T_VARIABLE);
        H5Tset_cset(t.get(), H5T_CSET_UTF8);
    }
    return t;
}

template <typename T>
Result<void> number_attr(hid_t object, const char* name, hid_t type, std::span<const T> values, bool scalar) {
    const hsize_t n = values.size();
    Handle space = scalar ? scalar_space() : Handle(H5Screate_simple(1, &n, nullptr), H5Sclose);
    Handle attr(H5Acreate2(object, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    // H5Acreate2 fails when the object already has an attribute of that name, so each name can be
    // written once per object.
    if (!attr.ok() || H5Awrite(attr.get(), type, values.data()) < 0) {
        return fail(error(fmt::format("Cannot write attribute {}", name)));
    }
    return {};
}

// Integer and float classes are the ones the readers accept, since H5Dread converts either to
// native double; strings, compounds and other classes are refused.
bool numeric(hid_t dataset) {
    Handle type(H5Dget_type(dataset), H5Tclose);
    const H5T_class_t cls = H5Tget_class(type.get());
    return cls == H5T_INTEGER || cls == H5T_FLOAT;
}

}  // namespace

// Walks the error stack downward and keeps the first record that has a description. It then clears
// the stack so these records do not reappear in the next report; with no description the fallback
// text is used, and `what` is attached on top as context.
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

// The attribute is a scalar UTF-8 variable-length string; H5Awrite receives &text, the address of
// the pointer, because that is the in-memory form of such an element.
Result<void> string_attr(hid_t object, const char* name, const std::string& value) {
    Handle type = utf8_string_type();
    Handle space = scalar_space();
    Handle attr(H5Acreate2(object, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    const char* text = value.c_str();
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

// file_type is how values are stored and mem_type how `data` is laid out, and the library converts
// between them; data must hold rows×cols values in row-major order.
Result<Handle> write_image(hid_t file, const char* name, hid_t file_type, hid_t mem_type, const void* data,
                           std::uint32_t rows, std::uint32_t cols) {
    const hsize_t dims[2] = {rows, cols};
    Handle space(H5Screate_simple(2, dims, nullptr), H5Sclose);
    Handle plist(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    // A chunk cannot have a zero extent, so an image with an empty dimension is stored contiguous
    // and uncompressed.
    if (rows > 0 && cols > 0) {
        // Chunks are full-width bands of up to 64 rows: a 1000×512 image gets 64×512 chunks, 16 of
        // them, the last only partly filled.
        const hsize_t chunk[2] = {std::min<hsize_t>(rows, 64), cols};
        H5Pset_chunk(plist.get(), 2, chunk);
        // Deflate level 4 on zlib's 0–9 scale.
        H5Pset_deflate(plist.get(), 4);
    }
    Handle set(H5Dcreate2(file, name, file_type, space.get(), H5P_DEFAULT, plist.get(), H5P_DEFAULT),
               H5Dclose);
    if (!set.ok() || H5Dwrite(set.get(), mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) {
        return fail(error(fmt::format("Cannot write dataset {}", name)));
    }
    // The open handle is returned so the caller can attach scales or attributes before it closes.
    return set;
}

// The axis is stored as little-endian 64-bit IEEE floats whatever the host order, named as a scale
// after its own dataset, and given a "units" attribute of "mm"; an empty vector gives a
// zero-length axis.
Result<Handle> write_axis(hid_t file, const char* name, const std::vector<double>& values) {
    const hsize_t n = values.size();
    Handle space(H5Screate_simple(1, &n, nullptr), H5Sclose);
    Handle set(H5Dcreate2(file, name, H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
               H5Dclose);
    if (!set.ok() ||
        H5Dwrite(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0 ||
        H5DSset_scale(set.get(), name) < 0) {
        return fail(error(fmt::format("Cannot write axis {}", name)));
    }
    if (auto r = string_attr(set.get(), "units", "mm"); !r) return fail(std::move(r.error()));
    return set;
}

// Dimension 0 (image rows) takes the z axis and dimension 1 (columns) the y axis, both as made by
// write_axis; the image's own "units" is written only after both attachments succeed.
Result<void> attach_axes(hid_t image, hid_t z_axis, hid_t y_axis, const char* name, const char* units) {
    if (H5DSattach_scale(image, z_axis, 0) < 0 || H5DSattach_scale(image, y_axis, 1) < 0) {
        return fail(error(fmt::format("Cannot attach the axes of {}", name)));
    }
    return string_attr(image, "units", units);
}

Result<void> write_file_atomically(const fs::path& path, const std::function<Result<void>(hid_t)>& fill) {
    // A null handler turns off automatic printing for the default stack, so failures reach the
    // caller only through error().
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // errors come back as values, not on stderr
    fs::path temp = path;
    temp += ".partial";
    // The file handle lives only inside this lambda, so the file is closed before it is removed or
    // renamed below.
    auto written = [&]() -> Result<void> {
        Handle file(H5Fcreate(temp.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
        if (!file.ok()) return fail(error(fmt::format("Cannot create {}", debug(temp))));
        if (auto r = fill(file.get()); !r) return r;
        // Flushing here makes write errors fail the call before the rename, rather than surface
        // only at the close in the destructor, whose result is not checked.
        if (H5Fflush(file.get(), H5F_SCOPE_LOCAL) < 0) return fail(error("Cannot flush the file"));
        return {};
    }();
    std::error_code ec;
    if (!written) {
        // The remove's own error is ignored; the failure from writing is the one reported.
        fs::remove(temp, ec);
        return written;
    }
    // The temporary name sits beside the target, and std::filesystem::rename replaces an existing
    // file there, so the target names either its previous content or the complete new file.
    fs::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(os_error(ec.value()).context(fmt::format("Cannot rename {}", debug(temp))));
    }
    return {};
}

// The checks go from general to specific so the message says which failed: a missing path gets
// ENOENT, a directory or other non-regular entry its own text, and a regular file without the HDF5
// signature a third.
Result<Handle> open_for_reading(const fs::path& path) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        if (!fs::exists(path, ec))
            return fail(os_error(ENOENT).context(fmt::format("Cannot open {}", debug(path))));
        return fail(fmt::format("{} is not a regular file", debug(path)));
    }
    // H5Fis_hdf5 returns zero for a non-HDF5 file and a negative value when it cannot tell; both
    // are refused, and the stack is cleared because no library detail is reported.
    if (H5Fis_hdf5(path.c_str()) <= 0) {
        H5Eclear2(H5E_DEFAULT);
        return fail(fmt::format("{} is not an HDF5 file", debug(path)));
    }
    Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file.ok()) return fail(error(fmt::format("Cannot open {}", debug(path))));
    return file;
}

// Checks in order that the link exists, the dataset opens, its type is numeric, its rank is 2,
// neither extent is zero and the product is within kMaxValues. Values are then converted to
// doubles in row-major order, row r starting at r × cols.
Result<Dataset2> read_2d(hid_t file, const std::string& name) {
    // The existence test comes first so a missing name gives a plain message; any records it
    // leaves are cleared.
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
    // For example, 20000 × 20000 = 4×10^8 values exceeds 2^28 (about 2.68×10^8) and is refused
    // before any memory is allocated.
    if (dims[0] * dims[1] > kMaxValues) {
        return fail(fmt::format("dataset {} holds {}×{} values, more than the {} allowed", debug(name),
                                dims[0], dims[1], kMaxValues));
    }
    // Both extents are at least 1 and their product at most 2^28, so each fits in 32 bits and the
    // casts keep it.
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
    // A zero-length dataset is accepted and yields an empty vector with no read.
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space.get(), &n, nullptr);
    if (n > kMaxValues) return fail(fmt::format("dataset {} is too large", debug(name)));
    std::vector<double> out(n);
    if (n > 0 && H5Dread(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0) {
        return fail(error(fmt::format("Cannot read dataset {}", debug(name))));
    }
    return out;
}

// Iterates the links of `file` by name in increasing order and keeps numeric rank-2 datasets; the
// callback returns 0 for every entry, accepted or not, so iteration runs to the end.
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
    // Trying to open groups and other non-datasets as datasets pushes error records; they are
    // cleared once iteration is over.
    H5Eclear2(H5E_DEFAULT);
    return names;
}

// Handles both string layouts: variable-length text is read as a library-allocated pointer and
// freed with H5free_memory, and fixed-length text is read into a buffer of the type's size.
Result<std::string> read_string_attr(hid_t object, const char* name) {
    if (H5Aexists(object, name) <= 0) return fail(fmt::format("attribute {} is missing", name));
    Handle attr(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
    Handle type(H5Aget_type(attr.get()), H5Tclose);
    if (H5Tget_class(type.get()) != H5T_STRING) return fail(fmt::format("attribute {} is not text", name));
    if (H5Tis_variable_str(type.get()) > 0) {
        char* text = nullptr;
        Handle mem = utf8_string_type();
        if (H5Aread(attr.get(), mem.get(), &text) < 0)
            return fail(error(fmt::format("Cannot read attribute {}", name)));
        // A null pointer read back becomes an empty string.
        std::string out = text ? text : "";
        H5free_memory(text);
        return out;
    }
    const std::size_t size = H5Tget_size(type.get());
    std::string out(size, '\0');
    if (H5Aread(attr.get(), type.get(), out.data()) < 0)
        return fail(error(fmt::format("Cannot read attribute {}", name)));
    // Fixed-length text may be NUL-padded, so it ends at the first NUL; with none, find gives npos
    // and the full size is kept. A size-8 value holding "abc" and five NULs gives "abc".
    out.resize(std::min(out.size(), out.find('\0')));
    return out;
}

// Accepts integer or float attributes of 1 to 1024 elements of any shape, all converted to
// doubles; a scalar attribute has one point and so gives a one-element vector.
Result<std::vector<double>> read_doubles_attr(hid_t object, const char* name) {
    if (H5Aexists(object, name) <= 0) return fail(fmt::format("attribute {} is missing", name));
    Handle attr(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
    Handle type(H5Aget_type(attr.get()), H5Tclose);
    const H5T_class_t cls = H5Tget_class(type.get());
    if (cls != H5T_INTEGER && cls != H5T_FLOAT)
        return fail(fmt::format("attribute {} is not a number", name));
    Handle space(H5Aget_space(attr.get()), H5Sclose);
    const hssize_t n = H5Sget_simple_extent_npoints(space.get());
    if (n <= 0 || n > 1024) return fail(fmt::format("attribute {} has {} values", name, n));
    std::vector<double> out(static_cast<std::size_t>(n));
    if (H5Aread(attr.get(), H5T_NATIVE_DOUBLE, out.data()) < 0) {
        return fail(error(fmt::format("Cannot read attribute {}", name)));
    }
    return out;
}

}  // namespace tarvosk::imaging::h5
