/*
 * Turns numbers and strings into text for messages. display and debug render floats in shortest
 * round-trip form, sci and fixed use scientific or fixed notation with tidied exponents, and debug
 * and printable escape strings, quoted or bare. Every float formatter turns NaN and infinities
 * into "NaN", "inf" or "-inf" before any formatting.
 */
#include "common/format.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace tarvosk {

namespace {

template <typename F>
std::string non_finite(F value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
}

template <typename F>
std::string shortest(F value, std::chars_format form) {
    // The buffer is large enough for a double in shortest fixed form, whose longest runs to a few
    // hundred characters, so to_chars does not run out of room.
    std::array<char, 512> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, form);
    return std::string(buf.data(), res.ptr);
}

// "1.5e-07" / "1e+16" -> "1.5e-7" / "1e16".
std::string tidy_exponent(std::string text) {
    auto e = text.find_first_of("eE");
    if (e == std::string::npos) return text;
    std::string mantissa = text.substr(0, e);
    std::string_view exp(text.c_str() + e + 1);
    bool negative = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
        negative = exp[0] == '-';
        exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    // Leading exponent zeros are dropped but one digit stays, so "+00" becomes "0" and 1e+00
    // prints as "1e0".
    return mantissa + "e" + (negative ? "-" : "") + std::string(exp);
}

template <typename F>
std::string display_impl(F value) {
    if (!std::isfinite(value)) return non_finite(value);
    return shortest(value, std::chars_format::fixed);
}

template <typename F>
std::string debug_impl(F value) {
    if (!std::isfinite(value)) return non_finite(value);
    const F mag = std::fabs(value);
    // Zero and magnitudes in [1e-5, 1e16) print in fixed form; 2e-6 prints as "2e-6" and 123.0
    // prints as "123.0".
    if (mag != 0 && (mag < F(1e-5) || mag >= F(1e16))) {
        return tidy_exponent(shortest(value, std::chars_format::scientific));
    }
    std::string out = shortest(value, std::chars_format::fixed);
    // A whole number gains ".0" so that it still reads as a float.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

}  // namespace

std::string display(double value) { return display_impl(value); }
std::string display(float value) { return display_impl(value); }
std::string debug(double value) { return debug_impl(value); }
std::string debug(float value) { return debug_impl(value); }

namespace {

// Appends the escape of an ASCII control character (\n \r \t \0, else \u{hex});
// false, appending nothing, for any other byte.
bool append_control_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        case '\0': out += "\\0"; return true;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:x}}}", c);
                return true;
            }
            return false;
    }
}

}  // namespace

std::string debug(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // Bytes at or above 0x80 pass through unchanged, unlike in printable.
    for (unsigned char c : text) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (!append_control_escape(out, c)) {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (!append_control_escape(out, c)) out += static_cast<char>(c);
            ++i;
            continue;
        }
        // One UTF-8 sequence: its length from the lead byte, then validated.
        const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // The length comes from the lead byte; a stray continuation byte (0x80 to 0xBF) gives 1
        // and falls to the \x escape.
        const std::string_view seq = text.substr(i, n);
        // A truncated or invalid sequence escapes only its lead byte, and the scan resumes at the
        // next byte.
        if (n > 1 && seq.size() == n && is_utf8(seq)) {
            // The two-byte sequences C2 80 to C2 9F encode U+0080 to U+009F, the C1 controls, and
            // are escaped by their code point.
            if (n == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(seq[1]));  // C1 control
            } else {
                out += seq;
            }
            i += n;
        } else {
            out += fmt::format("\\x{{{:02x}}}", c);
            ++i;
        }
    }
    return out;
}

std::string debug(const std::filesystem::path& path) { return debug(std::string_view(path.native())); }

std::string sci(double value, int decimals) {
    if (!std::isfinite(value)) return non_finite(value);
    // sci(1234.5, 2) formats "1.23e+03" and tidies it to "1.23e3".
    return tidy_exponent(fmt::format("{:.{}e}", value, decimals));
}

std::string sci(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    return tidy_exponent(shortest(value, std::chars_format::scientific));
}

std::string sci(float value) {
    if (!std::isfinite(value)) return non_finite(value);
    return tidy_exponent(shortest(value, std::chars_format::scientific));
}

std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) return non_finite(value);
    return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace tarvosk
