// Deck reading: tables, defaults, value conversion rules and the positioned
// error messages of the reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/detector_response.hpp"
#include "loaders/config/deck.hpp"
#include "loaders/config/unknown_keys.hpp"

using namespace tarvosk;
using namespace tarvosk::loaders::config;
namespace fs = std::filesystem;

namespace {

// Only the required tables and keys (same as fixtures/decks/minimal.toml, minus
// its comment line).
constexpr std::string_view kRequired = R"([field]
path = "field.bfld"

[source]
type = "disk"
n_particles = 1000
energy_MeV = 15

[detector]
center_mm = [100.0, 0.0, 0.0]
width_mm = 50.0
height_mm = 50.0
)";

// Sets exactly the values kRequired spells out and leaves every other member default-constructed.
// Comparing a parse of kRequired against it therefore also catches any default the reader changes.
DeckConfig required_deck() {
    DeckConfig deck;
    deck.field.path = "field.bfld";
    deck.source.type = "disk";
    deck.source.n_particles = 1000;
    deck.source.energy_MeV = 15.0;
    deck.detector.center_mm = {100.0, 0.0, 0.0};
    deck.detector.width_mm = 50.0;
    deck.detector.height_mm = 50.0;
    return deck;
}

// Returns a marker string when the text reads, so a mismatch prints as readable text rather than
// as a bare boolean failure.
std::string reader_error(std::string_view text) {
    auto deck = parse_deck_text(text);
    if (deck) return "<read without error>";
    // A direct text parse has no file to name, so its error must be a single link and not a
    // wrapped chain. The message is then the positioned parse report itself.
    EXPECT_EQ(deck.error().chain().size(), 1u);
    return deck.error().message();
}

}  // namespace

TEST(DeckRead, RequiredKeysOnlyGiveTheDefaults) {
    auto deck = parse_deck_text(kRequired);
    // report() shows the whole error chain if reading fails.
    ASSERT_TRUE(deck) << deck.error().report();
    EXPECT_EQ(*deck, required_deck());
    // The values filled in while reading.
    EXPECT_EQ(deck->field.scale_B, 1.0);
    EXPECT_EQ(deck->field.scale_E, 0.0);
    EXPECT_EQ(deck->detector.normal, (DeckVec3{1.0, 0.0, 0.0}));
    EXPECT_EQ(deck->detector.up, (DeckVec3{0.0, 1.0, 0.0}));
    EXPECT_EQ(deck->detector.pixels, (std::array<std::uint32_t, 2>{1024, 1024}));
    EXPECT_EQ(deck->detector_response, config::DetectorResponseConfig{});
    // These members are not set when their tables are absent.
    EXPECT_FALSE(deck->numerics.max_steps);
    EXPECT_FALSE(deck->numerics.dt_ps);
    EXPECT_FALSE(deck->render.exposure);
    EXPECT_FALSE(deck->output.write_png);
}

// Exercises a field given as an inline table at the root and underscore digit separators. It also
// checks integers accepted for float keys (scale_B = 2, width_mm = 250, energy_spread_percent = 5)
// and the largest u32 and i64 values. Unknown keys at the root, in source, and an inline table
// under detector all read, leaving warnings only.
TEST(DeckRead, EveryKeyWithInlineTablesAndUnknownKeys) {
    const std::string_view text = R"(name = "full"
comment = "unknown keys are ignored at every level"
field = { path = "b.bfld", e_path = "e.bfld", scale_B = 2 }

[source]
type = "parallel"
n_particles = 1_000_000
energy_MeV = 14.7
energy_spread_percent = 5
temperature_MeV = 0.5
cutoff_MeV = 30.0
seed = 42
direction = [1, 0, 0]
beam_radius_mm = 30.0
source_distance_mm = 100.0
angular_spread_deg = 0.25
position_mm = [-1.0, 2.0, -3.0]
aim_at_mm = [0.0, 0.0, 0.0]
center_mm = [-80.0, 0.0, 0.0]
radius_um = 40.0
cone_half_angle_deg = 1.5
operator = "j.doe"

[detector]
center_mm = [100.0, 0.0, 0.0]
normal = [0.0, 0.0, 1.0]
up = [0.0, 1.0, 0.0]
width_mm = 250
height_mm = 125.5
pixels = [1024, 4294967295]
extra = { nested = true }

[numerics]
integrator = "boris"
dt_ps = 0.5
max_steps = 4294967295

[render]
scale = "log"
colormap = "rcf"
exposure = 1.5

[output]
write_raw_counts = true
write_processed_counts = false
write_png = true
write_metadata = false

[detector_response]
blur_sigma_um = 12.5
background_counts = 5
poisson_noise = true
noise_seed = 9223372036854775807
)";
    DeckConfig expected;
    expected.name = "full";
    // Positional order: path, e_path, scale_B, scale_E, then two defaults.
    expected.field = DeckFieldBlock{"b.bfld", "e.bfld", 2.0, 0.0, {}, {}};  // scale_E stays 0 beside e_path
    auto& s = expected.source;
    s.type = "parallel";
    s.n_particles = 1000000;
    s.energy_MeV = 14.7;
    s.energy_spread_percent = 5.0;
    s.temperature_MeV = 0.5;
    s.cutoff_mev = 30.0;  // written as cutoff_MeV, which is read as cutoff_mev
    s.seed = 42;
    s.direction = DeckVec3{1.0, 0.0, 0.0};
    s.beam_radius_mm = 30.0;
    s.source_distance_mm = 100.0;
    s.angular_spread_deg = 0.25;
    s.position_mm = DeckVec3{-1.0, 2.0, -3.0};
    s.aim_at_mm = DeckVec3{0.0, 0.0, 0.0};
    s.center_mm = DeckVec3{-80.0, 0.0, 0.0};
    s.radius_um = 40.0;
    s.cone_half_angle_deg = 1.5;
    expected.detector = DeckDetectorBlock{
        {100.0, 0.0, 0.0}, {0.0, 0.0, 1.0}, {0.0, 1.0, 0.0}, 250.0, 125.5, {1024, 4294967295u}, true, {}};
    // 4294967295 is the largest u32. One past it is refused in the error table below.
    expected.numerics = DeckNumerics{"boris", 0.5, 4294967295u, std::nullopt, std::nullopt, std::nullopt};
    expected.render = DeckRender{"log", "rcf", 1.5f, std::nullopt, std::nullopt};
    expected.output = DeckOutput{true, false, true, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The largest signed 64-bit value is accepted for the u64 noise_seed.
    expected.detector_response = config::DetectorResponseConfig{12.5, 5.0, true, 9223372036854775807ull};
    // Unknown keys are kept only as warnings, in document order, with the
    // nearest known key of their table when one is close.
    expected.warnings = {
        "unknown key `comment`",
        "unknown key `source.operator`",
        "unknown key `detector.extra`",
    };

    auto deck = parse_deck_text(text);
    ASSERT_TRUE(deck) << deck.error().report();
    EXPECT_EQ(*deck, expected);
}

// Only poisson_noise is given, so blur and background stay 0 and the seed stays unset. A partial
// table fills in defaults key by key rather than being refused.
TEST(DeckRead, DetectorResponseTableTakesDefaultsPerKey) {
    auto deck = parse_deck_text(std::string(kRequired) + "\n[detector_response]\npoisson_noise = true\n");
    ASSERT_TRUE(deck) << deck.error().report();
    EXPECT_EQ(deck->detector_response, (config::DetectorResponseConfig{0.0, 0.0, true, std::nullopt}));
}

// Each expected message is the whole rendered report. It has a header with the 1-based line and
// column, a gutter as wide as the line number plus a space, the source line, and carets under the
// offending span, then the cause.
TEST(DeckRead, ErrorsArePositionedInTheText) {
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    // The cases check several span rules. Multi-line strings and comments holding bracket text do
    // not fool duplicate detection. A line-12 error widens the gutter to three columns. When two
    // problems exist, the earlier one in the text is reported. A two-byte "é" counts as one
    // column, so the value's three carets cover quote, é and quote.
    const Case cases[] = {
        {"missing table, reported at the root",
         "[field]\npath = \"field.bfld\"\n\n[source]\ntype = \"disk\"\nn_particles = 1000\nenergy_MeV = 15\n",
         "TOML parse error at line 1, column 1\n  |\n1 | [field]\n  | ^^^^^^^\nmissing field `detector`"},
        {"a misspelt required key is refused at the key, before the table misses it",
         "[field]\npath = \"f\"\n[source]\ntype = \"disk\"\nn_particles = 1\nenergy_mev = 15\n",
         "TOML parse error at line 6, column 1\n  |\n6 | energy_mev = 15\n  | ^^^^^^^^^^\n"
         "unknown key `source.energy_mev`: did you mean `energy_MeV`?"},
        {"missing key of an inline table", "field = { e_path = \"e\" }\n",
         "TOML parse error at line 1, column 9\n  |\n1 | field = { e_path = \"e\" }\n"
         "  |         ^^^^^^^^^^^^^^^^\nmissing field `path`"},
        {"float for an integer key", "source = { type = \"disk\", n_particles = 1.0e6, energy_MeV = 1 }\n",
         "TOML parse error at line 1, column 41\n  |\n"
         "1 | source = { type = \"disk\", n_particles = 1.0e6, energy_MeV = 1 }\n"
         "  |                                         ^^^^^\n"
         "invalid type: floating point `1000000.0`, expected u64"},
        {"negative integer for an unsigned key", "[detector_response]\nnoise_seed = -1\n",
         "TOML parse error at line 2, column 14\n  |\n2 | noise_seed = -1\n  |              ^^\n"
         "invalid value: integer `-1`, expected u64"},
        {"integer beyond 32 bits", "[numerics]\nmax_steps = 4294967296\n",
         "TOML parse error at line 2, column 13\n  |\n2 | max_steps = 4294967296\n  |             "
         "^^^^^^^^^^\n"
         "invalid value: integer `4294967296`, expected u32"},
        {"vector of two", "[source]\ndirection = [1.0, 0.0]\n",
         "TOML parse error at line 2, column 13\n  |\n2 | direction = [1.0, 0.0]\n  |             "
         "^^^^^^^^^^\n"
         "invalid length 2, expected an array of length 3"},
        {"pixels of three", "[detector]\npixels = [1, 2, 3]\n",
         "TOML parse error at line 2, column 10\n  |\n2 | pixels = [1, 2, 3]\n  |          ^^^^^^^^^\n"
         "invalid length 3, expected an array of length 2"},
        {"float pixel count", "[detector]\npixels = [512, 512.0]\n",
         "TOML parse error at line 2, column 16\n  |\n2 | pixels = [512, 512.0]\n  |                ^^^^^\n"
         "invalid type: floating point `512.0`, expected u32"},
        {"string for a float", "[field]\npath = \"p\"\nscale_B = \"2\"\n",
         "TOML parse error at line 3, column 11\n  |\n3 | scale_B = \"2\"\n  |           ^^^\n"
         "invalid type: string \"2\", expected f64"},
        {"integer for a string", "[source]\ntype = 1\n",
         "TOML parse error at line 2, column 8\n  |\n2 | type = 1\n  |        ^\n"
         "invalid type: integer `1`, expected a string"},
        {"string for a boolean", "[output]\nwrite_png = \"yes\"\n",
         "TOML parse error at line 2, column 13\n  |\n2 | write_png = \"yes\"\n  |             ^^^^^\n"
         "invalid type: string \"yes\", expected a boolean"},
        {"scalar for a table", "field = 5\n",
         "TOML parse error at line 1, column 9\n  |\n1 | field = 5\n  |         ^\n"
         "invalid type: integer `5`, expected struct DeckFieldBlock"},
        {"key twice in a table", "[field]\npath = \"a\"\npath = \"b\"\n",
         "TOML parse error at line 3, column 1\n  |\n3 | path = \"b\"\n  | ^^^^\n"
         "duplicate key `path` in table `field`"},
        {"key twice at the root", "name = \"a\"\nname = \"b\"\n",
         "TOML parse error at line 2, column 1\n  |\n2 | name = \"b\"\n  | ^^^^\n"
         "duplicate key `name` in document root"},
        {"table header twice", "[field]\npath = \"a\"\n\n[field]\nscale_B = 2.0\n",
         "TOML parse error at line 4, column 1\n  |\n4 | [field]\n  | ^^^^^^^\n"
         "duplicate key `field` in document root"},
        {"key twice in an inline table",
         "detector_response = { poisson_noise = true, poisson_noise = false }\n",
         "TOML parse error at line 1, column 45\n  |\n"
         "1 | detector_response = { poisson_noise = true, poisson_noise = false }\n"
         "  |                                             ^^^^^^^^^^^^^\n"
         "duplicate key `poisson_noise` in table `detector_response`"},
        {"duplicate found past look-alike headers in strings and comments",
         "name = \"\"\"\n[source]\nname = 1\n\"\"\"\n[field] # [other]\npath = \"a\"\n\"path\" = \"b\"\n",
         "TOML parse error at line 7, column 1\n  |\n7 | \"path\" = \"b\"\n  | ^^^^^^\n"
         "duplicate key `path` in table `field`"},
        {"duplicate after a multi-line array with a bracket in a comment",
         "[source]\ndirection = [\n  1.0, # ]\n  2.0,\n  3.0,\n]\nseed = 1\nseed = 2\n",
         "TOML parse error at line 8, column 1\n  |\n8 | seed = 2\n  | ^^^^\n"
         "duplicate key `seed` in table `source`"},
        {"syntax error", "[source]\nenergy_MeV = 14.7.1\n",
         "TOML parse error at line 2, column 18\n  |\n2 | energy_MeV = 14.7.1\n  |                  ^\n"
         "Error while parsing floating-point: expected decimal digit or exponent, saw '.'"},
        {"syntax error whose library text holds a line break", "[source\n",
         "TOML parse error at line 1, column 8\n  |\n1 | [source\n  |        ^\n"
         "Error while parsing table header: expected ']', saw '\\n'"},
        {"two-digit line numbers widen the gutter",
         std::string(kRequired.substr(0, kRequired.rfind("height_mm"))) + "height_mm = \"50\"\n",
         "TOML parse error at line 12, column 13\n   |\n12 | height_mm = \"50\"\n   |             ^^^^\n"
         "invalid type: string \"50\", expected f64"},
        {"the first problem in reading order wins", "[source]\nseed = 1.5\n[field]\npath = 2\n",
         "TOML parse error at line 2, column 8\n  |\n2 | seed = 1.5\n  |        ^^^\n"
         "invalid type: floating point `1.5`, expected u64"},
        {"columns count characters, not bytes",
         "[field]\npath = \"\xc3\xa9t\xc3\xa9\"\nscale_E = \"\xc3\xa9\"\n",
         "TOML parse error at line 3, column 11\n  |\n3 | scale_E = \"\xc3\xa9\"\n  |           ^^^\n"
         "invalid type: string \"\xc3\xa9\", expected f64"},
    };
    // `what` labels each case's failure so one failing case does not hide the others.
    for (const auto& c : cases) {
        EXPECT_EQ(reader_error(c.text), c.message) << c.what;
    }
}

// Checks three ways loading can end. A fixture file read from disk equals required_deck. A missing
// file is wrapped under "Failed to read deck" with the operating-system cause. A parse through
// DeckConfig::parse names the given path, quoted with inner quotes escaped, and indents the nested
// positioned report under "Caused by".
TEST(DeckLoad, ReadsAFileAndNamesItInErrors) {
    auto deck = load_deck(fs::path(TARVOSK_FIXTURES) / "decks" / "minimal.toml");
    ASSERT_TRUE(deck) << deck.error().report();
    EXPECT_EQ(*deck, required_deck());

    auto missing = load_deck("no/such/deck.toml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().report(),
              "Failed to read deck: \"no/such/deck.toml\"\n\nCaused by:\n    No such file or directory (os "
              "error 2)");

    auto bad = DeckConfig::parse("name = 1\n", "decks/bad \"one\".toml");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().report(),
              "Failed to parse deck: \"decks/bad \\\"one\\\".toml\"\n\nCaused by:\n"
              "    TOML parse error at line 1, column 8\n      |\n    1 | name = 1\n      |        ^\n"
              "    invalid type: integer `1`, expected a string");
}

// A key that is a near miss of a known key of its table is refused, naming the
// key it resembles; keys of the user's own are kept as warnings unless --strict;
// an enumerated key takes only its values; cutoff_MeV is cutoff_mev.
TEST(DeckRead, NearMissesAreRefusedOwnKeysWarn) {
    // Each fragment goes into the table it names, after the required keys.
    const auto with = [](std::string_view table, std::string_view line) {
        // Every fragment starts from the required deck, so the only possible problem is the
        // fragment itself.
        std::string text(kRequired);
        // An empty table name puts the line ahead of every header, which lands it in the root
        // table.
        if (table.empty()) return std::string(line) + "\n" + text;
        const std::string header = "[" + std::string(table) + "]\n";
        const auto at = text.find(header);
        // A table that kRequired lacks gets its header appended at the end.
        if (at == std::string::npos) return text + header + std::string(line) + "\n";
        // Otherwise the line goes right after the existing header. For example, ("source", "Seed =
        // 3") puts Seed above type.
        text.insert(at + header.size(), std::string(line) + "\n");
        return text;
    };
    const auto detail = [](const Result<DeckConfig>& deck) {
        if (deck) return std::string("<read>");
        const std::string& m = deck.error().message();
        // Keeps only the final line, the cause, dropping position and snippet. With no line break,
        // rfind returns npos, and npos + 1 wraps to 0, so the whole message is kept.
        return m.substr(m.rfind('\n') + 1);
    };
    const struct {
        // An empty error means the deck must read without error.
        std::string_view table, line, error;  // error empty: reads
    } cases[] = {
        // The unit suffix missing, another unit, letter case, a few edits.
        {"source", "cone_half_angle = 30",
         "unknown key `source.cone_half_angle`: did you mean `cone_half_angle_deg`?"},
        {"source", "cone_half_angle_rad = 0.5",
         "unknown key `source.cone_half_angle_rad`: did you mean `cone_half_angle_deg`?"},
        {"source", "radius_mm = 0.5", "unknown key `source.radius_mm`: did you mean `radius_um`?"},
        {"source", "energy_spread = 5",
         "unknown key `source.energy_spread`: did you mean `energy_spread_percent`?"},
        {"source", "Seed = 3", "unknown key `source.Seed`: did you mean `seed`?"},
        {"source", "temprature_MeV = 3",
         "unknown key `source.temprature_MeV`: did you mean `temperature_MeV`?"},
        {"detector", "centre_mm = [0, 0, 0]", "unknown key `detector.centre_mm`: did you mean `center_mm`?"},
        {"field", "scale_b = 2", "unknown key `field.scale_b`: did you mean `scale_B`?"},
        {"numerics", "dt = 1", "unknown key `numerics.dt`: did you mean `dt_ps`?"},
        {"numerics", "integrater = \"boris\"",
         "unknown key `numerics.integrater`: did you mean `integrator`?"},
        {"", "nmae = \"x\"", "unknown key `nmae`: did you mean `name`?"},
        {"", "[numeric]\ndt_ps = 1", "unknown key `numeric`: did you mean `numerics`?"},
        // Keys of the user's own: far from every known key of their table.
        {"source", "operator = \"j.doe\"", ""},
        {"detector", "id = 3", ""},
        {"", "comment = \"shot 42\"", ""},
        // Enumerated values.
        {"numerics", "integrator = \"rk4\"", "unknown variant `rk4`, expected `boris`"},
        {"numerics", "backend = \"gpu\"", "unknown variant `gpu`, expected one of `auto`, `vulkan`, `cpu`"},
        // cutoff_MeV is the same key as cutoff_mev: both at once is one key twice.
        {"source", "cutoff_mev = 20\ncutoff_MeV = 30", "duplicate field `cutoff_mev`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string text = with(c.table, c.line);
        const auto deck = parse_deck_text(text);
        // Near misses fail with the suggested key, while keys of the user's own and valid enum
        // values read.
        EXPECT_EQ(detail(deck), c.error.empty() ? "<read>" : c.error);
        if (c.error.empty()) {
            // The one warning is the user's own key.
            ASSERT_EQ(deck->warnings.size(), 1u);
            // --strict: a key of the user's own is an error too.
            const auto strict = parse_deck_text(text, DeckReadOptions{true});
            EXPECT_TRUE(detail(strict).ends_with(" (--strict accepts only known keys)")) << detail(strict);
        }
    }
    // cutoff_MeV alone fills cutoff_mev and adds no warning, so the alias is not treated as an
    // unknown key.
    const auto cutoff = parse_deck_text(with("source", "cutoff_MeV = 30"));
    ASSERT_TRUE(cutoff) << cutoff.error().report();
    EXPECT_EQ(cutoff->source.cutoff_mev, 30.0);
    EXPECT_TRUE(cutoff->warnings.empty());
}

// The suggestion of an unknown-key warning: case differences, one or two edits,
// swapped neighbours; nothing when no known key is close, and control
// characters of a quoted key never reach the terminal raw.
TEST(UnknownKeys, NearestKnownKey) {
    // This list stands in for a table's known keys, as the suggestion search receives them.
    const std::vector<std::string_view> known = {"type", "n_particles", "energy_MeV", "seed", "cutoff_mev"};
    // The cases cover one substitution (sead), a case difference (energy_mev, Energy_MeV) and
    // swapped neighbours (n_partciles, tpye). They also include keys too far from anything to get
    // a suggestion: a distant word, the empty key, and a known key with extra words appended.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"sead", "seed"},
        {"energy_mev", "energy_MeV"},
        {"Energy_MeV", "energy_MeV"},
        {"n_partciles", "n_particles"},
        {"cutoff_MeV", "cutoff_mev"},
        {"tpye", "type"},
        {"colour", std::nullopt},
        {"", std::nullopt},
        {"energy_MeV_extra_words", std::nullopt},
    };
    for (const auto& [key, nearest] : cases) EXPECT_EQ(nearest_key(key, known), nearest) << key;
    // Warnings put the suggestion in parentheses, unlike the colon form of the reader's refusal.
    EXPECT_EQ(unknown_key_warning("source", "sead", known),
              "unknown key `source.sead` (did you mean `seed`?)");
    EXPECT_EQ(unknown_key_warning("", "x\x1b[31m", known), "unknown key `x\\u{1b}[31m`");
    // A 5000-character key is cut to 120 characters plus an ellipsis, while the table prefix is
    // kept whole.
    const std::string shown = unknown_key_warning("source", std::string(5000, 'k'), known);
    EXPECT_EQ(shown, "unknown key `source." + std::string(120, 'k') + "…`");
}
