// `--set key=value` parsing: key spellings, trimming, value grammars and messages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "overrides/overrides.hpp"

using namespace tarvosk;
using namespace tarvosk::overrides;

namespace {

// The supported keys as two padded columns; supported_keys_text must return exactly this text.
// source.seed parses as a key but is not listed here.
const std::string kKeyList =
    "source.energy_MeV           source.n_particles\n"
    "source.beam_radius_mm       source.angular_spread_deg\n"
    "source.energy_spread_percent\n"
    "source.temperature_MeV      source.cutoff_mev\n"
    "numerics.dt_ps              numerics.max_steps\n"
    "detector.width_mm           detector.height_mm\n"
    "field.scale_B               field.scale_E";

// Takes the key already quoted and escaped as the error shows it.
std::string unknown_key(const std::string& quoted) {
    return "Unknown --set key: " + quoted + "\nSupported keys:\n" + kKeyList;
}

}  // namespace

TEST(Overrides, ParseOverrideTable) {
    struct Case {
        std::string arg;
        std::string key;    // empty when the parse fails
        std::string value;  // or the error message
    };
    // Some lower-case or short spellings map to canonical keys (energy_mev, dt_ps, max_steps,
    // scale_b), and cutoff_MeV maps down to cutoff_mev. Other capitalisations such as Source. or
    // Energy_ are refused. The text splits at the first "=", and the key and value are trimmed.
    const Case cases[] = {
        {"source.energy_MeV=14.7", "source.energy_MeV", "14.7"},
        {"source.energy_MeV = 20", "source.energy_MeV", "20"},
        {"  source.energy_mev\t=\t 5 ", "source.energy_MeV", "5"},
        {"dt_ps=0.5", "numerics.dt_ps", "0.5"},
        {"max_steps=10", "numerics.max_steps", "10"},
        {"source.cutoff_MeV=3", "source.cutoff_mev", "3"},
        {"source.temperature_mev=1", "source.temperature_MeV", "1"},
        {"field.scale_b=2", "field.scale_B", "2"},
        {"field.scale_e=2", "field.scale_E", "2"},
        {"source.seed=18446744073709551615", "source.seed", "18446744073709551615"},
        // The value may be empty or hold further "=" signs.
        {"source.energy_MeV=", "source.energy_MeV", ""},
        {"detector.width_mm=a=b", "detector.width_mm", "a=b"},
        // Unicode spaces (no-break, ideographic) are trimmed too.
        {"\xC2\xA0source.n_particles\xE3\x80\x80=\xE2\x80\x83"
         "7\xC2\xA0",
         "source.n_particles", "7"},
        {"source.energy_MeV", "",
         "--set requires key=value format (e.g. source.energy_MeV=14.7), got: "
         "\"source.energy_MeV\""},
        {"", "", "--set requires key=value format (e.g. source.energy_MeV=14.7), got: \"\""},
        {"Source.energy_MeV=1", "", unknown_key("\"Source.energy_MeV\"")},
        {"source.Energy_MeV=1", "", unknown_key("\"source.Energy_MeV\"")},
        {"=1", "", unknown_key("\"\"")},
        {"numerics.dt=1", "", unknown_key("\"numerics.dt\"")},
        {"source.n_particles\"\n=1", "", unknown_key("\"source.n_particles\\\"\"")},
    };
    // SCOPED_TRACE tags every failure with the argument being parsed, since one loop covers all
    // the cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        const auto r = parse_override(c.arg);
        if (c.key.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().report(), c.value);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().report();
            // The comparison covers the whole override, so both the canonical key and the trimmed
            // value must match.
            EXPECT_EQ(*r, (ConfigOverride{c.key, c.value}));
        }
    }
}

TEST(Overrides, EveryCanonicalKeyIsItsOwnSpelling) {
    // These thirteen keys must each map to themselves and each appear in the listed text.
    for (const char* key :
         {"source.energy_MeV", "source.n_particles", "source.beam_radius_mm", "source.angular_spread_deg",
          "source.energy_spread_percent", "source.temperature_MeV", "source.cutoff_mev", "numerics.dt_ps",
          "numerics.max_steps", "detector.width_mm", "detector.height_mm", "field.scale_B",
          "field.scale_E"}) {
        EXPECT_EQ(canonicalize_key(key).value_or("<error>"), key);
        EXPECT_NE(kKeyList.find(key), std::string::npos) << key;
    }
    EXPECT_EQ(supported_keys_text(), kKeyList);
}

TEST(Overrides, FloatValues) {
    struct Case {
        const char* text;
        double value;  // NaN for "fails"; checked separately for nan input
        bool ok;
    };
    // Accepted: an optional sign, a leading or trailing dot, an exponent in either case, and inf
    // or Infinity. Refused: surrounding spaces, underscores, hex, commas, doubled signs, a bare
    // dot or exponent, and nan with a payload.
    const Case cases[] = {
        {"14.7", 14.7, true},    {"-2", -2.0, true},
        {"+3.5", 3.5, true},     {"1e6", 1e6, true},
        {"1E-3", 1e-3, true},    {"2.5e+2", 250.0, true},
        {".5", 0.5, true},       {"5.", 5.0, true},
        {"inf", INFINITY, true}, {"-Infinity", -INFINITY, true},
        {"", 0, false},          {" 1", 0, false},
        {"1 ", 0, false},        {"1_000", 0, false},
        {".", 0, false},         {"e5", 0, false},
        {"1e", 0, false},        {"1e+", 0, false},
        {"0x10", 0, false},      {"1,5", 0, false},
        {"--1", 0, false},       {"infinit", 0, false},
        {"nan(1)", 0, false},    {"abc", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parse_f64("source.energy_MeV", c.text);
        if (c.ok) {
            ASSERT_TRUE(r.has_value());
            // Exact equality is intended here, and it also holds for the infinities.
            EXPECT_EQ(*r, c.value);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().report(),
                      std::string("expected a number for \"source.energy_MeV\", got \"") + c.text + "\"");
        }
    }
    // Digits too large for double precision are refused as the deck refuses
    // them, rather than read as infinity; too small ones round to 0.
    for (const std::string& text :
         std::vector<std::string>{"1e400", "-1e999", "1" + std::string(400, '0') + ".", "1e309"}) {
        const auto r = parse_f64("source.energy_MeV", text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().report(),
                  std::string("number out of range for \"source.energy_MeV\": \"") + text + "\"");
    }
    EXPECT_EQ(parse_f64("numerics.dt_ps", "1e-400"), 0.0);
    // A bare NaN is accepted even though nan(1) is refused.
    const auto nan = parse_f64("field.scale_B", "NaN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(Overrides, IntegerValues) {
    const std::string u64_error = "expected a non-negative integer for \"source.n_particles\", got ";
    // A leading plus and leading zeros are accepted, and 2^64-1 is the largest value accepted.
    EXPECT_EQ(parse_u64("source.n_particles", "+100").value(), 100u);
    EXPECT_EQ(parse_u64("source.n_particles", "18446744073709551615").value(), 18446744073709551615ull);
    EXPECT_EQ(parse_u64("source.n_particles", "007").value(), 7u);
    // An overflow such as 2^64 gets the same format message as malformed text, not a separate
    // range message.
    for (const char* bad : {"1e6", "-1", "", "+", "-", "1.0", " 5", "18446744073709551616", "1_000"}) {
        SCOPED_TRACE(bad);
        const auto r = parse_u64("source.n_particles", bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().report(), u64_error + "\"" + bad + "\"");
    }

    // The 32-bit parser stops at 2^32-1, one below the refused 4294967296.
    EXPECT_EQ(parse_u32("numerics.max_steps", "4294967295").value(), 4294967295u);
    const auto over = parse_u32("numerics.max_steps", "4294967296");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().report(),
              "expected a non-negative integer for \"numerics.max_steps\", got \"4294967296\"");
}
