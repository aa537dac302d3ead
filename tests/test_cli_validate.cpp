// `tarvosk validate` as the built binary: the OK and ERR lines and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/run_binary.hpp"
#include "support/uniform_field.hpp"

namespace fs = std::filesystem;
using tarvosk::testing::run_tarvosk;

namespace {

using tarvosk::testing::fresh_dir;
using tarvosk::testing::read_file_bytes;
using tarvosk::testing::write_file_bytes;
using tarvosk::testing::write_uniform_field;

// The fixture decks copied into a scratch directory beside the field files they
// name (field.bin valid, bad_header.bin not a field file, inverted.bin with an
// inverted x range); every case runs there, so the paths typed stay short.
fs::path validate_dir(const std::string& name) {
    const fs::path dir = fresh_dir(name);
    fs::copy(fs::path(TARVOSK_FIXTURES) / "validate", dir, fs::copy_options::recursive);
    write_uniform_field(dir / "field.bin", {2, 2, 2}, {-0.01f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f},
                        {0, 0, 1});
    write_uniform_field(dir / "inverted.bin", {2, 2, 2}, {0.01f, -0.01f, -0.01f, 0.01f, -0.01f, 0.01f},
                        {0, 0, 1});
    write_file_bytes(dir / "bad_header.bin", std::string(64, 'x'));
    return dir;
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Standard error without the console log records ("[stamp LEVEL target] ...").
std::string without_log(const std::string& err) {
    std::string out;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err[start] != '[') out += err.substr(start, end - start);
        start = end;
    }
    return out;
}

}  // namespace

// The ERR line starts with "ERR {path}: {top message}" and carries the whole
// chain of causes; decks that cannot run (bad numbers, field files missing or
// with a bad header, a detector without a place) are refused.
TEST(CliValidate, OkAndErrLines) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    // Log records (the override lines) may precede the ERR line on standard error.
    const std::vector<Case> cases = {
        {{"pencil.toml"}, "OK  pencil.toml\n", "", 0},
        {{"pencil.json"}, "OK  pencil.json\n", "", 0},
        {{"zero_direction.toml"},
         "",
         "ERR zero_direction.toml: source type \"point\": direction has zero length\n",
         1},
        {{"pencil.toml", "--set", "source.energy_MeV=abc"},
         "",
         "ERR pencil.toml: expected a number for \"source.energy_MeV\", got \"abc\"\n",
         1},
        {{"pencil.toml", "--set", "source.n_particles=4294967296"},
         "",
         "ERR pencil.toml: n_particles exceeds u32 max\n",
         1},
        {{"pencil.toml", "--set", "source.energy_MeV"},
         "",
         "ERR --set requires key=value format (e.g. source.energy_MeV=14.7), got: \"source.energy_MeV\"\n",
         1},
        {{"no_steps.json"},
         "",
         "ERR no_steps.json: Failed to parse config: \"no_steps.json\": missing field `max_steps` at line 6 "
         "column 1\n",
         1},
        {{"absent.json"},
         "",
         "ERR absent.json: Failed to open config: \"absent.json\": No such file or directory (os error 2)\n",
         1},
        {{"absent.toml"},
         "",
         "ERR absent.toml: Failed to read deck: \"absent.toml\": No such file or directory (os error 2)\n",
         1},
        {{"syntax.toml"},
         "",
         "ERR syntax.toml: Failed to parse deck: \"syntax.toml\": TOML parse error at line 3, column 11\n"
         "  |\n"
         "3 | scale_B = \"x\"\n"
         "  |           ^^^\n"
         "invalid type: string \"x\", expected f64\n",
         1},
        {{"pencil.json", "--set", "source.energy_MeV=20"},
         "",
         "ERR pencil.json: --set overrides are only supported for TOML input decks.\n"
         "Tip: convert with `tarvosk init ... -o deck.toml`.\n",
         1},
        // Numbers from --set are checked like the deck's own.
        {{"pencil.toml", "--set", "source.energy_MeV=1e999"},
         "",
         "ERR pencil.toml: number out of range for \"source.energy_MeV\": \"1e999\"\n",
         1},
        {{"pencil.toml", "--set", "dt_ps=nan"},
         "",
         "ERR pencil.toml: Invalid `numerics.dt_ps` = NaN: must be a finite time step greater than 0 and at "
         "most 1e9 ps\n",
         1},
        {{"pencil.toml", "--set", "detector.width_mm=-1"},
         "",
         "ERR pencil.toml: Invalid `detector.width_mm` = -1.0: must be a finite length greater than 0 and at "
         "most 1e12 mm\n",
         1},
        {{"pencil.toml", "--set", "max_steps=0"},
         "",
         "ERR pencil.toml: Invalid `numerics.max_steps` = 0: must be at least 1\n",
         1},
        {{"pencil.toml", "--set", "source.seed=-1"},
         "",
         "ERR pencil.toml: expected a non-negative integer for \"source.seed\", got \"-1\"\n",
         1},
        {{"pencil.toml", "--set", "source.seed=18446744073709551615"}, "OK  pencil.toml\n", "", 0},
        // The field files are opened: missing, not a field file, bad bounds.
        {{"missing_field.toml"},
         "",
         "ERR missing_field.toml: Failed to open field file: \"./missing-field-file.bin\": No such file or "
         "directory (os error 2)\n",
         1},
        {{"bad_header.toml"},
         "",
         "ERR bad_header.toml: Invalid field file: \"./bad_header.bin\": Invalid field file magic (expected "
         "BFLD, got [120, 120, 120, 120])\n",
         1},
        {{"inverted_e_field.toml"},
         "",
         "ERR inverted_e_field.toml: Invalid field file: \"./inverted.bin\": Invalid field bounds on the x "
         "axis: [0.01, -0.01] (both must be finite, with min < max)\n",
         1},
        {{"no_center.json"},
         "",
         "ERR no_center.json: Detector center not resolved — set center_mm in the detector block\n",
         1},
    };
    const fs::path dir = validate_dir("validate_lines");
    const auto before = listing(dir);
    for (const auto& c : cases) {
        std::vector<std::string> args{"validate"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_tarvosk(args, dir);
        const std::string what = c.args.size() > 1 ? c.args[0] + " " + c.args[2] : c.args[0];
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(without_log(r.err), c.err) << what;
        EXPECT_EQ(r.status, c.status) << what;
    }
    EXPECT_EQ(listing(dir), before);  // nothing written
}

TEST(CliValidate, OverrideLogGoesToStandardError) {
    const auto r = run_tarvosk({"validate", "pencil.toml", "--set", "source.energy_MeV=20"},
                               validate_dir("validate_log"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "OK  pencil.toml\n");
    EXPECT_NE(r.err.find(" INFO  tarvosk::loaders::config]   override applied: source.energy_MeV=20\n"),
              std::string::npos)
        << r.err;
}

// validate refuses what a run refuses before it pushes: a field file written
// with 8-byte floats, one with NaN or infinite samples, and a grid too large for
// this machine (refused from its header, before any sample is read).
TEST(CliValidate, RefusesWhatARunRefuses) {
    const fs::path dir = validate_dir("validate_run_checks");
    const std::string pencil = read_file_bytes(dir / "pencil.toml");
    const auto deck_for = [&](const std::string& name, const std::string& field) {
        std::string text = pencil;
        text.replace(text.find("field.bin"), 9, field);
        write_file_bytes(dir / name, text);
    };
    // A 2x2x2 grid: 64 header bytes and 24 values.
    const auto header = [](std::uint32_t version, std::uint32_t n) {
        std::string h = "BFLD";
        for (std::uint32_t v : {version, n, n, n}) h.append(reinterpret_cast<const char*>(&v), 4);
        for (float b : {-0.01f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f})
            h.append(reinterpret_cast<const char*>(&b), 4);
        return h + std::string(20, '\0');
    };
    std::string doubles = header(1, 2), floats = header(1, 2);
    for (int i = 0; i < 24; ++i) {
        const double d = 0.0;
        const float f = i == 4 ? std::nanf("") : 0.0f;
        doubles.append(reinterpret_cast<const char*>(&d), 8);
        floats.append(reinterpret_cast<const char*>(&f), 4);
    }
    write_file_bytes(dir / "float64.bin", doubles);
    write_file_bytes(dir / "nan.bin", floats);
    deck_for("float64.toml", "float64.bin");
    deck_for("nan.toml", "nan.bin");
    // 1100^3 samples of B and E: 32 GB on disk, sparse, never read.
    write_file_bytes(dir / "huge.bin", header(2, 1100));
    fs::resize_file(dir / "huge.bin", 64 + 2ull * 3 * 1100 * 1100 * 1100 * 4);
    deck_for("huge.toml", "huge.bin");

    const auto f64 = run_tarvosk({"validate", "float64.toml"}, dir);
    EXPECT_EQ(f64.status, 1);
    EXPECT_EQ(without_log(f64.err),
              "ERR float64.toml: Field file \"./float64.bin\" is 256 bytes, but its header (version 1, grid "
              "2x2x2, 1 "
              "block of 32-bit floats) says 160 bytes: was it written as float64?\n");
    const auto nan = run_tarvosk({"validate", "nan.toml"}, dir);
    EXPECT_EQ(nan.status, 1);
    EXPECT_EQ(
        without_log(nan.err),
        "ERR nan.toml: Field file \"./nan.bin\" holds 1 non-finite sample value (NaN or infinity); the first "
        "is value 4 of the B block (grid point i=1, j=0, k=0, component y)\n");
    const auto huge = run_tarvosk({"validate", "huge.toml"}, dir);
    EXPECT_EQ(huge.status, 1);
    EXPECT_EQ(huge.out, "");
    EXPECT_TRUE(
        huge.err.starts_with("ERR huge.toml: A run of 100 protons through the 1100x1100x1100 field of "
                             "\"./huge.bin\", binned on 1024 x 1024 pixels needs about "))
        << huge.err;
    EXPECT_NE(huge.err.find(" of memory (field 117128000000 bytes (109.1 GiB), protons 9600 bytes"),
              std::string::npos)
        << huge.err;
    EXPECT_NE(huge.err.find(" available\n"), std::string::npos) << huge.err;
    fs::remove(dir / "huge.bin");
}

// A key of the user's own still validates, with a warning; --strict refuses it;
// a near miss of a known key is refused either way, naming the key it resembles.
TEST(CliValidate, UnknownKeysWarnNearMissesFail) {
    const fs::path dir = validate_dir("validate_unknown");
    const auto r = run_tarvosk({"validate", "unknown_key.toml"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "OK  unknown_key.toml\n");
    EXPECT_NE(r.err.find(" WARN  tarvosk::loaders::config] unknown key `source.operator`\n"),
              std::string::npos)
        << r.err;

    const auto strict = run_tarvosk({"validate", "unknown_key.toml", "--strict"}, dir);
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out, "");
    EXPECT_EQ(strict.err,
              "ERR unknown_key.toml: Failed to parse deck: \"unknown_key.toml\": TOML parse error at line 8, "
              "column "
              "1\n  |\n8 | operator = \"j.doe\"\n  | ^^^^^^^^\nunknown key `source.operator` (--strict "
              "accepts only "
              "known keys)\n");

    const auto near = run_tarvosk({"validate", "near_miss.toml"}, dir);
    EXPECT_EQ(near.status, 1);
    EXPECT_EQ(near.out, "");
    EXPECT_EQ(
        near.err,
        "ERR near_miss.toml: Failed to parse deck: \"near_miss.toml\": TOML parse error at line 8, column "
        "1\n  |\n8 | n_particle = 5\n  | ^^^^^^^^^^\nunknown key `source.n_particle`: did you mean "
        "`n_particles`?\n");
}
