// Reading the legacy JSON configuration into RawConfig.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "loaders/config/legacy_json.hpp"
#include "support/files.hpp"

namespace cfg = tarvosk::loaders::config;

namespace {

std::string body(const std::string& source, const std::string& extra = "\"max_steps\": 10") {
    return "{\n  \"field_path\": \"b.bin\",\n  " + extra + ",\n  \"source\": " + source + "\n}";
}

}  // namespace

// The fixture uses the alternative key names noted beside the assertions. These must land on the
// canonical fields, while the optional entries the fixture doesn't fill stay empty.
TEST(LegacyJson, FullParallelBeamWithAliasesAndNulls) {
    auto raw = cfg::read_legacy_json(std::filesystem::path(TARVOSK_FIXTURES) / "legacy/parallel_full.json");
    // The report() text is streamed on failure, so a broken fixture shows the whole error chain
    // instead of only a false result.
    ASSERT_TRUE(raw) << raw.error().report();
    EXPECT_EQ(raw->field_path, "fields/zpinch.bin");
    EXPECT_FALSE(raw->e_field_path);
    EXPECT_EQ(raw->dt_ps, 0.25);
    EXPECT_FALSE(raw->dt);
    EXPECT_EQ(raw->max_steps, 20000u);
    EXPECT_EQ(raw->detector_bins, (cfg::RawBins{256, 128}));
    EXPECT_FALSE(raw->detector);
    EXPECT_EQ(raw->detector_response.blur_sigma_um, 35.0);
    EXPECT_EQ(raw->detector_response.background_counts, 0.0);
    EXPECT_TRUE(raw->detector_response.poisson_noise);
    EXPECT_FALSE(raw->detector_response.noise_seed);

    // get_if yields nullptr for any other alternative, and ASSERT_NE stops the test before p is
    // dereferenced.
    const auto* p = std::get_if<cfg::RawParallelBeamSource>(&raw->source);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->common.n_particles, 250000u);  // "n_protons"
    EXPECT_EQ(p->common.energy_MeV, 14.7);
    EXPECT_EQ(p->common.temperature_mev, 0.5);  // "temperature_MeV"
    EXPECT_EQ(p->common.seed, 42u);
    EXPECT_FALSE(p->common.energy_spread_percent);
    EXPECT_EQ(p->angular_spread_deg, 0.5);  // "angular_spread", read as degrees
    EXPECT_EQ(p->beam_radius_mm, 4.5);
    EXPECT_EQ(p->detector_distance_mm, 120.0);
    EXPECT_EQ(p->beam_direction, (cfg::RawVec3{1, 0, 0}));
    EXPECT_EQ(p->point_target, (cfg::RawVec3{0, 0, 0}));
}

// source_type sits last in the pencil case and first in the others, so the variant is chosen
// wherever the tag appears in the object.
TEST(LegacyJson, EachVariantReadsItsOwnKeys) {
    const std::string common = "\"n_particles\": 5, \"energy_MeV\": 3";
    {
        // A pencil source given position and aim leaves the separate direction empty.
        auto raw = cfg::parse_legacy_json(
            body("{" + common +
                 ", \"position_mm\": [1, 2, 3], \"aim_at_mm\": [0, 0, 0], \"source_type\": \"pencil\"}"));
        ASSERT_TRUE(raw) << raw.error().report();
        const auto& s = std::get<cfg::RawPencilSource>(raw->source);
        EXPECT_EQ(s.position_mm, (cfg::RawVec3{1, 2, 3}));
        EXPECT_EQ(s.aim_at_mm, (cfg::RawVec3{0, 0, 0}));
        EXPECT_FALSE(s.direction);
    }
    {
        // beam_radius_mm accompanies the point source here and the parse still succeeds.
        auto raw = cfg::parse_legacy_json(body("{\"source_type\": \"point\", " + common +
                                               ", \"cone_half_angle_deg\": 2, \"beam_radius_mm\": 9}"));
        ASSERT_TRUE(raw) << raw.error().report();
        EXPECT_EQ(std::get<cfg::RawPointSource>(raw->source).cone_half_angle_deg, 2.0);
    }
    {
        // The second argument replaces the default fragment, so it must repeat max_steps while
        // adding the detector object.
        auto raw = cfg::parse_legacy_json(
            body("{\"source_type\": \"disk\", " + common +
                     ", \"center_mm\": [-80, 0, 0], \"normal\": [0, 0, 2], \"radius_um\": 50}",
                 "\"max_steps\": 10, \"detector\": {\"width_mm\": 10, \"height_mm\": 20}"));
        ASSERT_TRUE(raw) << raw.error().report();
        const auto& s = std::get<cfg::RawDiskSource>(raw->source);
        EXPECT_EQ(s.center_mm, (cfg::RawVec3{-80, 0, 0}));
        EXPECT_EQ(s.normal, (cfg::RawVec3{0, 0, 2}));
        EXPECT_EQ(s.radius_um, 50.0);
        ASSERT_TRUE(raw->detector);  // a detector without "center_mm" reads
        EXPECT_FALSE(raw->detector->center_mm);
        EXPECT_EQ(raw->detector->width_mm, 10.0);
        EXPECT_EQ(raw->detector->height_mm, 20.0);
    }
    {
        // Only the common keys are given, yet the parallel variant still parses.
        auto raw = cfg::parse_legacy_json(body("{\"source_type\": \"parallel\", " + common + "}"));
        ASSERT_TRUE(raw) << raw.error().report();
        EXPECT_TRUE(std::holds_alternative<cfg::RawParallelBeamSource>(raw->source));
    }
}

// Positions are 1-based. A missing field is reported at the closing brace of the object lacking
// it: `{"n_particles": 1, "energy_MeV": 1}` starts at column 13, so its `}` is column 13 + 34 =
// 47. The alias n_protons counts as a second n_particles, an integral float is still refused for
// u64, and 4294967296 is one past the u32 maximum. Nesting stops at column 129 instead of
// descending through all 100000 brackets.
TEST(LegacyJson, ErrorsNameTheProblemAndItsPosition) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string src = "{\"source_type\": \"point\", \"n_particles\": 1, \"energy_MeV\": 1}";
    const Case cases[] = {
        {"{\n  \"field_path\": \"b.bin\",\n  \"source\": " + src + "\n}",
         "missing field `max_steps` at line 4 column 1"},
        {body("{\"n_particles\": 1, \"energy_MeV\": 1}"), "missing field `source_type` at line 4 column 47"},
        {body("{\"source_type\": \"point\", \"n_particles\": 1, \"n_protons\": 2, \"energy_MeV\": 1}"),
         "duplicate field `n_particles` at line 4 column 66"},
        {body("{\"n_particles\": 1, \"energy_MeV\": 1, \"source_type\": \"Parallel\"}"),
         "unknown variant `Parallel`, expected one of `parallel`, `parallel_beam`, `pencil`, `point`, `disk` "
         "at "
         "line 4 column 73"},
        {body("{\"source_type\": \"pencil\", \"n_particles\": 1.0e6, \"energy_MeV\": 1}"),
         "invalid type: floating point `1000000.0`, expected u64 at line 4 column 58"},
        {body("{\"source_type\": \"disk\", \"n_particles\": 1, \"energy_MeV\": 1, \"center_mm\": [1, 2]}"),
         "invalid length 2, expected an array of length 3 at line 4 column 90"},
        {body("{\"source_type\": \"point\", \"n_particles\": -3, \"energy_MeV\": 1}"),
         "invalid value: integer `-3`, expected u64 at line 4 column 54"},
        {body(src, "\"max_steps\": 4294967296"),
         "invalid value: integer `4294967296`, expected u32 at line 3 column 25"},
        {body(src, "\"max_steps\": 1, \"max_steps\": 2"), "duplicate field `max_steps` at line 3 column 29"},
        {body(src, "\"max_steps\": 1, \"dt_ps\": \"1\""),
         "invalid type: string \"1\", expected f64 at line 3 column 30"},
        {body("{\"source_type\": \"point\", \"n_particles\": 1}"),
         "missing field `energy_MeV` at line 4 column 54"},
        {body(src) + " x",
         "syntax error while parsing value - invalid literal; expected end of input at line 5 column 3"},
        {"[1, 2]", "invalid type: sequence, expected an object at line 1 column 6"},
        {std::string(100000, '['), "recursion limit exceeded at line 1 column 129"},
        // A number beyond double precision, without the JSON library's own tag.
        {body("{\"source_type\": \"point\", \"n_particles\": 1, \"energy_MeV\": 1e999}"),
         "number overflow parsing '1e999' at line 4 column 74"},
    };
    // Each case must fail with exactly its message; the input text is attached to any failure.
    for (const auto& c : cases) {
        auto raw = cfg::parse_legacy_json(c.text);
        ASSERT_FALSE(raw) << c.text;
        EXPECT_EQ(raw.error().message(), c.message) << c.text;
    }
}

// File errors carry two entries: the context with the quoted path, then the operating-system
// cause. A directory opens no stream and gets its own cause.
TEST(LegacyJson, FileErrorsNameThePath) {
    const auto missing = std::filesystem::path(TARVOSK_FIXTURES) / "legacy/missing.json";
    auto raw = cfg::read_legacy_json(missing);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().chain(),
              (std::vector<std::string>{"Failed to open config: \"" + missing.string() + "\"",
                                        "No such file or directory (os error 2)"}));

    const auto dir = std::filesystem::path(TARVOSK_FIXTURES) / "legacy";
    raw = cfg::read_legacy_json(dir);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().chain(),
              (std::vector<std::string>{"Failed to open config: \"" + dir.string() + "\"",
                                        "not a regular file (a directory)"}));
}

TEST(LegacyJson, PositionsHoldAcrossTheReadBuffer) {
    // A file much longer than the 8192-byte read buffer, with the fault near its end.
    std::string text = "{\n  \"field_path\": \"b.bin\",\n";
    for (int i = 0; i < 1000; ++i) text += "  \"unused_" + std::to_string(i) + "\": [1, 2, 3],\n";
    text += "  \"source\": {\"source_type\": \"point\", \"n_particles\": 1, \"energy_MeV\": true},\n";
    text += "  \"max_steps\": 1\n}";
    // Over three buffers' worth, so the fault is read only after several refills.
    ASSERT_GT(text.size(), 3 * 8192u);
    const auto path = tarvosk::testing::fresh_dir("long_config") / "long_config.json";
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // read back.
    std::ofstream(path) << text;
    auto raw = cfg::read_legacy_json(path);
    ASSERT_FALSE(raw);
    // Entry 0 is the file context; entry 1 is the parse error with its position.
    EXPECT_EQ(raw.error().chain().at(1), "invalid type: boolean `true`, expected f64 at line 1003 column 73");
    std::filesystem::remove(path);
}
