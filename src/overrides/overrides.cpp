#include "overrides/overrides.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/format.hpp"

namespace tarvosk::overrides {

namespace {

struct KeySpelling {
    std::string_view spelling;
    std::string_view canonical;
};

// Every accepted spelling, case-sensitive, and the key it stands for.
constexpr std::array<KeySpelling, 21> kKeys{{
    {"source.energy_MeV", "source.energy_MeV"},
    {"source.energy_mev", "source.energy_MeV"},
    {"source.n_particles", "source.n_particles"},
    {"source.seed", "source.seed"},
    {"source.beam_radius_mm", "source.beam_radius_mm"},
    {"source.angular_spread_deg", "source.angular_spread_deg"},
    {"source.energy_spread_percent", "source.energy_spread_percent"},
    {"source.temperature_MeV", "source.temperature_MeV"},
    {"source.temperature_mev", "source.temperature_MeV"},
    {"source.cutoff_mev", "source.cutoff_mev"},
    {"source.cutoff_MeV", "source.cutoff_mev"},
    {"numerics.dt_ps", "numerics.dt_ps"},
    {"dt_ps", "numerics.dt_ps"},
    {"numerics.max_steps", "numerics.max_steps"},
    {"max_steps", "numerics.max_steps"},
    {"detector.width_mm", "detector.width_mm"},
    {"detector.height_mm", "detector.height_mm"},
    {"field.scale_B", "field.scale_B"},
    {"field.scale_b", "field.scale_B"},
    {"field.scale_E", "field.scale_E"},
    {"field.scale_e", "field.scale_E"},
}};

constexpr std::string_view kSupportedKeys =
    "source.energy_MeV           source.n_particles\n"
    "source.beam_radius_mm       source.angular_spread_deg\n"
    "source.energy_spread_percent\n"
    "source.temperature_MeV      source.cutoff_mev\n"
    "numerics.dt_ps              numerics.max_steps\n"
    "detector.width_mm           detector.height_mm\n"
    "field.scale_B               field.scale_E";

// Length in bytes of the UTF-8 white-space character starting at `s[i]`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const unsigned char c = b(0);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (left >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (left >= 3 && c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
    if (left >= 3 && c == 0xE2 && b(1) == 0x80) {
        const unsigned char d = b(2);
        // U+2000..U+200A, U+2028, U+2029, U+202F
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (left >= 3 && c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (left >= 3 && c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the white-space character that ends at `s[end - 1]`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (space_at(s, end - len) == len) return len;
    }
    return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Decimal floating-point text: [sign] digits [. digits] [(e|E) [sign] digits], at
// least one mantissa digit, or inf / infinity / nan in any case.
bool is_float_text(std::string_view v) {
    std::size_t i = 0;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    const std::string_view rest = v.substr(i);
    if (iequals(rest, "inf") || iequals(rest, "infinity") || iequals(rest, "nan")) return true;
    std::size_t digits = 0;
    while (i < v.size() && is_digit(v[i])) ++i, ++digits;
    if (i < v.size() && v[i] == '.') {
        ++i;
        while (i < v.size() && is_digit(v[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < v.size() && is_digit(v[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == v.size();
}

// "+"? digits, no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view v, std::uint64_t max) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (max - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

Error integer_error(std::string_view key, std::string_view value) {
    return Error(fmt::format("expected a non-negative integer for {}, got {}", debug(key), debug(value)));
}

}  // namespace

std::string_view supported_keys_text() { return kSupportedKeys; }

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t n = space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t n = space_before(text, end);
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

Result<std::string> canonicalize_key(std::string_view key) {
    for (const auto& k : kKeys) {
        if (k.spelling == key) return std::string(k.canonical);
    }
    return fail(fmt::format("Unknown --set key: {}\nSupported keys:\n{}", debug(key), kSupportedKeys));
}

Result<ConfigOverride> parse_override(std::string_view arg) {
    const std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos) {
        return fail(fmt::format("--set requires key=value format (e.g. source.energy_MeV=14.7), got: {}",
                                debug(arg)));
    }
    auto key = canonicalize_key(trim(arg.substr(0, eq)));
    if (!key) return std::unexpected(std::move(key.error()));
    return ConfigOverride{std::move(*key), std::string(trim(arg.substr(eq + 1)))};
}

Result<double> parse_f64(std::string_view key, std::string_view value) {
    if (!is_float_text(value)) {
        return fail(fmt::format("expected a number for {}, got {}", debug(key), debug(value)));
    }
    // The text is checked above, so strtod (C locale: the program never sets
    // one) reads exactly this grammar. A number written in digits that is too
    // large for double precision is refused, as the deck refuses it, rather than
    // read as infinity; one too small becomes 0 (or a subnormal).
    const std::string text(value);
    const double v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v) && (std::isdigit(static_cast<unsigned char>(text.back())) || text.back() == '.')) {
        return fail(fmt::format("number out of range for {}: {}", debug(key), debug(value)));
    }
    return v;
}

Result<std::uint32_t> parse_u32(std::string_view key, std::string_view value) {
    const auto n = parse_unsigned(value, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::unexpected(integer_error(key, value));
    return static_cast<std::uint32_t>(*n);
}

Result<std::uint64_t> parse_u64(std::string_view key, std::string_view value) {
    const auto n = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
    if (!n) return std::unexpected(integer_error(key, value));
    return *n;
}

}  // namespace tarvosk::overrides
