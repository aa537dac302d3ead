// Text forms used in every message and file: debug quoting, float display and
// debug forms, scientific notation. Everything else calls these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarvosk {

// `{}` of a float: the shortest decimal that reads back to the same value at the
// value's own precision, never an exponent, no trailing ".0" (1.0 -> "1",
// 0.1f -> "0.1", 1e-12 -> "0.000000000001"). Non-finite: "NaN", "inf", "-inf".
std::string display(double value);
std::string display(float value);

// `{:?}` of a float: like display, but integral values keep ".0" and magnitudes
// below 1e-5 or from 1e16 up use exponent form ("1e-7", "1.5e16").
std::string debug(double value);
std::string debug(float value);

// `{:?}` of text or a path: double quotes with \" \\ \n \r \t \0 escaped and other
// control characters as \u{1b}.
std::string debug(std::string_view text);
inline std::string debug(const char* text) { return debug(std::string_view(text)); }
inline std::string debug(const std::string& text) { return debug(std::string_view(text)); }
std::string debug(const std::filesystem::path& path);

// Text from a file or a command line made safe to print on a terminal, without
// quotes: control characters (C0, DEL and C1) as in debug text ("\t", "\0",
// "\u{1b}", "\u{9b}"), bytes that are not UTF-8 as "\x{ff}"; everything else as is.
std::string printable(std::string_view text);

// `{:?}` of integers and booleans.
inline std::string debug(bool value) { return value ? "true" : "false"; }
template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
std::string debug(I value) {
    return std::to_string(value);
}

// `{:?}` of an optional: Some(<debug of value>) or None.
template <typename T>
std::string debug(const std::optional<T>& value) {
    if (!value) return "None";
    return "Some(" + debug(*value) + ")";
}

// `{:?}` of a list: "[1.0, 0.0, 0.0]".
template <typename T>
std::string debug(std::span<const T> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += debug(values[i]);
    }
    out += "]";
    return out;
}
template <typename T>
std::string debug(const std::vector<T>& values) {
    return debug(std::span<const T>(values));
}
template <typename T, std::size_t N>
std::string debug(const std::array<T, N>& values) {
    return debug(std::span<const T>(values));
}

// `{:.Ne}`: scientific with N decimals, the exponent without "+" and without
// leading zeros: sci(1234567.0, 4) -> "1.2346e6", sci(0.00012, 4) -> "1.2000e-4".
std::string sci(double value, int decimals);
// `{:e}`: the shortest scientific form that reads back: sci(1e-5) -> "1e-5".
std::string sci(double value);
std::string sci(float value);

// `{:.N}` of a float: fixed with N decimals, correctly rounded.
std::string fixed(double value, int decimals);

}  // namespace tarvosk
