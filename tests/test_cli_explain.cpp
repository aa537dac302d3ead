// `tarvosk explain` as the built binary: a deck beside its field, run from another
// directory, with the dry-run output plan; nothing is created.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loaders/field/field_writer.hpp"
#include "support/run_binary.hpp"

namespace fs = std::filesystem;
using tarvosk::loaders::field::FieldData;
using tarvosk::loaders::field::write_field_file;
using tarvosk::testing::run_tarvosk;

namespace {

constexpr const char* kDeck = R"(name = "explain_test"

[field]
path = "field.bfld"

[source]
type = "pencil"
position_mm = [-80.0, 0.0, 0.0]
direction = [1.0, 0.0, 0.0]
energy_MeV = 14.7
n_particles = 1000

[detector]
center_mm = [100.0, 0.0, 0.0]
width_mm = 50.0
height_mm = 50.0
pixels = [512, 512]

[numerics]
dt_ps = 1.0
max_steps = 10000
)";

const std::string kRule = [] {
    std::string r;
    for (int i = 0; i < 51; ++i) r += "━";
    return r;
}();

class Explain : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tarvosk_explain_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "decks");
        fs::create_directories(root_ / "elsewhere");
        // 5 x 5 x 5 samples over a 2 cm cube (5 mm cells), uniform 1 T along z.
        FieldData f;
        f.version = 1;
        f.nx = f.ny = f.nz = 5;
        f.bounds = {-0.01f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f};
        f.b_field.assign(f.element_count(), 0.0f);
        for (std::size_t i = 2; i < f.b_field.size(); i += 3) f.b_field[i] = 1.0f;
        ASSERT_TRUE(write_field_file(root_ / "decks" / "field.bfld", f).has_value());
        std::ofstream(root_ / "decks" / "deck.toml") << kDeck;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

}  // namespace

TEST_F(Explain, DeckBesideItsFieldFromAnotherDirectoryWithPlan) {
    const fs::path elsewhere = root_ / "elsewhere";
    const auto r = run_tarvosk({"explain", "../decks/deck.toml", "-o", "out/run1/"}, elsewhere);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected =
        "Config: ../decks/deck.toml\n"
        "Field:  ../decks/field.bfld\n" +
        kRule +
        "\n"
        "Experimental setup:\n"
        "  Proton KE             : 14.70 MeV  (β = 17.50% c)\n"
        "  Source position       : (-0.0800, 0.0000, 0.0000) m\n"
        "  Field exit → detector : 90.00 mm\n"
        "  Field transit         : 381.291 ps  (20.00 mm along beam)\n"
        "  Larmor radius (Bmax)  : 556.18 mm  (1.000 T)\n"
        "  Detector pixels       : 512 × 512  (97.7 × 97.7 µm each)\n"
        "  Protons per pixel     : 1000.0 expected on the beam axis without a field\n"
        "Simulation timing:\n"
        "  dt                    : 1.000 ps  [user supplied]\n"
        "  Recommended candidates:\n"
        "    Larmor / 20         : 3.280 ns  (Bmax = 1.000 T)\n"
        "    Grid crossing / 4   : 23.831 ps  (min cell 5.00 mm)\n"
        "    Transit / max_steps : 0.038 ps  (10000 steps)\n"
        "  → minimum recommended : 23.831 ps  (smaller of Larmor / 20 and grid crossing / 4; transit not "
        "used)\n"
        "  Steps per proton      : 382 inside the field + 2 straight segments\n"
        "  Accuracy target       : 1 µm at the detector  (dt supplied: estimate only)\n"
        "  Estimated error       : 0.005 µm median, 0.005 µm max  (step doubling on 64 sampled protons through "
        "the field)\n" +
        kRule +
        "\n"
        "\n"
        "Output plan (dry-run — files not created):\n"
        "  out/run1//\n"
        "    input_deck.toml\n"
        "    resolved_config.json\n"
        "    metadata.json\n"
        "    log.txt\n"
        "    radiograph.h5\n"
        "    counts/\n"
        "      raw_counts.bin         [uint32, 512×512, 1 MiB]\n"
        "      processed_counts.bin   [float32, 512×512, 1 MiB]\n"
        "    images/\n"
        "      radiograph.png\n"
        "      radiograph_figure.png\n"
        "    tables/\n"
        "      (hits.csv with run --hits or [output] write_hits = true)\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_FALSE(fs::exists(elsewhere / "out"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(Explain, AutomaticStepAndOverridesWithoutPlan) {
    const auto r = run_tarvosk({"explain", "deck.toml", "--set", "numerics.max_steps=100"}, root_ / "decks");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Config: deck.toml\nField:  ./field.bfld\n")) << r.out;
    EXPECT_NE(r.err.find("Applying 1 CLI override(s):"), std::string::npos) << r.err;
    // 100 steps of 1 ps cover 5.2 mm of the 20 mm inside the field box.
    EXPECT_NE(r.out.find("  WARNING: step budget too small for source → detector path:\n"
                         "    Source → detector distance : 180.00 mm\n"
                         "    Max simulated distance     : 5.25 mm  (100 steps × 1.000 ps)\n"
                         "    Steps needed (inside the field + straight segments) : 384\n"
                         "    max_steps configured       : 100\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Output plan"), std::string::npos);

    // Without dt_ps the recommended step is used.
    std::string deck = kDeck;
    deck.replace(deck.find("dt_ps = 1.0\n"), 12, "");
    std::ofstream(root_ / "decks" / "auto.toml") << deck;
    const auto a = run_tarvosk({"explain", "decks/auto.toml"}, root_);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_NE(a.out.find("  dt                    : 23.831 ps  [auto]\n"), std::string::npos) << a.out;
}

// A near miss of a known key ends explain before anything is printed; a key of
// the user's own passes with a warning, and fails under --strict.
TEST_F(Explain, NearMissKeysFailOwnKeysWarn) {
    std::string deck = kDeck;
    deck.replace(deck.find("[numerics]\n"), 11, "[numerics]\nintegrator = \"rk4\"\n");
    std::ofstream(root_ / "decks" / "rk4.toml") << deck;
    deck = kDeck;
    deck.replace(deck.find("dt_ps = 1.0\n"), 12, "dt = 1.0\n");
    std::ofstream(root_ / "decks" / "dt.toml") << deck;
    deck = kDeck;
    deck.replace(deck.find("[numerics]\n"), 11, "[numerics]\nnote = \"coarse\"\n");
    std::ofstream(root_ / "decks" / "note.toml") << deck;

    const auto rk4 = run_tarvosk({"explain", "decks/rk4.toml"}, root_);
    EXPECT_EQ(rk4.status, 1);
    EXPECT_EQ(rk4.out, "");
    EXPECT_TRUE(rk4.err.ends_with("unknown variant `rk4`, expected `boris`\n")) << rk4.err;
    const auto dt = run_tarvosk({"explain", "decks/dt.toml"}, root_);
    EXPECT_EQ(dt.status, 1);
    EXPECT_TRUE(dt.err.starts_with("Error: Failed to parse deck: \"decks/dt.toml\"\n\nCaused by:\n"))
        << dt.err;
    EXPECT_TRUE(dt.err.ends_with("    unknown key `numerics.dt`: did you mean `dt_ps`?\n")) << dt.err;
    const auto note = run_tarvosk({"explain", "decks/note.toml"}, root_);
    EXPECT_EQ(note.status, 0) << note.err;
    EXPECT_NE(note.err.find("unknown key `numerics.note`\n"), std::string::npos) << note.err;
    const auto strict = run_tarvosk({"explain", "decks/note.toml", "--strict"}, root_);
    EXPECT_EQ(strict.status, 1);
    EXPECT_TRUE(strict.err.ends_with("    unknown key `numerics.note` (--strict accepts only known keys)\n"))
        << strict.err;
}

TEST_F(Explain, MissingFieldFailsAfterNamingIt) {
    fs::remove(root_ / "decks" / "field.bfld");
    const auto r = run_tarvosk({"explain", "decks/deck.toml", "-o", "out"}, root_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Config: decks/deck.toml\nField:  decks/field.bfld\n");
    EXPECT_NE(r.err.find(
                  "Error: Failed to open field file: \"decks/field.bfld\"\n\nCaused by:\n    No such file or "
                  "directory (os error 2)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(root_ / "out"));
}

TEST_F(Explain, LegacyParallelBeamGetsItsCentreAndDetectorFromDistances) {
    // No beam centre, no detector block: the beam starts 50 mm before the field
    // centre and the detector sits 100 mm beyond the exit face (x = 10 mm).
    std::ofstream(root_ / "decks" / "legacy.json") << R"({
  "field_path": "field.bfld",
  "source": {"source_type": "parallel", "n_particles": 10, "energy_MeV": 14.7,
             "beam_radius_mm": 5.0, "source_distance_mm": 50.0, "detector_distance_mm": 100.0},
  "dt_ps": 1.0,
  "max_steps": 1000
})";
    const auto r = run_tarvosk({"explain", "decks/legacy.json"}, root_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  Source radius         : 5.00 mm\n"
                         "  Source → field centre : 50.00 mm\n"
                         "  Field exit → detector : 100.00 mm\n"
                         "  Field transit "),
              std::string::npos)
        << r.out;
    // Source at x = -50 mm, detector at x = 110 mm: the 20 mm inside the field are 382
    // steps of 52.45 um, the rest two straight segments, well within 1000 steps.
    EXPECT_NE(r.out.find("  Steps per proton      : 382 inside the field + 2 straight segments\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("WARNING: step budget"), std::string::npos) << r.out;
}

// Every preset configuration, example deck and init template we ship resolves,
// finds its field (written by the build's demo_fields step, or by init beside the
// deck) and explains from a directory outside the repository, without a field cut
// at the box faces or a beam that passes beside the box: the images they make show
// no edge of the field box.
TEST(ExplainShipped, PresetsExampleDecksAndTemplatesShowNoBoxFaces) {
    const fs::path source = TARVOSK_SOURCE_DIR;
    if (!fs::exists(source / "data" / "my_field.bfld")) GTEST_SKIP() << "demo fields not generated";
    const fs::path elsewhere =
        fs::temp_directory_path() / ("tarvosk_explain_shipped_" + std::to_string(::getpid()));
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    std::vector<fs::path> inputs;
    for (const char* dir : {"data/instabilities", "data/corvane", "examples"}) {
        for (const auto& entry : fs::directory_iterator(source / dir)) {
            const auto ext = entry.path().extension();
            if (ext == ".json" || ext == ".toml") inputs.push_back(entry.path());
        }
    }
    EXPECT_EQ(inputs.size(), 16u);
    for (const char* preset : {"blank", "zpinch", "kink-strong"}) {
        const fs::path deck = elsewhere / (std::string(preset) + ".toml");
        const auto init = run_tarvosk({"init", preset, "-o", deck.string()}, elsewhere);
        ASSERT_EQ(init.status, 0) << preset << "\n" << init.err;
        inputs.push_back(deck);
    }
    for (const auto& input : inputs) {
        const auto r = run_tarvosk({"explain", input.string()}, elsewhere);
        EXPECT_EQ(r.status, 0) << input << "\n" << r.err;
        EXPECT_NE(r.out.find("  → minimum recommended : "), std::string::npos) << input;
        EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << input << "\n" << r.out;
        EXPECT_EQ(r.err.find("does not fall to zero at the field box faces"), std::string::npos)
            << input << r.err;
        EXPECT_EQ(r.err.find("wider than the field box"), std::string::npos) << input << r.err;
    }
    fs::remove_all(elsewhere);
}

// The README's gallery (made by scripts/gallery.sh) has a figure of every example
// deck, so a new deck cannot be shipped without its picture.
TEST(ExplainShipped, GalleryShowsEveryExample) {
    const fs::path source = TARVOSK_SOURCE_DIR;
    std::ifstream in(source / "README.md");
    const std::string readme((std::istreambuf_iterator<char>(in)), {});
    for (const auto& entry : fs::directory_iterator(source / "examples")) {
        if (entry.path().extension() != ".toml") continue;
        const std::string image = "docs/images/" + entry.path().stem().string() + ".png";
        EXPECT_TRUE(fs::exists(source / image)) << image << " (run scripts/gallery.sh)";
        EXPECT_NE(readme.find("](" + image + ")"), std::string::npos)
            << image << " is not in the README's gallery";
    }
}
