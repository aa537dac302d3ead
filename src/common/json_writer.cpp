/*
 * Turns the writer's Value tree into indented JSON text and files. quote escapes strings; the
 * private write recurses through the value's variant, indenting two spaces per level; to_pretty
 * starts it at depth zero; sorted_keys builds a copy whose objects are ordered by key; write_file
 * hands the pretty text to the shared replace_file. Non-finite floating numbers are written as
 * null.
 */
#include "common/file_io.hpp"
#include "common/json_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "common/format.hpp"

namespace tarvosk::json {

Object& Object::add(std::string key, Value value) {
    members.emplace_back(std::move(key), std::move(value));
    return *this;
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace {

template <typename F>
std::string number(F f) {
    // JSON has no spelling for NaN or infinity, so both become null, and the Record dialect reads
    // that null back as NaN, even for an infinity.
    if (!std::isfinite(f)) return "null";
    return debug(f);
}

void write(std::string& out, const Value& value, int depth) {
    // Children sit one level deeper than the closing bracket: at depth 1, items get four spaces
    // and the bracket two.
    const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
    const std::string close_indent(static_cast<std::size_t>(depth) * 2, ' ');
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
                out += std::to_string(v);
            } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
                out += number(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                out += quote(v);
            } else if constexpr (std::is_same_v<T, Array>) {
                // Empty containers stay on one line, with no newline inside.
                if (v.empty()) {
                    out += "[]";
                    return;
                }
                out += "[\n";
                for (std::size_t i = 0; i < v.size(); ++i) {
                    out += indent;
                    write(out, v[i], depth + 1);
                    // The comma goes after every item but the last, so there is never a trailing
                    // comma.
                    if (i + 1 < v.size()) out += ',';
                    out += '\n';
                }
                out += close_indent;
                out += ']';
            } else {
                if (v.members.empty()) {
                    out += "{}";
                    return;
                }
                out += "{\n";
                for (std::size_t i = 0; i < v.members.size(); ++i) {
                    out += indent;
                    // Keys are escaped like string values and keep the order they were added in.
                    out += quote(v.members[i].first);
                    out += ": ";
                    write(out, v.members[i].second, depth + 1);
                    if (i + 1 < v.members.size()) out += ',';
                    out += '\n';
                }
                out += close_indent;
                out += '}';
            }
        },
        value.storage());
}

}  // namespace

std::string to_pretty(const Value& value) {
    std::string out;
    // No newline is added after the top-level value.
    write(out, value, 0);
    return out;
}

Value sorted_keys(const Value& value) {
    if (const auto* a = std::get_if<Array>(&value.storage())) {
        Array out;
        out.reserve(a->size());
        for (const auto& v : *a) out.push_back(sorted_keys(v));
        return Value(std::move(out));
    }
    if (const auto* o = std::get_if<Object>(&value.storage())) {
        Object out;
        for (const auto& [k, v] : o->members) out.add(k, sorted_keys(v));
        // The stable sort keeps repeated keys in their added order, and std::string comparison is
        // bytewise, so "B" sorts before "a". Array order is kept, but objects inside arrays are
        // sorted too.
        std::stable_sort(out.members.begin(), out.members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        return Value(std::move(out));
    }
    return value;
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view text) {
    // The qualified name is required: an unqualified call would find this json::replace_file again
    // and recurse without end.
    return ::tarvosk::replace_file(path, text);
}

Result<void> write_file(const std::filesystem::path& path, const Value& value) {
    return replace_file(path, to_pretty(value));
}

}  // namespace tarvosk::json
