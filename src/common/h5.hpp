// HDF5 through its C API, the way our readers and writers use it: identifiers
// closed by their own close function, and the library's error stack turned into
// an Error (its automatic printing to standard error switched off). Include only
// from .cpp files of the core library, which links libhdf5 privately.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tarvosk::h5 {

// An HDF5 identifier closed by its own close function when it goes.
class Handle {
public:
    using Close = herr_t (*)(hid_t);
    Handle() = default;
    Handle(hid_t id, Close close) : id_(id), close_(close) {}
    Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)), close_(other.close_) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, H5I_INVALID_HID);
            close_ = other.close_;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }

private:
    void reset() {
        if (id_ >= 0 && close_ != nullptr) close_(id_);
        id_ = H5I_INVALID_HID;
    }
    hid_t id_ = H5I_INVALID_HID;
    Close close_ = nullptr;
};

// Stops the library from printing its error stack: errors come back as values.
void quiet();

// The library's own description of its latest error as the cause of `what`
// ("HDF5 library error" when it left none); clears the error stack.
Error error(std::string_view what);

// Opens an existing HDF5 file for reading: a regular file only (anything else is
// refused as open_regular_file does), without the library's file locking, which
// reading does not need and which fails on many cluster file systems.
Result<Handle> open_read_only(const std::filesystem::path& path);

// Reading what another program wrote: every attribute is checked for its kind
// and bounded in size before anything is allocated. `where` names the object
// in messages ("/data/100/meshes/B"); errors read
// "attribute unitSI of /data/100/meshes/B/x: <problem>".

enum class ObjectKind { Missing, Group, Dataset, Other };

// What `path` (relative to `location`, or absolute) names; Missing when any link
// on the way does not exist.
ObjectKind object_kind(hid_t location, const std::string& path);

bool has_attribute(hid_t object, const char* name);

// Longest string attribute we read, and most elements of an array attribute.
inline constexpr std::size_t kMaxAttributeText = 4096;
inline constexpr std::size_t kMaxAttributeElements = 64;

// A scalar string attribute (fixed length or variable), without trailing NULs.
Result<std::string> string_attribute(hid_t object, std::string_view where, const char* name);
// A 1-D array of strings (a scalar string gives a list of one).
Result<std::vector<std::string>> string_list_attribute(hid_t object, std::string_view where,
                                                       const char* name);
// A scalar or 1-D numeric attribute (any integer or float type) as doubles.
Result<std::vector<double>> number_attribute(hid_t object, std::string_view where, const char* name);

// The names of a group's members, in name order; at most `limit` (more is an error).
Result<std::vector<std::string>> member_names(hid_t group, std::string_view where, std::size_t limit);

// Writing our own files.
Result<void> string_attr(hid_t object, const char* name, const std::string& value);
Result<void> double_attr(hid_t object, const char* name, double value);
Result<void> u64_attr(hid_t object, const char* name, std::uint64_t value);
Result<void> doubles_attr(hid_t object, const char* name, std::span<const double> values);

// A 2-D image dataset, deflate-compressed in row bands.
Result<Handle> write_image(hid_t file, const char* name, hid_t file_type, hid_t mem_type, const void* data,
                           std::uint32_t rows, std::uint32_t cols);
// A 1-D float64 dataset.
Result<Handle> write_doubles(hid_t location, const char* name, std::span<const double> values);
// A 1-D axis in millimetres, made a dimension scale named after itself.
Result<Handle> write_axis(hid_t file, const char* name, const std::vector<double>& values);
// The axes as the image's dimension scales (z for rows, y for columns) and its units.
Result<void> attach_axes(hid_t image, hid_t z_axis, hid_t y_axis, const char* name, const char* units);

// Writes the file at `path` through `fill` under a temporary name beside it,
// renamed into place once complete; on any failure nothing is left at either name.
Result<void> write_file_atomically(const std::filesystem::path& path,
                                   const std::function<Result<void>(hid_t)>& fill);

// Reading numeric datasets as doubles: 2-D (an image) and 1-D (an axis),
// refused above 2^28 values before anything is allocated.
struct Dataset2 {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::vector<double> values;
};
Result<Dataset2> read_2d(hid_t file, const std::string& name);
Result<std::vector<double>> read_1d(hid_t file, const std::string& name);
// The names of the root group's 2-D numeric datasets, in name order.
std::vector<std::string> list_2d(hid_t file);

}  // namespace tarvosk::h5
