// HDF5 through its C API, the way our readers and writers use it: identifiers
// closed by their own close function, and the library's error stack turned into
// an Error (its automatic printing to standard error switched off). Include only
// from .cpp files of the core library, which links libhdf5 privately.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

}  // namespace tarvosk::h5
