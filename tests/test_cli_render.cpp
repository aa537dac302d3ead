/*
 * Drives `tarvosk render` in-process in its two modes and checks the PNG pixels, the metadata and
 * the exact error texts. When the first argument is a run directory, the stored counts are
 * re-rendered with the settings saved in its metadata.json; otherwise a hits CSV is binned onto a
 * detector grid. run_fixture builds a finished run directory from fixture_metadata and two counts
 * files. read_png decodes the output to RGB so that the red byte of each pixel can be compared,
 * and render wraps the subcommand call. The error tables compare whole messages, so any change to
 * wording or to option lists must be mirrored here.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/subcommands.hpp"
#include "common/json_writer.hpp"
#include "run_dir/metadata.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/run_binary.hpp"

namespace fs = std::filesystem;
using namespace tarvosk;
using run_dir::RunMetadata;
using tarvosk::testing::fresh_dir;
using tarvosk::testing::read_file_bytes;
using tarvosk::testing::write_file_bytes;

namespace {

// Copies the in-memory bytes of each element. The size is fixed at four bytes per value, so it
// fits only 4-byte types such as the float and uint32_t elements of the two counts files written
// below.
template <typename T>
std::string bytes_of(const std::vector<T>& values) {
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());  // little-endian host
    return bytes;
}

// A decoded image held as 8-bit RGB triples, row by row. Width 0 marks a file that could not be
// opened.
struct Png {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    // Each pixel takes three bytes with red first, so pixel (row 1, col 2) of a 3-wide image
    // starts at byte (1·3+2)·3 = 15. Grayscale output has equal channels, so red alone stands for
    // the level.
    std::uint8_t red(std::uint32_t row, std::uint32_t col) const { return rgb[(row * width + col) * 3]; }
};

Png read_png(const fs::path& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Png out;
    // If libpng cannot open the file, the empty Png comes back and the callers' ASSERT_EQ on width
    // fails before any pixel is indexed.
    if (!png_image_begin_read_from_file(&image, p.c_str())) return out;
    // Setting the format after the header is read asks the simplified libpng API to convert
    // whatever is stored into three 8-bit channels. PNG_IMAGE_SIZE then sizes the buffer for that
    // format.
    image.format = PNG_FORMAT_RGB;
    out.width = image.width;
    out.height = image.height;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 lets libpng use the packed width·3 stride that red() assumes.
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) out.rgb.clear();
    return out;
}

// Runs the render subcommand in this process, taking the arguments as they follow `render` on the
// command line. A LogCapture is held for the duration of the call.
Result<int> render(std::vector<std::string> args) {
    tarvosk::testing::LogCapture quiet;
    return cli::run_render_subcommand(args);
}

// A finished run with a 2-row, 3-column grid of values 0..5, last rendered in
// linear grayscale with gamma 1.
RunMetadata fixture_metadata() {
    RunMetadata m;
    m.run = {"r", "complete", {"tarvosk", "run", "d.toml"}, "2025-01-31T08:15:02+00:00", std::nullopt, std::nullopt};
    m.hardware.hostname = "node1";
    m.input_files.deck_path = "d.toml";
    m.counts_format = run_dir::CountsFormat{run_dir::CountsBinarySpec::raw_counts(),
                                            run_dir::CountsBinarySpec::processed_counts()};
    // Both counts files share the 2-row, 3-column shape. The renderer checks each file's byte
    // count against it: 2·3·4 = 24.
    m.counts_format->raw.shape = {2, 3};
    m.counts_format->processed.shape = {2, 3};
    // These are the stored settings that a re-render without options reuses: linear scale,
    // grayscale, gamma 1 and exposure 1.
    m.render = run_dir::RenderProvenance{"gpu_detector_texture", "linear", "grayscale", 1.0f, 1.0f};
    return m;
}

// Writes metadata.json and both counts files into a fresh directory. The raw counts run 5..0, the
// reverse of the processed 0..5, so the choice of file shows in the output.
fs::path run_fixture(const std::string& name) {
    const auto dir = fresh_dir(name);
    write_file_bytes(dir / "metadata.json", json::to_pretty(fixture_metadata().to_json()));
    write_file_bytes(dir / "counts/processed_counts.bin", bytes_of(std::vector<float>{0, 1, 2, 3, 4, 5}));
    write_file_bytes(dir / "counts/raw_counts.bin", bytes_of(std::vector<std::uint32_t>{5, 4, 3, 2, 1, 0}));
    return dir;
}

}  // namespace

TEST(RenderRunDir, CustomOutputLeavesMetadataAlone) {
    const auto dir = run_fixture("custom");
    const std::string before = read_file_bytes(dir / "metadata.json");
    // An explicit -o makes this a side output. metadata.json must stay byte-identical, and the
    // default images/radiograph.png must not appear.
    auto r = render({dir.string(), "-o", (dir / "out/again.png").string()});
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(read_file_bytes(dir / "metadata.json"), before);
    EXPECT_FALSE(fs::exists(dir / "images/radiograph.png"));

    // The stored settings apply: linear grayscale, gamma 1, maximum 5.
    const Png png = read_png(dir / "out/again.png");
    ASSERT_EQ(png.width, 3u);
    ASSERT_EQ(png.height, 2u);
    // Linear grayscale with a maximum of 5 maps a value v to v/5·255, so 1 → 51, 2 → 102 and 5 →
    // 255. Counts are laid out row-major, so row 0 holds 0, 1, 2.
    const std::uint8_t expected[2][3] = {{0, 51, 102}, {153, 204, 255}};
    for (std::uint32_t row = 0; row < 2; ++row) {
        for (std::uint32_t col = 0; col < 3; ++col) EXPECT_EQ(png.red(row, col), expected[row][col]);
    }
}

TEST(RenderRunDir, DefaultOutputRecordsProvenance) {
    const auto dir = run_fixture("default");
    // Without -o the image goes to images/radiograph.png and the render block of metadata.json is
    // rewritten. Only the source changes, from the stored texture name to the counts file that was
    // read.
    ASSERT_TRUE(render({dir.string()}));
    RunMetadata expected = fixture_metadata();
    expected.render =
        run_dir::RenderProvenance{"counts/processed_counts.bin", "linear", "grayscale", 1.0f, 1.0f};
    EXPECT_EQ(read_file_bytes(dir / "metadata.json"), json::to_pretty(expected.to_json()));
    EXPECT_EQ(read_png(dir / "images/radiograph.png").width, 3u);

    // Further positionals are ignored; an unparsable number counts as not given;
    // "rcf" names the film map.
    auto r = render({dir.string(), "--counts", "raw", "extra", "-c", "rcf", "--gamma", "2", "--exposure", "x"});
    ASSERT_TRUE(r) << r.error().report();
    // --counts raw switches the source file and rcf becomes rcf_film. Gamma 2 is taken, and the
    // unparsable exposure leaves 1.0.
    expected.render = run_dir::RenderProvenance{"counts/raw_counts.bin", "linear", "rcf_film", 2.0f, 1.0f};
    EXPECT_EQ(read_file_bytes(dir / "metadata.json"), json::to_pretty(expected.to_json()));
}

TEST(RenderRunDir, Errors) {
    const auto dir = run_fixture("errors");
    // Run-directory mode has its own option list and spells the film map rcf, unlike CSV mode.
    // Absent values print as None and given ones as Some("…").
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{dir.string(), "--counts", "Raw"}, "--counts expects raw|processed, got Some(\"Raw\")"},
        {{dir.string(), "--counts"}, "--counts expects raw|processed, got None"},
        {{dir.string(), "--colormap", "rcf_films"},
         "Unknown colormap: Some(\"rcf_films\"). Use: rcf, scientific, grayscale, hot, inverted, viridis, cividis"},
        {{dir.string(), "-s"}, "Unknown scale: None. Use: linear, log, sqrt"},
        // A value before the directory makes it the positional: CSV mode.
        {{"--colormap", "hot", dir.string()}, "--hits is required"},
        // An option the mode does not know is refused, not ignored.
        {{dir.string(), "--verbose"},
         "unknown option \"--verbose\" for `tarvosk render`\nValid options: --counts, -c, --colormap, -s, --scale, "
         "--gamma, --exposure, -o, --out, --figure, --bin, --quantity, --axes"},
    };
    for (const auto& c : cases) {
        auto r = render(c.args);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }

    // Dropping the first byte leaves 23 of the 24 bytes that shape [2, 3] of 4-byte values needs.
    write_file_bytes(dir / "counts/processed_counts.bin",
                     bytes_of(std::vector<float>{0, 1, 2, 3, 4, 5}).substr(1));
    auto short_file = render({dir.string()});
    ASSERT_FALSE(short_file);
    EXPECT_EQ(short_file.error().message(),
              "counts/processed_counts.bin size does not match metadata shape [2, 3]:\n"
              "  expected 24 bytes (2×3 × 4), found 23 bytes");

    RunMetadata running = fixture_metadata();
    // The processed counts file is still 23 bytes long here. Even so, the missing counts_format is
    // what gets reported.
    running.counts_format.reset();
    write_file_bytes(dir / "metadata.json", json::to_pretty(running.to_json()));
    auto unfinished = render({dir.string()});
    ASSERT_FALSE(unfinished);
    EXPECT_EQ(unfinished.error().message(), "metadata.json has no counts_format — was this run completed?");

    // The JSON object is cut off mid-way. After all three failures, no default image has been
    // written.
    write_file_bytes(dir / "metadata.json", "{\"metadata_schema_version\": 1,");
    auto corrupt = render({dir.string()});
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().message(), "Failed to parse metadata.json");
    EXPECT_FALSE(fs::exists(dir / "images/radiograph.png"));
}

// Comments, junk and blank lines are skipped; hits bin as the engine bins
// them: one just beyond the left edge is lost, one on the right edge lands in
// the last column.
TEST(RenderCsv, BinsHitsAndWritesSidecar) {
    const auto dir = fresh_dir("render_csv");
    // Traced on the 1 mm grid from −5 to 5 mm. −5.05 falls off the left edge. 5 lands in column 9,
    // row 5. The 2.5-weight hit and the weightless 0,0 hit share column 5, row 5, for a total of
    // 3.5. 4.99,−5 with weight x counts as 1 in column 9, row 0. Spaces in the header and CRLF
    // endings are tolerated, and the malformed rows add nothing, giving total_hits 4.
    write_file_bytes(dir / "hits.csv",
                     "# exported by a test\n"
                     "# detector 10 x 10 mm\n"
                     "y_mm, z_mm ,weight,ke_MeV\r\n"
                     "-5.05,0,1,3\n"
                     "5,0,1,3\n"
                     "0,0,2.5,3\r\n"
                     "0,0\n"
                     "hello\n"
                     "1;2,3\n"
                     ",\n"
                     "nan,0\n"
                     "\xff\xfe,\x01\n"
                     "  # indented comment\n"
                     "   \n"
                     "4.99,-5,x,\n");
    // The input sidecar gives the detector size. Its source block is carried into the output
    // sidecar unchanged.
    write_file_bytes(dir / "in_meta.json",
                     R"({"detector": {"width_mm": 10, "height_mm": 10}, "source": {"n_particles": 1000}})");
    auto r = render({"--hits", (dir / "hits.csv").string(), "--meta", (dir / "in_meta.json").string(),
                     "--width", "10", "--height", "10", "--colormap", "grayscale", "--scale", "linear",
                     "--gamma", "1", "--out", (dir / "img/pic.png").string()});
    ASSERT_TRUE(r) << r.error().report();

    const Png png = read_png(dir / "img/pic.png");
    ASSERT_EQ(png.width, 10u);
    ASSERT_EQ(png.height, 10u);
    for (std::uint32_t row = 0; row < 10; ++row) {
        for (std::uint32_t col = 0; col < 10; ++col) {
            std::uint8_t want = 0;
            if (row == 5 && col == 5) want = 255;                             // 3.5 = the maximum
            // 255/3.5 ≈ 72.9, and the expected 72 shows that the level is truncated, not rounded.
            if ((row == 5 && col == 9) || (row == 0 && col == 9)) want = 72;  // 1 / 3.5
            EXPECT_EQ(png.red(row, col), want) << row << "," << col;
        }
    }
    // The sidecar is written beside the PNG as pic_meta.json, with keys sorted. The pixel pitch is
    // 10 mm over 10 pixels, which is 1000 µm.
    EXPECT_EQ(read_file_bytes(dir / "img/pic_meta.json"), R"({
  "detector": {
    "axes": {
      "col": "y_mm",
      "row": "z_mm"
    },
    "height_mm": 10.0,
    "pixel_pitch_y_um": 1000.0,
    "pixel_pitch_z_um": 1000.0,
    "width_mm": 10.0,
    "y_range_mm": [
      -5.0,
      5.0
    ],
    "z_range_mm": [
      -5.0,
      5.0
    ]
  },
  "detector_response": {
    "background_counts": 0.0,
    "blur_sigma_um": 0.0,
    "poisson_noise": false
  },
  "image": {
    "colorbar_width_px": 0,
    "colormap": "grayscale",
    "data_height_px": 10,
    "data_width_px": 10,
    "max_count": 3.5,
    "png_height_px": 10,
    "png_width_px": 10,
    "scale": "linear",
    "total_hits": 4
  },
  "render": {
    "colorbar": false,
    "exposure": 1.0,
    "gamma": 1.0,
    "normalization": "max",
    "render_source": "csv_hits",
    "zero_count_color": [
      0,
      0,
      0
    ]
  },
  "source": {
    "n_particles": 1000
  }
})");
}

TEST(RenderCsv, ImageSizeFollowsTheDetector) {
    const auto dir = fresh_dir("render_size");
    write_file_bytes(dir / "hits.csv", "z_mm,y_mm\n0,0\n");
    const std::string hits = (dir / "hits.csv").string();
    // With no --width or --height the image is 1024 pixels wide, and the height follows the
    // detector's aspect: 250 × 125 mm gives 1024 × 512. Without --out the PNG goes next to the
    // CSV, and no sidecar is written for this run.
    ASSERT_TRUE(render({"--hits", hits, "--detector-width-mm", "250", "--detector-height-mm", "125"}));
    const Png png = read_png(dir / "radiograph.png");  // beside the CSV
    EXPECT_EQ(png.width, 1024u);
    EXPECT_EQ(png.height, 512u);
    EXPECT_FALSE(fs::exists(dir / "radiograph_meta.json"));

    // The half extents of an export sidecar, in metres; only --height given.
    write_file_bytes(dir / "m.json", R"({"detector_extent_m": [0.05, 0.0125]})");
    // detector_extent_m holds half extents, so the detector is 100 × 25 mm. --height 100 (the plus
    // sign parses) then sets the width to 100·4 = 400 to keep that aspect.
    ASSERT_TRUE(render({"--hits", hits, "--meta", (dir / "m.json").string(), "--height", "+100", "--out",
                        (dir / "h.png").string()}));
    EXPECT_EQ(read_png(dir / "h.png").width, 400u);
}

TEST(RenderCsv, Errors) {
    const auto dir = fresh_dir("render_csv_errors");
    // The header names z rather than z_mm, so every case that reaches the table fails on the
    // missing column.
    write_file_bytes(dir / "hits.csv", "y_mm,z\n1,2\n");
    write_file_bytes(dir / "comments.csv", "# only\n# comments\n");
    write_file_bytes(dir / "bad.json", "{\"detector\": ");
    write_file_bytes(dir / "nogeo.json", "{\"detector\": {\"width_mm\": 10}}");
    write_file_bytes(dir / "short.json", "{\"detector_extent_m\": [0.1]}");
    // A repeated key makes the sidecar fail to parse; neither value is taken.
    write_file_bytes(dir / "dup.json", R"({"detector_extent_m": [0.1, 0.1], "detector_extent_m": [1, 1]})");
    write_file_bytes(dir / "nan.json", R"({"detector": {"width_mm": -10, "height_mm": 10}})");
    const std::string hits = (dir / "hits.csv").string();
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "--hits is required"},
        {{"--scale", "linear"}, "--hits is required"},
        {{"--hitz", hits, "--bins", "5"},
         "unknown option \"--hitz\" for `tarvosk render`: did you mean `--hits`?\nunknown option \"--bins\" for "
         "`tarvosk render`\nValid options: --hits, --meta, --detector-width-mm, --detector-height-mm, --out, "
         "--width, --height, --colormap, --scale, --gamma, --exposure, --blur-sigma-um, --background, --noise-seed, "
         "--poisson-noise, --figure, -h, --help"},
        {{"--hits", hits, "--colormap", "rcf"},
         "Unknown colormap: Some(\"rcf\"). Use: rcf_film, scientific, grayscale, hot, inverted, viridis, cividis"},
        {{"--hits", hits, "--scale"}, "Unknown scale: None. Use: linear, log, sqrt"},
        {{"--hits", hits, "--detector-width-mm", "10"},
         "Provide --meta or both --detector-width-mm and --detector-height-mm"},
        {{"--hits", hits, "--meta", (dir / "bad.json").string()},
         "Failed to parse meta JSON: \"" + (dir / "bad.json").string() + "\""},
        {{"--hits", hits, "--meta", (dir / "missing.json").string()},
         "Failed to read meta JSON: \"" + (dir / "missing.json").string() + "\""},
        {{"--hits", hits, "--meta", (dir / "dup.json").string()},
         "Failed to parse meta JSON: \"" + (dir / "dup.json").string() + "\""},
        {{"--hits", hits, "--meta", (dir / "nogeo.json").string()},
         "meta JSON has no detector geometry (expected detector.width_mm or detector_extent_m)"},
        {{"--hits", hits, "--meta", (dir / "short.json").string()}, "detector_extent_m[1] missing"},
        {{"--hits", hits, "--detector-width-mm", "10", "--detector-height-mm", "10"},
         "CSV missing 'z_mm' column"},
        {{"--hits", (dir / "comments.csv").string(), "--detector-width-mm", "1", "--detector-height-mm", "1"},
         "CSV has no header row"},
        {{"--hits", (dir / "none.csv").string(), "--detector-width-mm", "1", "--detector-height-mm", "1"},
         "Cannot open hits CSV: \"" + (dir / "none.csv").string() + "\""},
        // A degenerate detector would otherwise ask for a 1024 x 10^12 image,
        // and NaN sizes would bin nothing.
        {{"--hits", hits, "--detector-width-mm", "0", "--detector-height-mm", "1"},
         "Invalid `--detector-width-mm` = 0.0: must be a finite length greater than 0 and at most 1e12 mm"},
        {{"--hits", hits, "--detector-width-mm", "nan", "--detector-height-mm", "1"},
         "Invalid `--detector-width-mm` = NaN: must be a finite length greater than 0 and at most 1e12 mm"},
        {{"--hits", hits, "--detector-width-mm", "10", "--detector-height-mm", "-1"},
         "Invalid `--detector-height-mm` = -1.0: must be a finite length greater than 0 and at most 1e12 mm"},
        {{"--hits", hits, "--detector-width-mm", "10", "--detector-height-mm", "inf"},
         "Invalid `--detector-height-mm` = inf: must be a finite length greater than 0 and at most 1e12 mm"},
        {{"--hits", hits, "--meta", (dir / "nan.json").string()},
         "Invalid `detector.width_mm` = -10.0: must be a finite length greater than 0 and at most 1e12 mm"},
        {{"--hits", hits, "--detector-width-mm", "1", "--detector-height-mm", "1", "--background", "1e39"},
         "--background must be a finite number of counts ≥ 0, got 1e39"},
        {{"--hits", hits, "--detector-width-mm", "1", "--detector-height-mm", "1", "--blur-sigma-um", "-3"},
         "Invalid `--blur-sigma-um` = -3.0: must be a finite number of at least 0"},
    };
    for (const auto& c : cases) {
        auto r = render(c.args);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // -h succeeds even though hits.csv lacks z_mm, so help returns before the table is read.
    EXPECT_TRUE(render({"--hits", hits, "-h"}));
}

// Numbers that parse but cannot make an image are refused before the table is
// read, naming the option (or sidecar key) and the value; text that does not
// parse still counts as not given.
TEST(RenderCsv, NumbersRefusedWithOptionAndValue) {
    const auto dir = fresh_dir("render_csv_numbers");
    write_file_bytes(dir / "hits.csv", "y_mm,z_mm\n0,0\n");
    write_file_bytes(dir / "neg.json", "{\"detector\": {\"width_mm\": -10, \"height_mm\": 10}}");
    const std::string hits = (dir / "hits.csv").string();
    const std::vector<std::string> size = {"--detector-width-mm", "10", "--detector-height-mm", "10"};
    const std::string length = "must be a finite length greater than 0 and at most 1e12 mm";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--detector-width-mm", "nan", "--detector-height-mm", "10"},
         "Invalid `--detector-width-mm` = NaN: " + length},
        {{"--detector-width-mm", "10", "--detector-height-mm", "-5"},
         "Invalid `--detector-height-mm` = -5.0: " + length},
        {{"--detector-width-mm", "inf", "--detector-height-mm", "10"},
         "Invalid `--detector-width-mm` = inf: " + length},
        {{"--meta", (dir / "neg.json").string()}, "Invalid `detector.width_mm` = -10.0: " + length},
        {{"--width", "0"}, "Invalid `--width` = 0: must be at least 1"},
        {{"--height", "0"}, "Invalid `--height` = 0: must be at least 1"},
        {{"--gamma", "0"}, "Invalid `--gamma` = 0.0: must be a finite number greater than 0"},
        {{"--gamma", "nan"}, "Invalid `--gamma` = NaN: must be a finite number greater than 0"},
        {{"--exposure", "-1"}, "Invalid `--exposure` = -1.0: must be a finite number of at least 0"},
        {{"--blur-sigma-um", "-3"},
         "Invalid `--blur-sigma-um` = -3.0: must be a finite number of at least 0"},
        {{"--background", "inf", "--poisson-noise"},
         "Invalid `--background` = inf: must be a finite number of at least 0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--hits", hits};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Cases that set the detector geometry themselves, through a detector option or --meta,
        // get no default size appended. All others get 10 × 10 mm, so the geometry check cannot
        // fail before the option under test is checked.
        if (c.args.front().find("detector") == std::string::npos && c.args.front() != "--meta") {
            args.insert(args.end(), size.begin(), size.end());
        }
        auto r = render(args);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // No refused case leaves a PNG behind.
    EXPECT_FALSE(fs::exists(dir / "radiograph.png"));
    // Text that is no number at all keeps its default, as before.
    std::vector<std::string> args = {"--hits", hits, "--gamma", "abc", "--background", "x"};
    args.insert(args.end(), size.begin(), size.end());
    // Unparsable text for gamma and background falls back to the defaults, so this render
    // succeeds.
    EXPECT_TRUE(render(args));

    const auto run = run_fixture("render_run_numbers");
    // Run-directory mode checks the exposure the same way and writes no image when it is refused.
    auto r = render({run.string(), "--exposure", "nan"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid `--exposure` = NaN: must be a finite number of at least 0");
    EXPECT_FALSE(fs::exists(run / "images/radiograph.png"));
}
