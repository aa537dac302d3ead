/*
 * Tests the text reports of the inspect and analyze commands: each test writes run directories
 * (metadata.json, count files) or sweep manifests into a fresh directory and compares the returned
 * string character for character. The helper running() gives a record as a started run leaves it,
 * complete() fills in the optional blocks on top of it, and counts_run() pairs a complete record
 * reshaped to a 2 × 2 grid with processed and raw count files, so every statistic can be checked
 * by hand. The lineout tests use an in-memory image instead of files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "inspect/inspect.hpp"
#include "inspect/lineout.hpp"
#include "run_dir/metadata.hpp"
#include "support/files.hpp"
#include "sweep/manifest.hpp"

namespace fs = std::filesystem;
using namespace tarvosk;
using run_dir::RunMetadata;
using tarvosk::testing::fresh_dir;
using tarvosk::testing::write_file_bytes;

namespace {

template <typename T>
void write_values(const fs::path& p, const std::vector<T>& values) {
    // The size is fixed at four bytes per element, so T is expected to be a 4-byte type such as
    // float or std::uint32_t, which is the count files' element width.
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());  // little-endian host
    write_file_bytes(p, bytes);
}

// Only the fields a started run has are set; code, GPU, diagnostics, performance and counts_format
// stay unset, which is what makes the report print dashes for them.
RunMetadata running(std::string name, std::string deck) {
    RunMetadata m;
    m.run.run_name = std::move(name);
    m.run.status = "running";
    m.run.argv = {"tarvosk", "run", deck};
    m.run.started_at = "2025-01-31T08:15:02.123+00:00";
    m.hardware.hostname = "node1";
    m.input_files.deck_path = std::move(deck);
    return m;
}

// The diagnostics below give 100,000 particles and 61,234 hits, shown as "61,234  (61.2%)", and
// the runtime 12.3456 s is printed rounded as 12.35 s.
RunMetadata complete(std::string name) {
    RunMetadata m = running(std::move(name), "decks/kink.toml");
    m.run.status = "complete";
    m.code.git_commit = "0123456789abcdef";
    m.code.git_dirty = true;
    m.hardware.gpu = "llvmpipe (LLVM 15.0.6, 256 bits)";
    m.outputs.radiograph_png = "images/radiograph.png";
    // Both default count specs; the processed one is what the summary's "Counts: 1024×1024
    // float32" line is read from.
    m.counts_format = run_dir::CountsFormat{run_dir::CountsBinarySpec::raw_counts(),
                                            run_dir::CountsBinarySpec::processed_counts()};
    m.diagnostics = run_dir::RunDiagnostics{100000, 61234, 0.61234, 0, 0, 0, 0};
    m.performance = run_dir::PerfInfo{12.3456};
    return m;
}

void write_metadata(const fs::path& dir, const RunMetadata& m) {
    fs::create_directories(dir);
    // A fatal assertion in a void helper only returns from the helper, so the calling test goes on
    // and a failed write also shows up as a later read error.
    ASSERT_TRUE(json::write_file(dir / "metadata.json", m.to_json()));
}

// A run with a 2 x 2 count grid.
fs::path counts_run(const std::string& name, const std::vector<float>& processed,
                    const std::vector<std::uint32_t>& raw) {
    const auto dir = fresh_dir("inspect_" + name);
    RunMetadata m = complete(name);
    // The default shapes are replaced so that four values fill each grid; analyze checks the
    // file's value count against this shape.
    m.counts_format->raw.shape = {2, 2};
    m.counts_format->processed.shape = {2, 2};
    write_metadata(dir, m);
    write_values(dir / "counts/processed_counts.bin", processed);
    write_values(dir / "counts/raw_counts.bin", raw);
    return dir;
}

}  // namespace

// Labels and colons are padded to a 17-character column: "Mean (non-zero):" is 16 characters and
// gets one space, "Run:" gets thirteen.
TEST(Inspect, FmtIntAndField) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1234567, "1,234,567"},
        {18446744073709551615ull, "18,446,744,073,709,551,615"}};
    for (const auto& [v, text] : cases) EXPECT_EQ(inspect::fmt_int(v), text);
    EXPECT_EQ(inspect::field("Mean (non-zero)", "1"), "Mean (non-zero): 1\n");
    EXPECT_EQ(inspect::field("Run", "—"), "Run:             —\n");
}

// Git shows the first seven characters of the commit plus "(dirty)", and the hit share is 61234 /
// 100000 = 61.234%, printed to one decimal.
TEST(Inspect, CompleteRunSummary) {
    const auto dir = fresh_dir("inspect_run");
    RunMetadata m = complete("r1");
    m.cli_overrides = std::vector<run_dir::CliOverrideRecord>{{"source.energy_MeV", "14.7"},
                                                              {"numerics.max_steps", "20000"}};
    m.warnings = {"Chosen dt is 6.2× above recommended minimum — accuracy may suffer"};
    write_metadata(dir, m);
    // An empty input_deck.toml beside the metadata is enough for the Deck line to name it in place
    // of the recorded deck_path.
    write_file_bytes(dir / "input_deck.toml", "");

    auto text = inspect::inspect_report(dir);
    ASSERT_TRUE(text) << text.error().report();
    EXPECT_EQ(*text,
              "Run:             r1\n"
              "Status:          complete\n"
              "Deck:            input_deck.toml\n"
              "Git:             0123456 (dirty)\n"
              "GPU:             llvmpipe (LLVM 15.0.6, 256 bits)\n"
              "Particles:       100,000\n"
              "Hits:            61,234  (61.2%)\n"
              "Runtime:         12.35 s\n"
              "Counts:          1024×1024  float32\n"
              "Image:           images/radiograph.png\n"
              "Overrides:\n"
              "  source.energy_MeV = 14.7\n"
              "  numerics.max_steps = 20000\n"
              "Warnings:\n"
              "  Chosen dt is 6.2× above recommended minimum — accuracy may suffer\n");
}

// No input_deck.toml is written here, so Deck falls back to the deck path recorded in the
// metadata; every unset block prints an em dash and empty lists print "(none)".
TEST(Inspect, RunningRunShowsDashes) {
    const auto dir = fresh_dir("inspect_running");
    write_metadata(dir, running("r2", "decks/kink.toml"));
    auto text = inspect::inspect_report(dir);
    ASSERT_TRUE(text) << text.error().report();
    EXPECT_EQ(*text,
              "Run:             r2\n"
              "Status:          running\n"
              "Deck:            decks/kink.toml\n"
              "Git:             —\n"
              "GPU:             —\n"
              "Particles:       —\n"
              "Hits:            —\n"
              "Runtime:         —\n"
              "Counts:          —\n"
              "Image:           —\n"
              "Overrides:       (none)\n"
              "Warnings:        (none)\n");
}

TEST(Inspect, SweepTable) {
    const auto dir = fresh_dir("inspect_sweep");
    sweep::SweepManifest manifest;
    manifest.deck = "kink.toml";
    manifest.params = {{"source.energy_MeV", {"5", "10", "15"}}};
    // The third point's run_dir leads outside the sweep: never read.
    manifest.runs = {{"energy_MeV_5", "energy_MeV_5", {{"source.energy_MeV", "5"}}, "complete"},
                     {"energy_MeV_10", "energy_MeV_10", {{"source.energy_MeV", "10"}}, "failed"},
                     {"energy_MeV_15", "../tarvosk_inspect_sweep/energy_MeV_5", {}, "running"},
                     {"energy_MeV_20", "energy_MeV_20", {}, "pending"}};
    manifest.started_at = "2025-01-31T08:15:02+00:00";
    write_file_bytes(dir / "sweep_manifest.json", sweep::manifest_to_json(manifest));
    // Status in the table always comes from the manifest; only this point's metadata supplies the
    // hits, hit share and runtime shown in the first row.
    RunMetadata first = complete("energy_MeV_5");
    first.diagnostics->n_hits = 1234567;
    first.diagnostics->hit_fraction = 0.5;
    first.performance->total_runtime_s = 3.14159;
    write_metadata(dir / "energy_MeV_5", first);
    // The failed point stopped before its diagnostics; the last one has a
    // truncated metadata.json.
    write_metadata(dir / "energy_MeV_10", running("energy_MeV_10", "kink.toml"));
    write_file_bytes(dir / "energy_MeV_20/metadata.json", "{\"metadata_schema_version\": 1, \"run\": {");
    // A run's metadata beside the manifest does not make it a run summary.
    write_metadata(dir, complete("top"));

    // Each column is as wide as its widest cell: Label fits "energy_MeV_10" (13), Status
    // "complete" (8), Hits "1,234,567" (9, right-aligned). The summary counts the running point
    // with the pending ones: 1 complete, 1 failed, 2 pending.
    const std::string table =
        "  #    Label          Status         Hits  Hit %  Runtime\n"
        "  ───  ─────────────  ────────  ─────────  ─────  ───────\n"
        "  1    energy_MeV_5   complete  1,234,567  50.0%   3.14 s\n"
        "  2    energy_MeV_10  failed            —      —        —\n"
        "  3    energy_MeV_15  running           —      —        —\n"
        "  4    energy_MeV_20  pending           —      —        —\n";
    // The trailing slash here and the trailing "." below must not change the sweep name, which is
    // the directory's own name; with completed_at unset Done reads "(running)".
    auto text = inspect::inspect_report(dir.string() + "/");
    ASSERT_TRUE(text) << text.error().report();
    EXPECT_EQ(*text,
              "Sweep:           tarvosk_inspect_sweep  (4 runs)\n"
              "Deck:            kink.toml\n"
              "Done:            (running)\n"
              "Runs:            1 complete  1 failed  2 pending\n"
              "\n" +
                  table);

    // With no runs the columns take their headers' widths.
    manifest.runs.clear();
    // Once completed_at is set, Done shows it verbatim.
    manifest.completed_at = "2025-01-31T09:00:00+00:00";
    write_file_bytes(dir / "sweep_manifest.json", sweep::manifest_to_json(manifest));
    text = inspect::inspect_report(dir / ".");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "Sweep:           tarvosk_inspect_sweep  (0 runs)\n"
              "Deck:            kink.toml\n"
              "Done:            2025-01-31T09:00:00+00:00\n"
              "Runs:            0 complete  0 failed  0 pending\n"
              "\n"
              "  #    Label  Status  Hits  Hit %  Runtime\n"
              "  ───  ─────  ──────  ────  ─────  ───────\n");
}

TEST(Inspect, UnreadableInputsAreErrors) {
    const auto dir = fresh_dir("inspect_bad");
    auto none = inspect::inspect_report(dir);
    ASSERT_FALSE(none);
    // An empty directory is neither kind, and the message names both files looked for.
    EXPECT_EQ(none.error().message(), "\"" + dir.string() +
                                          "\" is not a run or sweep directory\n"
                                          "(no metadata.json or sweep_manifest.json found)");

    write_file_bytes(dir / "metadata.json", "{\"metadata_schema_version\": 1, \"run\": {\"run_name\": \"x\"");
    auto truncated = inspect::inspect_report(dir);
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().message(), "Failed to parse metadata.json");
    // The chain holds the top message plus the parser's own cause.
    EXPECT_EQ(truncated.error().chain().size(), 2u);

    RunMetadata no_warnings = running("r", "d.toml");
    auto value = no_warnings.to_json();
    auto& members = std::get<json::Object>(value.storage()).members;
    // Dropping the key shows that warnings is a required field even when its list would be empty.
    std::erase_if(members, [](const auto& m) { return m.first == "warnings"; });
    write_file_bytes(dir / "metadata.json", json::to_pretty(value));
    auto missing = inspect::read_metadata(dir);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(),
              (std::vector<std::string>{"Failed to parse metadata.json", "missing field `warnings`"}));

    write_file_bytes(dir / "sweep_manifest.json",
                     "{\"sweep_schema_version\": 1, \"deck\": \"d\", \"params\": [");
    // metadata.json is still present here, yet the manifest's parse error is reported, so a
    // sweep_manifest.json takes precedence.
    auto manifest = inspect::inspect_report(dir);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message(), "Failed to parse sweep_manifest.json");

    auto no_dir = inspect::read_metadata(dir / "nowhere");
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().chain(),
              (std::vector<std::string>{"Cannot read \"" + (dir / "nowhere/metadata.json").string() + "\"",
                                        "No such file or directory (os error 2)"}));
}

TEST(Analyze, ProcessedRawAndAllZero) {
    // Processed {0, 1, 2, 5}: sum 8, three non-zero (75%), mean 2, non-zero mean 8/3 = 2.6667, and
    // std over all four pixels sqrt((4+1+0+9)/4) = 1.8708.
    const auto dir = counts_run("analyze", {0.0f, 1.0f, 2.0f, 5.0f}, {0, 3, 0, 1000000});
    auto processed = inspect::analyze_report(dir, false);
    ASSERT_TRUE(processed) << processed.error().report();
    EXPECT_EQ(*processed,
              "Analysis: analyze  (processed counts)\n"
              "\n"
              "Grid:            2×2  (4 pixels)\n"
              "Total signal:    8.0\n"
              "Non-zero:        3  (75.0%)\n"
              "Max:             5.00\n"
              "Mean (all):      2.0000\n"
              "Mean (non-zero): 2.6667\n"
              "Std:             1.8708\n"
              "Dynamic range:   2×\n");

    auto raw = inspect::analyze_report(dir, true);
    ASSERT_TRUE(raw) << raw.error().report();
    // Raw counts print integers with grouping and means with three decimals; the std 433012.269 is
    // again the population figure, dividing by all 4 pixels.
    EXPECT_EQ(*raw,
              "Analysis: analyze  (raw counts)\n"
              "\n"
              "Grid:            2×2  (4 pixels)\n"
              "Total counts:    1,000,003\n"
              "Non-zero:        2  (50.0%)\n"
              "Max count:       1000000\n"
              "Mean (all):      250000.750\n"
              "Mean (non-zero): 500001.500\n"
              "Std:             433012.269\n"
              "Dynamic range:   2×\n");

    const auto zeros = counts_run("zeros", {0.0f, 0.0f, 0.0f, 0.0f}, {0, 0, 0, 0});
    auto all_zero = inspect::analyze_report(zeros, false);
    ASSERT_TRUE(all_zero);
    // With no non-zero pixel the non-zero mean prints 0.0000 rather than a NaN, and the Dynamic
    // range line is left out.
    EXPECT_EQ(*all_zero,
              "Analysis: zeros  (processed counts)\n"
              "\n"
              "Grid:            2×2  (4 pixels)\n"
              "Total signal:    0.0\n"
              "Non-zero:        0  (0.0%)\n"
              "Max:             0.00\n"
              "Mean (all):      0.0000\n"
              "Mean (non-zero): 0.0000\n"
              "Std:             0.0000\n");
}

TEST(Analyze, ShapeAndSizeErrors) {
    // Sixteen floats are written against a 2 × 2 shape so the count check fails before any
    // statistics are computed.
    const auto dir = counts_run("shape", std::vector<float>(16, 1.0f), {1, 2, 3, 4});
    auto mismatch = inspect::analyze_report(dir, false);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "processed_counts.bin: 16 values but metadata shape 2×2 expects 4");

    // Seven bytes cannot be whole 4-byte values, which is reported ahead of the shape check.
    write_file_bytes(dir / "counts/raw_counts.bin", std::string(7, '\0'));
    auto ragged = inspect::analyze_report(dir, true);
    ASSERT_FALSE(ragged);
    EXPECT_EQ(ragged.error().message(), "raw_counts.bin size is not a multiple of 4 bytes");

    // Without counts_format there is no shape to check and no Grid line.
    RunMetadata m = running("noformat", "d.toml");
    write_metadata(dir, m);
    auto free_shape = inspect::analyze_report(dir, false);
    ASSERT_TRUE(free_shape);
    // The sixteen leftover ones from above sum to 16.0, and the Grid line is absent because there
    // is no shape.
    EXPECT_TRUE(free_shape->starts_with("Analysis: noformat  (processed counts)\n\nTotal signal:    16.0\n"))
        << *free_shape;
}

// Text from the files is shown so that it cannot act on the terminal.
TEST(Inspect, ControlCharactersAreEscaped) {
    const auto dir = fresh_dir("inspect_escapes");
    sweep::SweepManifest manifest;
    manifest.deck = "deck\x1b]0;title\x07.toml";
    manifest.params = {{"source.energy_MeV", {"5"}}};
    manifest.runs = {{"e\x1b[2J5", "e5", {{"source.energy_MeV", "5"}}, "complete"}};
    manifest.started_at = "2025-01-31T08:15:02+00:00";
    write_file_bytes(dir / "sweep_manifest.json", sweep::manifest_to_json(manifest));
    RunMetadata m = complete("run\xc2\x9b");
    m.warnings = {"bad\rwarning"};
    write_metadata(dir / "e5", m);

    auto table = inspect::inspect_report(dir);
    ASSERT_TRUE(table) << table.error().report();
    EXPECT_EQ(table->find('\x1b'), std::string::npos) << *table;
    EXPECT_NE(table->find("deck\\u{1b}]0;title\\u{7}.toml"), std::string::npos) << *table;
    EXPECT_NE(table->find("e\\u{1b}[2J5"), std::string::npos) << *table;

    auto run = inspect::inspect_report(dir / "e5");
    ASSERT_TRUE(run) << run.error().report();
    // The two-byte UTF-8 sequence is escaped as one code point, and a carriage return uses the
    // short \r form.
    EXPECT_NE(run->find("run\\u{9b}\n"), std::string::npos) << *run;
    EXPECT_NE(run->find("  bad\\rwarning\n"), std::string::npos) << *run;
}

// Count files are checked against the metadata before they are read, and an
// empty grid has no statistics to show.
TEST(Analyze, EmptyGridAndUnreadableCounts) {
    const auto dir = fresh_dir("inspect_empty_grid");
    RunMetadata m = complete("empty");
    m.counts_format->raw.shape = {0, 0};
    m.counts_format->processed.shape = {0, 0};
    write_metadata(dir, m);
    write_file_bytes(dir / "counts/processed_counts.bin", "");
    auto empty = inspect::analyze_report(dir, false);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "processed_counts.bin holds no values: there is nothing to analyse");

    fs::remove(dir / "counts/processed_counts.bin");
    // Reading /dev/zero would never reach end of file, so the file type must be checked before the
    // size or contents.
    fs::create_symlink("/dev/zero", dir / "counts/processed_counts.bin");
    auto zero = inspect::analyze_report(dir, false);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().chain().back(), "not a regular file (a character device)");
}

// --- Lineouts -------------------------------------------------------------------

// A 4-column × 3-row image over 8 × 6 mm (2 mm pixels; column centres -3, -1,
// 1, 3 mm; row centres -2, 0, 2 mm): bands pick the pixels whose centres lie
// within half the width, or the one pixel a narrow line crosses.
TEST(Lineout, BandsSumProtonsWithPoissonErrors) {
    const std::vector<float> counts{1, 2, 3, 4,  //
                                    5, 6, 7, 8,  //
                                    9, 10, 11, 12};
    const std::vector<double> i0(12, 4.0);
    // Rows hold z and columns hold y; row 0 is z = −2 mm, so "z=2" selects the last row (9 to 12).
    const inspect::LineoutImage image{counts, i0, 3, 4, 8.0, 6.0, {}};
    const struct {
        const char* at;
        std::optional<double> width;
        imaging::Quantity quantity;
        std::uint32_t band_pixels;
        double first_value, first_sigma;  // at the profile's first position
        std::size_t points;
    } cases[] = {
        {"y=0", 2.0, imaging::Quantity::Counts, 2, (2.0 + 3.0) / 2, std::sqrt(5.0) / 2, 3},
        {"y=-2.9", std::nullopt, imaging::Quantity::Counts, 1, 1.0, 1.0, 3},
        {"z=0mm", 5.0, imaging::Quantity::Fluence, 3, 15.0 / (3 * 4.0), std::sqrt(15.0) / 12.0, 4},
        {"z=2", std::nullopt, imaging::Quantity::Contrast, 1, 9.0 / 4.0 - 1.0, 3.0 / 4.0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        auto request = inspect::parse_lineout(c.at);
        ASSERT_TRUE(request) << request.error().message();
        request->width_mm = c.width;
        request->quantity = c.quantity;
        auto line = inspect::lineout(image, *request);
        ASSERT_TRUE(line) << line.error().message();
        EXPECT_EQ(line->band_pixels, c.band_pixels);
        ASSERT_EQ(line->value.size(), c.points);
        EXPECT_DOUBLE_EQ(line->value[0], c.first_value);
        EXPECT_DOUBLE_EQ(line->sigma[0], c.first_sigma);
    }
    auto request = inspect::parse_lineout("z=3.5");
    // The limits are the image edges along z (6 mm tall), not the outermost pixel centres.
    EXPECT_EQ(inspect::lineout(image, *request).error().message(),
              "z = 3.5 mm lies outside the image (-3.000 to 3.000 mm)");
    request = inspect::parse_lineout("y=0");
    request->quantity = imaging::Quantity::Contrast;
    // An empty undeflected vector is how the image says it has no I₀.
    EXPECT_EQ(inspect::lineout({counts, {}, 3, 4, 8.0, 6.0, {}}, *request).error().message(),
              "a contrast lineout needs the undeflected fluence, which this source does not have");
    EXPECT_EQ(inspect::parse_lineout("y=").error().message(),
              "--lineout expects y=VALUE or z=VALUE (mm), got \"y=\"");
    // Widths accept µm or mm suffixes and return millimetres; zero is refused.
    EXPECT_DOUBLE_EQ(*inspect::parse_width_mm("500um"), 0.5);
    EXPECT_DOUBLE_EQ(*inspect::parse_width_mm("0.25mm"), 0.25);
    EXPECT_FALSE(inspect::parse_width_mm("0"));
}

TEST(Lineout, CsvHasOneLinePerPositionAndEmptyFieldsForNoValue) {
    inspect::Lineout line;
    line.along = inspect::ImageAxis::Z;
    line.position_mm = {-1.0, 1.0};
    line.value = {std::nan(""), 0.5};
    line.sigma = {std::nan(""), 0.25};
    line.protons = {0.0, 6.0};
    line.undeflected = {0.0, 4.0};
    // A NaN value leaves both value and sigma fields empty; proton counts print without decimals;
    // the undeflected column appears only when the last argument is true.
    EXPECT_EQ(inspect::lineout_csv(line, imaging::Quantity::Contrast, true),
              "z_mm,contrast,sigma,protons,undeflected_protons\n-1,,,0,0\n1,0.5,0.25,6,4\n");
    EXPECT_EQ(inspect::lineout_csv(line, imaging::Quantity::Counts, false),
              "z_mm,counts_per_pixel,sigma,protons\n-1,,,0\n1,0.5,0.25,6\n");
}
