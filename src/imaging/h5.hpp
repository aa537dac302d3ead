// The HDF5 helpers every file of ours uses: identifiers closed by their owner,
// the library's errors as our error values, attributes, deflate-compressed 2-D
// images, millimetre axes as dimension scales, and whole-file writes that
// leave no partial file behind. For src/imaging only: nothing outside it
// includes hdf5.h.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tarvosk::imaging::h5 {

// An HDF5 identifier closed by its own close function when it goes.
class Handle {
public:
    using Close = herr_t (*)(hid_t);
    Handle(hid_t id, Close close) : id_(id), close_(close) {}
    Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)), close_(other.close_) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&&) = delete;
    ~Handle() {
        if (id_ >= 0) close_(id_);
    }
    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }

private:
    hid_t id_;
    Close close_;
};

// The library's own error report (never printed on stderr) as the cause of `what`.
Error error(std::string_view what);

Result<void> string_attr(hid_t object, const char* name, const std::string& value);
Result<void> double_attr(hid_t object, const char* name, double value);
Result<void> u64_attr(hid_t object, const char* name, std::uint64_t value);
Result<void> doubles_attr(hid_t object, const char* name, std::span<const double> values);

// A 2-D image dataset, deflate-compressed in row bands.
Result<Handle> write_image(hid_t file, const char* name, hid_t file_type, hid_t mem_type, const void* data,
                           std::uint32_t rows, std::uint32_t cols);
// A 1-D axis in millimetres, made a dimension scale named after itself.
Result<Handle> write_axis(hid_t file, const char* name, const std::vector<double>& values);
// The axes as the image's dimension scales (z for rows, y for columns) and its units.
Result<void> attach_axes(hid_t image, hid_t z_axis, hid_t y_axis, const char* name, const char* units);

// Writes the file at `path` through `fill` under a temporary name beside it,
// renamed into place once complete; on any failure nothing is left at either name.
Result<void> write_file_atomically(const std::filesystem::path& path,
                                   const std::function<Result<void>(hid_t)>& fill);

// Opens a file for reading; the error names the path.
Result<Handle> open_for_reading(const std::filesystem::path& path);

// A 2-D numeric dataset read as doubles.
struct Dataset2 {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::vector<double> values;
};
Result<Dataset2> read_2d(hid_t file, const std::string& name);
// A 1-D numeric dataset read as doubles.
Result<std::vector<double>> read_1d(hid_t file, const std::string& name);
// The names of every 2-D numeric dataset in the root group, in the file's order.
std::vector<std::string> list_2d(hid_t file);
// An attribute of the root group: a string, or numbers (one or more).
Result<std::string> read_string_attr(hid_t object, const char* name);
Result<std::vector<double>> read_doubles_attr(hid_t object, const char* name);

}  // namespace tarvosk::imaging::h5
