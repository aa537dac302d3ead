/*
 * Parses `--set key=value` arguments and applies their values to a parsed deck. The key and value
 * are split at the first '=' and trimmed of ASCII and Unicode white space, and the key is matched
 * against the spellings in kKeys to find its canonical key. Each kKeys entry holds a setter made
 * from the `set` template, which picks the value parser from the deck member's type and writes the
 * result into a DeckConfig. Values must pass a strict text check before they are converted, and
 * overflow is refused. The supported-keys text is built once from kKeys and appended to the error
 * for an unknown key.
 */
#include "overrides/overrides.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>

#include "common/format.hpp"
#include "loaders/config/deck.hpp"

namespace tarvosk::overrides {

namespace {

// Length in bytes of the UTF-8 white-space character starting at `s[i]`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    // b(k) reads bytes as unsigned, so comparisons such as 0xC2 hold whatever the signedness of
    // char. Callers keep i < s.size(), so b(0) is in range; reads past it are guarded by `left`.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const unsigned char c = b(0);
    // '\t'..'\r' covers tab, line feed, vertical tab, form feed and carriage return.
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
    // Tries lengths 1 to 3: a character of length len ends at end − 1 when space_at at end − len
    // reports exactly len. Example: "a\xC2\xA0", end = 3: len 1 sees 0xA0 and gets 0; len 2 sees
    // C2 A0, gets 2 and returns 2.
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
        // Only `a` is lowered, so `b` must already be lower case, as every caller passes it. "INF"
        // matches "inf", but "inf" does not match "INF".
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
    // The words are checked after an optional sign, so "-Infinity" and "+nan" pass. "infin" falls
    // through to the digit scan and fails with no digits.
    if (iequals(rest, "inf") || iequals(rest, "infinity") || iequals(rest, "nan")) return true;
    std::size_t digits = 0;
    while (i < v.size() && is_digit(v[i])) ++i, ++digits;
    if (i < v.size() && v[i] == '.') {
        ++i;
        while (i < v.size() && is_digit(v[i])) ++i, ++digits;
    }
    // `digits` counts both sides of the point, so "5." and ".5" pass, while "." and "" fail.
    if (digits == 0) return false;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < v.size() && is_digit(v[i])) ++i, ++exp_digits;
        // An exponent marker needs at least one digit after it, so "1e" and "1e+" are refused.
        if (exp_digits == 0) return false;
    }
    // Any trailing text, such as "1.5x" or "1.5 ", refuses the whole value.
    return i == v.size();
}

// "+"? digits, no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view v, std::uint64_t max) {
    // Only '+' is stripped. A '-' reaches the digit check and is refused, so "-0" fails too.
    // Leading zeros are accepted: "007" gives 7.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (!is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // This is n·10 + d ≤ max rearranged to avoid overflow. With max = 4294967295 and n =
        // 429496729: d = 5 gives (max − 5)/10 = 429496729 and is accepted; d = 6 gives 429496728
        // and is refused.
        if (n > (max - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

Error integer_error(std::string_view key, std::string_view value) {
    return Error(fmt::format("expected a non-negative integer for {}, got {}", debug(key), debug(value)));
}

// The value parsers, by the type of the deck value they set.
Result<double> parse_value(std::string_view key, std::string_view value, double*) {
    return parse_f64(key, value);
}
Result<std::uint32_t> parse_value(std::string_view key, std::string_view value, std::uint32_t*) {
    return parse_u32(key, value);
}
Result<std::uint64_t> parse_value(std::string_view key, std::string_view value, std::uint64_t*) {
    return parse_u64(key, value);
}

// Target strips one std::optional layer, so an optional<T> member is parsed as a T.
template <typename T>
struct Target {
    using type = T;
};
template <typename T>
struct Target<std::optional<T>> {
    using type = T;
};

// Writes a value into the deck member `Block::*Member` (an optional one becomes
// present); `key` names the value in its messages.
template <auto Block, auto Member>
Result<void> set(loaders::config::DeckConfig& deck, std::string_view key, std::string_view value) {
    // Block and Member are pointers to members: the outer one selects a block of the deck, the
    // inner one a value in it.
    auto& target = (deck.*Block).*Member;
    using T = typename Target<std::remove_cvref_t<decltype(target)>>::type;
    // The null T* only chooses the parse_value overload and is never dereferenced. A member type
    // with no overload does not compile.
    auto parsed = parse_value(key, value, static_cast<T*>(nullptr));
    // On a parse failure the deck member is left unchanged.
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // Assigning to an optional member makes it present.
    target = *parsed;
    return {};
}

using loaders::config::DeckConfig;
using loaders::config::DeckDetectorBlock;
using loaders::config::DeckFieldBlock;
using loaders::config::DeckNumerics;
using loaders::config::DeckSourceBlock;

// Element 0 of each array is the canonical key. Matching is exact and case-sensitive, so every
// case variant must be listed; "source.Energy_MeV" matches nothing.
constexpr std::string_view kEnergy[] = {"source.energy_MeV", "source.energy_mev"};
constexpr std::string_view kParticles[] = {"source.n_particles"};
constexpr std::string_view kSeed[] = {"source.seed"};
constexpr std::string_view kBeamRadius[] = {"source.beam_radius_mm"};
constexpr std::string_view kAngularSpread[] = {"source.angular_spread_deg"};
constexpr std::string_view kEnergySpread[] = {"source.energy_spread_percent"};
constexpr std::string_view kTemperature[] = {"source.temperature_MeV", "source.temperature_mev"};
constexpr std::string_view kCutoff[] = {"source.cutoff_mev", "source.cutoff_MeV"};
// The numerics keys also accept bare spellings without the block prefix, for example "dt_ps".
constexpr std::string_view kDt[] = {"numerics.dt_ps", "dt_ps"};
constexpr std::string_view kMaxSteps[] = {"numerics.max_steps", "max_steps"};
constexpr std::string_view kAccuracy[] = {"numerics.accuracy_um", "accuracy_um"};
constexpr std::string_view kWidth[] = {"detector.width_mm"};
constexpr std::string_view kHeight[] = {"detector.height_mm"};
constexpr std::string_view kScaleB[] = {"field.scale_B", "field.scale_b"};
constexpr std::string_view kScaleE[] = {"field.scale_E", "field.scale_e"};

// Every key `--set` accepts: canonical key, spellings, listed, setter. The
// supported-keys list is made from it in this order.
const OverrideKey kKeys[] = {
    {kEnergy[0], kEnergy, true, set<&DeckConfig::source, &DeckSourceBlock::energy_MeV>},
    {kParticles[0], kParticles, true, set<&DeckConfig::source, &DeckSourceBlock::n_particles>},
    {kBeamRadius[0], kBeamRadius, true, set<&DeckConfig::source, &DeckSourceBlock::beam_radius_mm>},
    {kAngularSpread[0], kAngularSpread, true, set<&DeckConfig::source, &DeckSourceBlock::angular_spread_deg>},
    {kEnergySpread[0], kEnergySpread, true,
     set<&DeckConfig::source, &DeckSourceBlock::energy_spread_percent>},
    {kTemperature[0], kTemperature, true, set<&DeckConfig::source, &DeckSourceBlock::temperature_MeV>},
    {kCutoff[0], kCutoff, true, set<&DeckConfig::source, &DeckSourceBlock::cutoff_mev>},
    {kDt[0], kDt, true, set<&DeckConfig::numerics, &DeckNumerics::dt_ps>},
    {kMaxSteps[0], kMaxSteps, true, set<&DeckConfig::numerics, &DeckNumerics::max_steps>},
    {kWidth[0], kWidth, true, set<&DeckConfig::detector, &DeckDetectorBlock::width_mm>},
    {kHeight[0], kHeight, true, set<&DeckConfig::detector, &DeckDetectorBlock::height_mm>},
    {kScaleB[0], kScaleB, true, set<&DeckConfig::field, &DeckFieldBlock::scale_B>},
    {kScaleE[0], kScaleE, true, set<&DeckConfig::field, &DeckFieldBlock::scale_E>},
    // Repeats a run whose seed was drawn (the run's log names the value).
    {kSeed[0], kSeed, false, set<&DeckConfig::source, &DeckSourceBlock::seed>},
    {kAccuracy[0], kAccuracy, false, set<&DeckConfig::numerics, &DeckNumerics::accuracy_um>},
};

// The supported-keys list: two keys to a line, the first padded to kColumn; a
// key as wide as the column stands alone.
std::string make_key_list() {
    constexpr std::size_t kColumn = 28;
    std::string out;
    std::string_view pending;
    for (const OverrideKey& k : kKeys) {
        if (!k.listed) continue;
        std::string line;
        // A key of 28 or more characters takes a line of its own only when no key is waiting. A
        // waiting key still pairs with a long one, because padding never truncates.
        if (pending.empty() && k.canonical.size() >= kColumn) {
            line = std::string(k.canonical);
        } else if (pending.empty()) {
            pending = k.canonical;
            continue;
        } else {
            // Example: "source.energy_MeV" (17 characters) is padded with 11 spaces to column 28,
            // then followed by "source.n_particles".
            line = fmt::format("{:<{}}{}", pending, kColumn, k.canonical);
            pending = {};
        }
        // Newlines go only between lines, so the text has no final newline.
        out += (out.empty() ? "" : "\n") + line;
    }
    // An odd count of listed keys leaves the last one alone on its line.
    if (!pending.empty()) out += (out.empty() ? "" : "\n") + std::string(pending);
    return out;
}

}  // namespace

// The span covers the whole static array, unlisted keys included, and stays valid for the
// program's lifetime.
std::span<const OverrideKey> override_keys() { return kKeys; }

// A linear scan in table order. The pointer returned points into the static kKeys.
const OverrideKey* find_override_key(std::string_view spelling) {
    for (const OverrideKey& k : kKeys) {
        for (std::string_view s : k.spellings) {
            if (s == spelling) return &k;
        }
    }
    return nullptr;
}

std::string_view supported_keys_text() {
    // Built on the first call. Initialising a function-local static is thread-safe, so concurrent
    // first calls build the list once.
    static const std::string list = make_key_list();
    return list;
}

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
        // The check end − n < begin keeps the trailing scan from reaching into the part the
        // leading scan kept. For input that is all white space, begin reaches the end, this loop
        // never runs, and the result is empty.
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

Result<std::string> canonicalize_key(std::string_view key) {
    // The error repeats the key and lists every listed canonical key, so the user sees the
    // accepted spellings.
    if (const OverrideKey* k = find_override_key(key)) return std::string(k->canonical);
    return fail(fmt::format("Unknown --set key: {}\nSupported keys:\n{}", debug(key), supported_keys_text()));
}

Result<ConfigOverride> parse_override(std::string_view arg) {
    // Only the first '=' splits, so "k=a=b" gives the value "a=b". "=5" trims to an empty key and
    // fails as unknown. An empty value is accepted here and fails only when it is parsed.
    const std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos) {
        return fail(fmt::format("--set requires key=value format (e.g. source.energy_MeV=14.7), got: {}",
                                debug(arg)));
    }
    auto key = canonicalize_key(trim(arg.substr(0, eq)));
    if (!key) return std::unexpected(std::move(key.error()));
    // The value is copied into an owned string, so the result does not depend on the lifetime of
    // `arg`.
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
    // strtod gives infinity on overflow. A value ending in a digit or '.' was written in digits,
    // whereas "inf" and "infinity" end in letters. So "1e999" is refused and "-inf" is kept; "nan"
    // is never infinite and is kept.
    if (std::isinf(v) && (std::isdigit(static_cast<unsigned char>(text.back())) || text.back() == '.')) {
        return fail(fmt::format("number out of range for {}: {}", debug(key), debug(value)));
    }
    return v;
}

Result<std::uint32_t> parse_u32(std::string_view key, std::string_view value) {
    const auto n = parse_unsigned(value, std::numeric_limits<std::uint32_t>::max());
    // Every failure gives the same message: a sign other than '+', empty text, a stray character
    // or overflow.
    if (!n) return std::unexpected(integer_error(key, value));
    // The cast is lossless because parse_unsigned has already capped the value at the uint32
    // maximum.
    return static_cast<std::uint32_t>(*n);
}

Result<std::uint64_t> parse_u64(std::string_view key, std::string_view value) {
    const auto n = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max());
    if (!n) return std::unexpected(integer_error(key, value));
    return *n;
}

}  // namespace tarvosk::overrides
