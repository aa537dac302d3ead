// The one JSON writer for every file tarvosk produces (metadata.json,
// resolved_config.json, sweep manifests, sidecars).
//
// Pretty form: two spaces per level, ": " between key and value, one member or
// element per line, "[]" / "{}" when empty, no final newline. Numbers: integers
// in decimal; floats as the shortest decimal that reads back at their own
// precision (an f32 is written from the float: 0.1f -> 0.1), integral values with
// ".0", exponent form below 1e-5 or from 1e16 up; non-finite floats -> null.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace tarvosk::json {

class Value;
using Array = std::vector<Value>;

// An object keeps its members in insertion order (records keep their field order).
struct Object {
    std::vector<std::pair<std::string, Value>> members;

    Object& add(std::string key, Value value);
    bool empty() const;
};

class Value {
public:
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, float,
                                 std::string, Array, Object>;

    Value() : v_(nullptr) {}
    Value(std::nullptr_t) : v_(nullptr) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<std::uint64_t>(i)) {}
    Value(unsigned long i) : v_(static_cast<std::uint64_t>(i)) {}
    Value(unsigned long long i) : v_(static_cast<std::uint64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(float f) : v_(f) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    // An optional becomes null when absent.
    template <typename T>
    static Value optional(const std::optional<T>& o) {
        return o ? Value(*o) : Value(nullptr);
    }

    const Storage& storage() const { return v_; }
    Storage& storage() { return v_; }

private:
    Storage v_;
};

// Defined here, where Value is complete.
inline bool Object::empty() const { return members.empty(); }

// JSON string literal with the standard escapes (non-ASCII passes through as UTF-8).
std::string quote(std::string_view text);

// The pretty text (no final newline).
std::string to_pretty(const Value& value);

// A copy with every object's keys in ascending byte order (for sidecars).
Value sorted_keys(const Value& value);

// Writes text to a file, replacing it whole in one step (tarvosk::replace_file:
// a temporary file in the same directory, then rename).
Result<void> replace_file(const std::filesystem::path& path, std::string_view text);

// to_pretty + replace_file.
Result<void> write_file(const std::filesystem::path& path, const Value& value);

}  // namespace tarvosk::json
