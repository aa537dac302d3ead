// Resolving decks and legacy JSON configurations into SimConfig.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "loaders/config/deck.hpp"
#include "loaders/config/legacy_json.hpp"
#include "loaders/config/sim_config.hpp"
#include "setup/simulation.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace cfg = tarvosk::loaders::config;
using tarvosk::overrides::ConfigOverride;

namespace {

// A configuration as setup::load resolves it (no run: no seed drawn, nothing narrated).
tarvosk::Result<tarvosk::setup::LoadedSimulation> load_resolved(const std::filesystem::path& path,
                                                                 std::span<const ConfigOverride> list = {}) {
    // Every other load option keeps its default value; only run is switched off.
    tarvosk::setup::LoadOptions options;
    options.run = false;
    return tarvosk::setup::load(path, list, options, tarvosk::setup::Stage::Config);
}

tarvosk::Result<cfg::SimConfig> load_config_only(const std::filesystem::path& path,
                                                 std::span<const ConfigOverride> list = {}) {
    auto sim = load_resolved(path, list);
    // A failed load passes its error through unchanged, so callers can check the whole chain of
    // messages, as the Loading tests do.
    if (!sim) return std::unexpected(std::move(sim.error()));
    // Only the resolved configuration is kept. The rest of the LoadedSimulation, including its
    // warnings, is dropped, which is why WarningsKeptForTheRun calls load_resolved instead.
    return std::move(sim->config);
}

}  // namespace

namespace {

// A minimal valid deck of the given source type.
cfg::DeckConfig deck_of(const std::string& type) {
    // Both position_mm (-50 mm on x) and center_mm (-80 mm on x) are set whatever the type. Point
    // and pencil then find a position and disk finds a centre, and each type leaves alone the keys
    // it does not use.
    cfg::DeckConfig d;
    d.field.path = "field.bin";
    d.source.type = type;
    d.source.n_particles = 1000;
    d.source.energy_MeV = 14.7;
    d.source.beam_radius_mm = 5.0;
    d.source.position_mm = cfg::DeckVec3{-50, 0, 0};
    d.source.center_mm = cfg::DeckVec3{-80, 0, 0};
    // Only pencil gets a direction, because pencil refuses to resolve without a direction or
    // aim_at_mm, while the other types fall back to +x (see
    // DirectionsKeptForParallelNormalisedOtherwise).
    if (type == "pencil") d.source.direction = cfg::DeckVec3{1, 0, 0};
    // The detector sits at +100 mm on x, past both source points, with a 50 by 40 mm face. Its
    // normal and up are left at their defaults.
    d.detector.center_mm = {100, 0, 0};
    d.detector.width_mm = 50;
    d.detector.height_mm = 40;
    return d;
}

cfg::RawConfig raw_of(const std::string& text) {
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value. A parse failure is recorded with the parser's report, and an empty RawConfig is
    // returned so the test can go on.
    auto raw = cfg::parse_legacy_json(text);
    EXPECT_TRUE(raw) << raw.error().report();
    return raw ? *raw : cfg::RawConfig{};
}

std::string json_config(const std::string& source, const std::string& extra = "") {
    // extra is spliced right after max_steps, so it must be empty or start with a comma, and
    // source must be a complete JSON object. For example extra ", "dt": 1" gives {"field_path":
    // "f.bin", "max_steps": 7, "dt": 1, "source": {...}}.
    return "{\"field_path\": \"f.bin\", \"max_steps\": 7" + extra + ", \"source\": " + source + "}";
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps line endings as stored, so the byte-for-byte comparisons with resolved
    // fixtures are not altered by newline translation.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

cfg::Vec3f direction_of(const cfg::SimConfig& c) {
    // The lambda is instantiated for every alternative of the geometry variant, so this compiles
    // only while each geometry type has a direction member.
    return std::visit([](const auto& g) { return g.direction; }, c.source.geometry);
}

}  // namespace

TEST(DeckConversion, RefusalsInTheOrderAUserMeetsThem) {
    struct Case {
        const char* what;
        std::function<void(cfg::DeckConfig&)> edit;
        std::string message;
    };
    // Each case starts from the valid pencil deck, applies one edit and expects the exact refusal.
    // The order follows the order in which the resolution checks, so a case with two faults pins
    // which check runs first.
    const std::vector<Case> cases = {
        {"n_particles above u32", [](auto& d) { d.source.n_particles = 4294967296ull; },
         "n_particles exceeds u32 max"},
        {"count checked before type",
         [](auto& d) {
             // 1 << 40 is beyond u32 and the type is also unknown. The count message wins, showing
             // the count is checked before the type is looked up.
             d.source.n_particles = 1ull << 40;
             d.source.type = "x";
         },
         "n_particles exceeds u32 max"},
        {"capital P", [](auto& d) { d.source.type = "Parallel"; },
         "Unknown source type: \"Parallel\". Use: parallel, pencil, point, disk"},
        {"legacy spelling", [](auto& d) { d.source.type = "parallel_beam"; },
         "Unknown source type: \"parallel_beam\". Use: parallel, pencil, point, disk"},
        {"disk centre",
         [](auto& d) {
             // A disk takes its origin from center_mm and ignores position_mm, so removing the
             // centre leaves it with none.
             d.source.type = "disk";
             d.source.center_mm.reset();
         },
         "source type \"disk\" requires center_mm"},
        {"point position",
         [](auto& d) {
             // A point takes its origin from position_mm; the base deck's center_mm does not stand
             // in for it.
             d.source.type = "point";
             d.source.position_mm.reset();
         },
         "source type \"point\" requires position_mm"},
        {"pencil position", [](auto& d) { d.source.position_mm.reset(); },
         "source type \"pencil\" requires position_mm"},
        {"pencil needs a direction", [](auto& d) { d.source.direction.reset(); },
         "source type \"pencil\": requires direction or aim_at_mm"},
        {"both",
         [](auto& d) {
             // The base pencil deck already has direction (1, 0, 0), so adding an aim gives both
             // keys at once.
             d.source.aim_at_mm = cfg::DeckVec3{0, 0, 0};
         },
         "source type \"pencil\": specify either direction or aim_at_mm, not both"},
        {"zero direction",
         [](auto& d) {
             // A zero pencil direction fails in the source type's own check, whose wording differs
             // from the generic zero-length refusal a parallel beam gets.
             d.source.direction = cfg::DeckVec3{0, 0, 0};
         },
         "source type \"pencil\": direction has zero length"},
        {"aim at the source itself",
         [](auto& d) {
             // A disk aims from its centre (-80, 0, 0), so aiming at that same point gives the
             // zero vector (0, 0, 0).
             d.source.type = "disk";
             // The base direction is removed first, so the both-keys refusal does not fire before
             // the zero-aim one.
             d.source.direction.reset();
             d.source.aim_at_mm = cfg::DeckVec3{-80, 0, 0};
         },
         "source type \"disk\": aim_at_mm equals the source position, so it gives no direction"},
    };
    for (const auto& c : cases) {
        cfg::DeckConfig d = deck_of("pencil");
        c.edit(d);
        auto r = cfg::SimConfig::from_deck(d);
        // ASSERT ends the test if a case resolves unexpectedly, so error() is never read from a
        // successful result.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
    cfg::DeckConfig d = deck_of("pencil");
    // 4294967295 is the largest u32 value and must still resolve, so the bound is inclusive, while
    // one more (the first case) is refused.
    d.source.n_particles = 4294967295ull;
    auto r = cfg::SimConfig::from_deck(d);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->source.n_particles, 4294967295u);
}

// Every number is checked where it enters: the message names the key and the
// value as written. One case per kind of fault, on the source types that use the key.
TEST(DeckConversion, NumbersRefusedWithKeyAndValue) {
    struct Case {
        const char* type;
        std::function<void(cfg::DeckConfig&)> edit;
        std::string message;
    };
    const double nan = std::nan("");
    const double inf = INFINITY;
    // energy_MeV, temperature_MeV and cutoff_mev share this range text, so all three share one
    // valid range.
    const std::string positive_energy = "must be a finite number greater than 0 and at most 1e9 MeV";
    const std::vector<Case> cases = {
        {"point", [&](auto& d) { d.field.scale_B = nan; },
         "Invalid `field.scale_B` = NaN: must be a finite number (within single precision)"},
        {"point", [&](auto& d) { d.field.scale_E = 1e300; },
         "Invalid `field.scale_E` = 1e300: must be a finite number (within single precision)"},
        {"point", [](auto& d) { d.source.n_particles = 0; },
         "Invalid `source.n_particles` = 0: must be at least 1"},
        {"point", [&](auto& d) { d.source.energy_MeV = nan; },
         "Invalid `source.energy_MeV` = NaN: " + positive_energy},
        {"point", [&](auto& d) { d.source.energy_MeV = inf; },
         "Invalid `source.energy_MeV` = inf: " + positive_energy},
        {"point", [](auto& d) { d.source.energy_MeV = -5; },
         "Invalid `source.energy_MeV` = -5.0: " + positive_energy},
        {"point", [](auto& d) { d.source.energy_MeV = 0; },
         "Invalid `source.energy_MeV` = 0.0: " + positive_energy},
        {"point", [](auto& d) { d.source.energy_MeV = 1e300; },
         "Invalid `source.energy_MeV` = 1e300: " + positive_energy},
        {"point", [&](auto& d) { d.source.energy_spread_percent = nan; },
         "Invalid `source.energy_spread_percent` = NaN: must be a finite number from 0 % to 1000 %"},
        {"point", [](auto& d) { d.source.energy_spread_percent = 1e305; },
         "Invalid `source.energy_spread_percent` = 1e305: must be a finite number from 0 % to 1000 %"},
        {"point", [](auto& d) { d.source.temperature_MeV = -1; },
         "Invalid `source.temperature_MeV` = -1.0: " + positive_energy},
        {"point", [](auto& d) { d.source.cutoff_mev = 0; },
         "Invalid `source.cutoff_mev` = 0.0: " + positive_energy},
        {"point",
         [&](auto& d) {
             // Vector messages print every component as written, so the faulty one can be spotted
             // in place.
             d.source.position_mm = cfg::DeckVec3{nan, 0, 0};
         },
         "Invalid `source.position_mm` = [NaN, 0.0, 0.0]: every component must be a finite number within "
         "±1e12 mm"},
        {"point", [](auto& d) { d.source.cone_half_angle_deg = 181; },
         "Invalid `source.cone_half_angle_deg` = 181.0: must be a finite number from 0 deg to 180 deg"},
        {"disk", [](auto& d) { d.source.cone_half_angle_deg = -1; },
         "Invalid `source.cone_half_angle_deg` = -1.0: must be a finite number from 0 deg to 180 deg"},
        {"disk", [](auto& d) { d.source.radius_um = -1; },
         "Invalid `source.radius_um` = -1.0: must be a finite length of at least 0 and at most 1e15 um"},
        {"point",
         [&](auto& d) {
             // direction gets the finiteness check but not the ±1e12 mm bound that positions have.
             d.source.direction = cfg::DeckVec3{nan, 1, 0};
         },
         "Invalid `source.direction` = [NaN, 1.0, 0.0]: every component must be a finite number"},
        {"point",
         [](auto& d) {
             // 1e300 is finite as a double yet refused, so this finiteness check is at least as
             // strict as single precision. The legacy normal 1e39 below is refused the same way.
             d.source.direction = cfg::DeckVec3{1e300, 0, 0};
         },
         "Invalid `source.direction` = [1e300, 0.0, 0.0]: every component must be a finite number"},
        {"point",
         [](auto& d) {
             // Each component fits a float, so this passes the component check and is refused by a
             // separate check on the vector's length.
             d.source.direction = cfg::DeckVec3{1e20, 1e20, 0};
         },
         "Invalid `source.direction` = [1e20, 1e20, 0.0]: its length overflows single precision"},
        {"point",
         [&](auto& d) {
             // aim_at_mm is a position, so it gets the same ±1e12 mm bound as position_mm.
             d.source.aim_at_mm = cfg::DeckVec3{inf, 0, 0};
         },
         "Invalid `source.aim_at_mm` = [inf, 0.0, 0.0]: every component must be a finite number within "
         "±1e12 mm"},
        {"parallel",
         [](auto& d) {
             // Parallel keeps its direction unnormalised (see the next test), but a zero vector is
             // still refused.
             d.source.direction = cfg::DeckVec3{0, 0, 0};
         },
         "Invalid `source.direction` = [0.0, 0.0, 0.0]: a direction must not have zero length"},
        {"parallel", [&](auto& d) { d.source.beam_radius_mm = nan; },
         "Invalid `source.beam_radius_mm` = NaN: must be a finite length of at least 0 and at most 1e12 mm"},
        {"parallel", [](auto& d) { d.source.source_distance_mm = -1; },
         "Invalid `source.source_distance_mm` = -1.0: must be a finite length of at least 0 and at most "
         "1e12 mm"},
        {"parallel", [](auto& d) { d.source.angular_spread_deg = 200; },
         "Invalid `source.angular_spread_deg` = 200.0: must be a finite number from 0 deg to 180 deg"},
        {"parallel",
         [&](auto& d) {
             // 1e13 mm is past the ±1e12 mm bound. Here the value is printed in full decimal,
             // where 1e300 and 1e20 above keep exponent form.
             d.source.center_mm = cfg::DeckVec3{0, 0, 1e13};
         },
         "Invalid `source.center_mm` = [0.0, 0.0, 10000000000000.0]: every component must be a finite number "
         "within "
         "±1e12 mm"},
        {"point",
         [&](auto& d) {
             d.detector.center_mm = {nan, 0, 0};
         },
         "Invalid `detector.center_mm` = [NaN, 0.0, 0.0]: every component must be a finite number within "
         "±1e12 mm"},
        {"point",
         [](auto& d) {
             // The detector normal is refused at zero length just like a source direction.
             d.detector.normal = {0, 0, 0};
         },
         "Invalid `detector.normal` = [0.0, 0.0, 0.0]: a direction must not have zero length"},
        {"point",
         [](auto& d) {
             // (-3, 0, 0) points opposite the default normal (1, 0, 0). It is still refused, so
             // the check catches either sign, and the message quotes the normal it was compared
             // with.
             d.detector.up = {-3, 0, 0};
         },
         "Invalid `detector.up` = [-3.0, 0.0, 0.0]: must not be parallel to `detector.normal` = [1.0, 0.0, "
         "0.0] (the image axes come from both)"},
        {"point", [](auto& d) { d.detector.width_mm = 0; },
         "Invalid `detector.width_mm` = 0.0: must be a finite length greater than 0 and at most 1e12 mm"},
        {"point", [](auto& d) { d.detector.height_mm = -40; },
         "Invalid `detector.height_mm` = -40.0: must be a finite length greater than 0 and at most 1e12 mm"},
        {"point", [&](auto& d) { d.numerics.dt_ps = nan; },
         "Invalid `numerics.dt_ps` = NaN: must be a finite time step greater than 0 and at most 1e9 ps"},
        {"point", [](auto& d) { d.numerics.dt_ps = 0; },
         "Invalid `numerics.dt_ps` = 0.0: must be a finite time step greater than 0 and at most 1e9 ps"},
        {"point", [](auto& d) { d.numerics.dt_ps = 1e-40; },
         "Invalid `numerics.dt_ps` = 1e-40: must be a finite time step greater than 0 and at most 1e9 ps"},
        {"point", [](auto& d) { d.numerics.max_steps = 0u; },
         "Invalid `numerics.max_steps` = 0: must be at least 1"},
        {"point", [&](auto& d) { d.detector_response.blur_sigma_um = -1; },
         "Invalid `detector_response.blur_sigma_um` = -1.0: must be a finite number of at least 0"},
        {"point", [&](auto& d) { d.detector_response.background_counts = inf; },
         "Invalid `detector_response.background_counts` = inf: must be a finite number of at least 0 (within "
         "single precision)"},
        // Infinite as the f32 it is added as.
        {"point", [&](auto& d) { d.detector_response.background_counts = 1e39; },
         "Invalid `detector_response.background_counts` = 1e39: must be a finite number of at least 0 "
         "(within "
         "single precision)"},
    };
    for (const auto& c : cases) {
        // Each case builds the base deck of its own type, so a key is tested only on a type that
        // reads it.
        cfg::DeckConfig d = deck_of(c.type);
        c.edit(d);
        auto r = cfg::SimConfig::from_deck(d);
        // With no description field, the expected message doubles as the failure label.
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Keys a source type does not use are not checked; the limits themselves pass.
    cfg::DeckConfig d = deck_of("pencil");
    // The cases above show radius_um checked on disk and cone_half_angle_deg on point and disk,
    // and angular_spread_deg on parallel. A pencil reads none of the three, so even these bad
    // values pass.
    d.source.radius_um = -1;
    d.source.cone_half_angle_deg = 500;
    d.source.angular_spread_deg = nan;
    // cutoff_mev and dt_ps sit exactly on their upper limit of 1e9, and max_steps on its lower
    // limit of 1, so both ends are inclusive.
    d.source.cutoff_mev = 1e9;
    d.numerics.dt_ps = 1e9;
    d.numerics.max_steps = 1u;
    // (1, 1e-3, 0) is off the normal (1, 0, 0) by about 0.06 degrees, which is enough to pass.
    d.detector.up = {1, 1e-3, 0};  // nearly, but not, parallel to the normal
    // gtest evaluates the streamed message only on failure, so error() is called, and from_deck
    // run a second time, only when the deck was refused.
    EXPECT_TRUE(cfg::SimConfig::from_deck(d)) << cfg::SimConfig::from_deck(d).error().message();
}

TEST(DeckConversion, DirectionsKeptForParallelNormalisedOtherwise) {
    struct Case {
        std::string type;
        std::optional<cfg::DeckVec3> direction, aim_at_mm;
        cfg::Vec3f expected;
    };
    // Parallel keeps (2, 0, 0) as given. Pencil and point normalise, e.g. (0, 0, -3) becomes (0,
    // 0, -1). The pencil at (-50, 0, 0) aiming at (-50, 30, 40) gets (0, 30, 40)/50 = (0, 0.6,
    // 0.8), and the disk at (-80, 0, 0) aiming at the origin gets (80, 0, 0)/80 = (1, 0, 0). Rows
    // with neither key fall back to +x.
    const Case cases[] = {
        {"parallel", cfg::DeckVec3{2, 0, 0}, std::nullopt, {2, 0, 0}},
        {"parallel", std::nullopt, std::nullopt, {1, 0, 0}},
        {"pencil", cfg::DeckVec3{2, 0, 0}, std::nullopt, {1, 0, 0}},
        {"pencil", std::nullopt, cfg::DeckVec3{-50, 30, 40}, {0, 0.6f, 0.8f}},
        {"point", std::nullopt, std::nullopt, {1, 0, 0}},
        {"point", cfg::DeckVec3{0, 0, -3}, std::nullopt, {0, 0, -1}},
        {"disk", std::nullopt, cfg::DeckVec3{0, 0, 0}, {1, 0, 0}},
        {"disk", std::nullopt, std::nullopt, {1, 0, 0}},
    };
    for (const auto& c : cases) {
        cfg::DeckConfig d = deck_of(c.type);
        // Both keys are overwritten, including the base pencil direction, so each row alone
        // decides direction and aim.
        d.source.direction = c.direction;
        d.source.aim_at_mm = c.aim_at_mm;
        auto r = cfg::SimConfig::from_deck(d);
        ASSERT_TRUE(r) << c.type << ": " << r.error().report();
        // geometry_tag gives the deck's type name, confirming which variant alternative the
        // resolution chose.
        EXPECT_EQ(cfg::geometry_tag(r->source.geometry), c.type);
        const cfg::Vec3f got = direction_of(*r);
        // The tolerance allows for float rounding in normalisation, e.g. 0.6f and 0.8f.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6f) << c.type << " component " << i;
    }
}

TEST(DeckConversion, UnitsAndDefaults) {
    // The capture must exist before from_deck runs so that the default-radius warning is recorded.
    tarvosk::testing::LogCapture capture;
    cfg::DeckConfig d = deck_of("parallel");
    // Without beam_radius_mm the parallel source defaults to 30 mm, stored as 0.03 m. It logs one
    // warning, the only line this capture sees.
    d.source.beam_radius_mm.reset();
    d.source.center_mm.reset();
    d.source.angular_spread_deg = 1.0;
    d.source.source_distance_mm = 250;
    // 1 ps becomes 1e-12 s and is flagged as supplied.
    d.numerics.dt_ps = 1.0;
    auto r = cfg::SimConfig::from_deck(d);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->dt_s, 1e-12);
    EXPECT_TRUE(r->dt_was_supplied);
    // No max_steps is given, so the default of 10000 applies.
    EXPECT_EQ(r->max_steps, 10000u);
    EXPECT_EQ(r->scale_b, 1.0);
    EXPECT_EQ(r->scale_e, 0.0);  // the deck's default, unlike the legacy format
    const auto& g = std::get<cfg::ParallelGeometry>(r->source.geometry);
    EXPECT_EQ(g.radius_m, 0.03);
    // 1 degree times π/180, rounded to float, is 0.017453292f.
    EXPECT_EQ(g.angular_spread_rad, 0.017453292f);
    EXPECT_FALSE(g.center_m);
    EXPECT_EQ(r->source.source_distance_m, 0.25);
    // The centre 100 mm becomes 0.1 m. distance_m stays empty because the deck places the detector
    // by centre, not by the legacy distance.
    EXPECT_EQ(r->detector.center_m, (cfg::Vec3d{0.1, 0.0, 0.0}));
    EXPECT_FALSE(r->detector.distance_m);
    EXPECT_EQ(r->detector.width_m, 0.05);
    // No pixel count is given, so the grid defaults to 1024 by 1024.
    EXPECT_EQ(r->detector.pixels, (std::array<std::uint32_t, 2>{1024, 1024}));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, tarvosk::log::Level::Warn);
    EXPECT_EQ(capture.lines()[0].target, "tarvosk::loaders::config");
    EXPECT_EQ(capture.lines()[0].message, "Deck: beam_radius_mm not set, defaulting to 30 mm");

    // Reassigning d discards every edit above. The base deck has no dt_ps, so the disk resolves
    // with dt_s 0.0 and dt_was_supplied false.
    d = deck_of("disk");
    d.source.radius_um = 250;
    d.source.cone_half_angle_deg = 90;
    d.source.source_distance_mm = 250;  // parallel beams only
    r = cfg::SimConfig::from_deck(d);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_FALSE(r->dt_was_supplied);
    EXPECT_EQ(r->dt_s, 0.0);
    EXPECT_FALSE(r->source.source_distance_m);
    const auto& disk = std::get<cfg::DiskGeometry>(r->source.geometry);
    // The centre -80 mm becomes -0.08 m, held in float.
    EXPECT_EQ(disk.center_m, (cfg::Vec3f{-0.08f, 0, 0}));
    // 250 um becomes 2.5e-4 m. Exact equality holds because the expected value uses the same float
    // arithmetic.
    EXPECT_EQ(disk.radius_m, 250.0f * 1e-6f);
    // 90 deg becomes π/2 rad, computed in float with π as 3.1415927f.
    EXPECT_EQ(disk.half_angle_rad, 90.0f * 3.1415927f / 180.0f);
}

TEST(Kinematics, FourteenPointSevenMeVProton) {
    const auto k = cfg::proton_kinematics(14.7);
    // gamma = 1 + kinetic energy / proton rest energy in MeV, so 14.7 / 938.272046 + 1 ≈ 1.015667.
    // It is recomputed here only as a check on the expected numbers.
    const double gamma = 14.7 / 938.272046 + 1.0;
    EXPECT_NEAR(gamma, 1.015667, 1e-6);
    EXPECT_NEAR(k.speed_m_s, 5.2453e7, 0.0001e7);
    // 14.7 MeV times 1.602176634e-13 J per MeV is about 2.3552e-12 J.
    EXPECT_NEAR(k.energy_j, 2.3552e-12, 0.0001e-12);
    auto r = cfg::SimConfig::from_deck(deck_of("point"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source.particle_energy_mev, 14.7);
    // Exact equality ties the resolved speed bit for bit to proton_kinematics of the same energy.
    EXPECT_EQ(r->source.particle_speed_m_s, k.speed_m_s);
    EXPECT_EQ(r->source.energy_j, 14.7 * 1.602176634e-13);
}

TEST(LegacyConversion, LegacyDetectorFromTheBeamAndWarningsInOrder) {
    tarvosk::testing::LogCapture capture;
    // The legacy input uses SI keys (beam_radius 0.002 m, detector_distance 0.3 m, dt 2e-12 s) and
    // the spelling parallel_beam, which the deck refuses. detector_bins sets the pixel grid.
    auto r = cfg::SimConfig::from_raw(raw_of(
        json_config("{\"source_type\": \"parallel_beam\", \"n_particles\": 10, \"energy_MeV\": 15, "
                    "\"beam_radius\": 0.002, "
                    "\"angular_spread\": 0.5, \"detector_distance\": 0.3, \"detector_normal\": [0, 0, 1]}",
                    ", \"dt\": 2e-12, \"detector_bins\": [256, 128]")));
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->scale_b, 1.0);
    // Legacy scale_E defaults to 1.0, where the deck defaults to 0.0.
    EXPECT_EQ(r->scale_e, 1.0);
    EXPECT_EQ(r->dt_s, 2e-12);
    EXPECT_TRUE(r->dt_was_supplied);
    // max_steps 7 comes from json_config.
    EXPECT_EQ(r->max_steps, 7u);
    // With only detector_distance, the detector is placed by distance alone, with no centre, and
    // gets a 0.5 by 0.5 m face. detector_normal from the source block becomes its normal.
    EXPECT_FALSE(r->detector.center_m);
    EXPECT_EQ(r->detector.distance_m, 0.3);
    EXPECT_EQ(r->detector.width_m, 0.5);
    EXPECT_EQ(r->detector.height_m, 0.5);
    EXPECT_EQ(r->detector.normal, (cfg::Vec3f{0, 0, 1}));
    EXPECT_EQ(r->detector.pixels, (std::array<std::uint32_t, 2>{256, 128}));
    EXPECT_EQ(std::get<cfg::ParallelGeometry>(r->source.geometry).radius_m, 0.002);
    // The top-level dt warning comes first, then the source keys in the order beam_radius,
    // angular_spread, detector_distance. The 0.5 given as legacy radians is reported unchanged as
    // 0.5000°.
    EXPECT_EQ(
        capture.messages(),
        (std::vector<std::string>{
            "Config: 'dt' (seconds) is deprecated — use 'dt_ps' (picoseconds)",
            "Config: 'beam_radius' (metres) is deprecated — use 'beam_radius_mm'",
            "Config: angular_spread_deg = 0.5000°. If this was set via the legacy 'angular_spread' key "
            "(radians), migrate by multiplying the original value by 180/π.",
            "Config: 'detector_distance' (metres) is deprecated — use a top-level 'detector' block with "
            "'center_mm'",
        }));

    // The same beam with its distance in millimetres, a detector object wins.
    r = cfg::SimConfig::from_raw(
        raw_of(json_config("{\"source_type\": \"parallel\", \"n_particles\": 10, \"energy_MeV\": 15, "
                           "\"detector_distance_mm\": 300}",
                           ", \"detector\": {\"width_mm\": 20, \"height_mm\": 10, \"normal\": [0, 0, 1]}")));
    // A top-level detector block wins over detector_distance_mm in the source, so neither
    // distance_m nor center_m is set.
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_FALSE(r->detector.distance_m);
    EXPECT_FALSE(r->detector.center_m);
    // 20 mm becomes 0.02 m. up is not given and defaults to (0, 1, 0).
    EXPECT_EQ(r->detector.width_m, 0.02);
    EXPECT_EQ(r->detector.normal, (cfg::Vec3f{0, 0, 1}));
    EXPECT_EQ(r->detector.up, (cfg::Vec3f{0, 1, 0}));
}

TEST(LegacyConversion, Refusals) {
    const std::string common = "\"n_particles\": 10, \"energy_MeV\": 15";
    const std::string detector =
        ", \"detector\": {\"center_mm\": [100, 0, 0], \"width_mm\": 20, \"height_mm\": 10}";
    struct Case {
        std::string source;
        std::string extra;
        std::string message;
    };
    // The first case has neither a detector block nor a source distance. The pencil case carries
    // detector_distance_mm, so it passes the detector check and reaches its direction check.
    // Legacy messages quote key names and use source_type=.
    const Case cases[] = {
        {"{\"source_type\": \"parallel\", " + common + "}", "",
         "Config: detector geometry missing.  Add a top-level 'detector' block with 'center_mm', 'width_mm', "
         "'height_mm' — or set 'detector_distance_mm' inside the source block (legacy)."},
        {"{\"source_type\": \"pencil\", " + common +
             ", \"position_mm\": [0, 0, 0], \"detector_distance_mm\": 5}",
         "", "source_type=\"pencil\": requires 'direction' or 'aim_at_mm'"},
        {"{\"source_type\": \"point\", \"n_particles\": 4294967296, \"energy_MeV\": 1}", detector,
         "n_particles exceeds u32 max"},
        {"{\"source_type\": \"point\", " + common + "}", detector,
         "source_type=\"point\" requires 'position_mm'"},
        {"{\"source_type\": \"pencil\", " + common + "}", detector,
         "source_type=\"pencil\" requires 'position_mm'"},
        {"{\"source_type\": \"disk\", " + common + "}", detector,
         "source_type=\"disk\" requires 'center_mm'"},
        {"{\"source_type\": \"point\", " + common +
             ", \"position_mm\": [0, 0, 0], \"direction\": [1, 0, 0], "
             "\"aim_at_mm\": [1, 0, 0]}",
         detector, "source_type=\"point\": specify either 'direction' or 'aim_at_mm', not both"},
        {"{\"source_type\": \"disk\", " + common +
             ", \"center_mm\": [0, 0, 0], \"normal\": [1, 0, 0], "
             "\"aim_at_mm\": [1, 0, 0]}",
         detector, "source_type=\"disk\": specify at most one of 'direction'/'normal' and 'aim_at_mm'"},
        {"{\"source_type\": \"disk\", " + common + ", \"center_mm\": [0, 0, 0], \"normal\": [0, 0, 0]}",
         detector, "source_type=\"disk\": 'normal' has zero length"},
        {"{\"source_type\": \"pencil\", " + common +
             ", \"position_mm\": [5, 5, 5], \"aim_at_mm\": [5, 5, 5]}",
         detector,
         "source_type=\"pencil\": 'aim_at_mm' equals the source position, so it gives no direction"},
    };
    for (const auto& c : cases) {
        // json_config always adds field_path and max_steps 7, so only the source and the extra
        // keys differ between cases.
        auto r = cfg::SimConfig::from_raw(raw_of(json_config(c.source, c.extra)));
        ASSERT_FALSE(r) << c.source;
        EXPECT_EQ(r.error().message(), c.message) << c.source;
    }
}

TEST(LegacyConversion, NumbersRefusedWithKeyAndValue) {
    const std::string detector =
        ", \"detector\": {\"center_mm\": [100, 0, 0], \"width_mm\": 20, \"height_mm\": 10}";
    const std::string point = "\"source_type\": \"point\", \"position_mm\": [0, 0, 0]";
    const std::string energy = ", \"n_particles\": 10, \"energy_MeV\": 15";
    struct Case {
        std::string source;
        std::string extra;
        std::string message;
    };
    // The legacy alias n_protons is reported as source.n_particles, and temperature_MeV as
    // temperature_mev. Metre keys carry metre bounds (1e9 m) and millimetre keys 1e12 mm. dt in
    // seconds is capped at 0.001 s, the same span as 1e9 ps. In the up case the normal (0, 1, 0)
    // meets the default up (0, 1, 0).
    const Case cases[] = {
        {"{" + point + ", \"n_particles\": 10, \"energy_MeV\": -5}", detector,
         "Invalid `source.energy_MeV` = -5.0: must be a finite number greater than 0 and at most 1e9 MeV"},
        {"{" + point + ", \"n_protons\": 0, \"energy_MeV\": 5}", detector,
         "Invalid `source.n_particles` = 0: must be at least 1"},
        {"{" + point + energy + ", \"temperature_MeV\": -1}", detector,
         "Invalid `source.temperature_mev` = -1.0: must be a finite number greater than 0 and at most 1e9 "
         "MeV"},
        {"{" + point + energy + ", \"cone_half_angle_deg\": 190}", detector,
         "Invalid `source.cone_half_angle_deg` = 190.0: must be a finite number from 0 deg to 180 deg"},
        {"{" + point + energy + ", \"direction\": [1e300, 0, 0]}", detector,
         "Invalid `source.direction` = [1e300, 0.0, 0.0]: every component must be a finite number"},
        {"{\"source_type\": \"disk\", \"center_mm\": [0, 0, 0], \"normal\": [1e39, 0, 0]" + energy + "}",
         detector, "Invalid `source.normal` = [1e39, 0.0, 0.0]: every component must be a finite number"},
        {"{\"source_type\": \"parallel\", \"beam_direction\": [0, 0, 0]" + energy + "}", detector,
         "Invalid `source.beam_direction` = [0.0, 0.0, 0.0]: a direction must not have zero length"},
        {"{\"source_type\": \"parallel\", \"beam_radius\": -0.1" + energy + "}", detector,
         "Invalid `source.beam_radius` = -0.1: must be a finite length of at least 0 and at most 1e9 m"},
        {"{\"source_type\": \"parallel\", \"beam_center\": [1e10, 0, 0]" + energy + "}", detector,
         "Invalid `source.beam_center` = [10000000000.0, 0.0, 0.0]: every component must be a finite number "
         "within ±1e9 m"},
        {"{\"source_type\": \"parallel\", \"detector_distance_mm\": -5" + energy + "}", "",
         "Invalid `source.detector_distance_mm` = -5.0: must be a finite length of at least 0 and at most "
         "1e12 mm"},
        {"{\"source_type\": \"parallel\", \"detector_distance_mm\": 5, \"detector_normal\": [0, 0, 0]" +
             energy + "}",
         "", "Invalid `source.detector_normal` = [0.0, 0.0, 0.0]: a direction must not have zero length"},
        {"{" + point + energy + "}",
         ", \"detector\": {\"width_mm\": 20, \"height_mm\": 10, \"normal\": [0, 1, 0]}",
         "Invalid `detector.up` = [0.0, 1.0, 0.0]: must not be parallel to `detector.normal` = [0.0, 1.0, "
         "0.0] (the image axes come from both)"},
        {"{" + point + energy + "}", ", \"detector\": {\"width_mm\": 0, \"height_mm\": 10}",
         "Invalid `detector.width_mm` = 0.0: must be a finite length greater than 0 and at most 1e12 mm"},
        {"{" + point + energy + "}", detector + ", \"dt_ps\": -1",
         "Invalid `dt_ps` = -1.0: must be a finite time step greater than 0 and at most 1e9 ps"},
        {"{" + point + energy + "}", detector + ", \"dt\": 1",
         "Invalid `dt` = 1.0: must be a finite time step greater than 0 and at most 0.001 s"},
        {"{" + point + energy + "}", detector + ", \"max_steps\": 0",
         "Invalid `max_steps` = 0: must be at least 1"},
        {"{" + point + energy + "}", detector + ", \"detector_response\": {\"background_counts\": -2}",
         "Invalid `detector_response.background_counts` = -2.0: must be a finite number of at least 0 "
         "(within "
         "single precision)"},
        {"{" + point + energy + "}", detector + ", \"detector_response\": {\"background_counts\": 1e39}",
         "Invalid `detector_response.background_counts` = 1e39: must be a finite number of at least 0 "
         "(within "
         "single precision)"},
    };
    for (const auto& c : cases) {
        // json_config writes max_steps 7; a case's own max_steps comes later and
        // is refused as a duplicate, so it replaces the key instead.
        std::string text = json_config(c.source, c.extra);
        if (c.extra.find("max_steps") != std::string::npos)
            text.erase(text.find("\"max_steps\": 7, "), std::string_view("\"max_steps\": 7, ").size());
        auto r = cfg::SimConfig::from_raw(raw_of(text));
        ASSERT_FALSE(r) << c.source << c.extra;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(LegacyConversion, DiskUsesItsNormalUnlessADirectionIsGiven) {
    const std::string head =
        "{\"source_type\": \"disk\", \"n_particles\": 1, \"energy_MeV\": 1, \"center_mm\": [0, 0, 0]";
    // A legacy detector block without center_mm is accepted, unlike a missing block.
    const std::string detector = ", \"detector\": {\"width_mm\": 20, \"height_mm\": 10}";
    // The normal (0, 3, 0) is normalised to (0, 1, 0) and used as the direction.
    auto r = cfg::SimConfig::from_raw(raw_of(json_config(head + ", \"normal\": [0, 3, 0]}", detector)));
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(direction_of(*r), (cfg::Vec3f{0, 1, 0}));
    // A direction next to a normal is not refused (only an aim is), and the direction wins: (0, 0,
    // -2) becomes (0, 0, -1).
    r = cfg::SimConfig::from_raw(
        raw_of(json_config(head + ", \"normal\": [0, 3, 0], \"direction\": [0, 0, -2]}", detector)));
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(direction_of(*r), (cfg::Vec3f{0, 0, -1}));
}

TEST(OverrideApplication, AppliedInOrderWithALogLineEach) {
    tarvosk::testing::LogCapture capture;
    cfg::DeckConfig d = deck_of("point");
    // Values are strings parsed per key. The two scale_B entries apply in order, so 3 wins, and
    // "+100" reads as 100. The u64 maximum is accepted for seed and the u32 maximum for max_steps.
    const std::vector<ConfigOverride> list = {
        {"field.scale_B", "2"},
        {"field.scale_B", "3"},
        {"source.energy_MeV", "20"},
        {"source.n_particles", "+100"},
        {"numerics.dt_ps", "0.5"},
        {"numerics.max_steps", "4294967295"},
        {"source.beam_radius_mm", "7"},
        {"source.temperature_MeV", "1"},
        {"source.cutoff_mev", "2"},
        {"detector.width_mm", "11"},
        {"detector.height_mm", "12"},
        {"field.scale_E", "0.5"},
        {"source.angular_spread_deg", "1"},
        {"source.energy_spread_percent", "3"},
        {"source.seed", "18446744073709551615"},
    };
    ASSERT_TRUE(cfg::apply_overrides(d, list));
    EXPECT_EQ(d.source.seed, 18446744073709551615ull);
    EXPECT_EQ(d.field.scale_B, 3.0);
    EXPECT_EQ(d.field.scale_E, 0.5);
    EXPECT_EQ(d.source.energy_MeV, 20.0);
    EXPECT_EQ(d.source.n_particles, 100u);
    EXPECT_EQ(d.numerics.dt_ps, 0.5);
    EXPECT_EQ(d.numerics.max_steps, 4294967295u);
    EXPECT_EQ(d.source.beam_radius_mm, 7.0);
    EXPECT_EQ(d.source.temperature_MeV, 1.0);
    EXPECT_EQ(d.source.cutoff_mev, 2.0);
    EXPECT_EQ(d.detector.width_mm, 11.0);
    EXPECT_EQ(d.detector.height_mm, 12.0);
    EXPECT_EQ(d.source.angular_spread_deg, 1.0);
    EXPECT_EQ(d.source.energy_spread_percent, 3.0);
    const auto lines = capture.lines();
    // One Info line is logged per entry, the repeated scale_B included.
    ASSERT_EQ(lines.size(), list.size());
    EXPECT_EQ(lines[0].message, "  override applied: field.scale_B=2");
    EXPECT_EQ(lines[0].target, "tarvosk::loaders::config");
    EXPECT_EQ(lines[0].level, tarvosk::log::Level::Info);
    // The value is echoed as written, "+100" rather than 100.
    EXPECT_EQ(lines[3].message, "  override applied: source.n_particles=+100");
}

TEST(OverrideApplication, FirstBadValueEndsTheApplication) {
    tarvosk::testing::LogCapture capture;
    cfg::DeckConfig d = deck_of("point");
    const std::vector<ConfigOverride> list = {
        {"source.energy_MeV", "20"}, {"numerics.max_steps", "4294967296"}, {"field.scale_B", "3"}};
    auto r = cfg::apply_overrides(d, list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "expected a non-negative integer for \"numerics.max_steps\", got \"4294967296\"");
    // The application stops at the bad value. The energy override already applied stays in d, and
    // only its line is logged.
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"  override applied: source.energy_MeV=20"}));
    // scale_B comes after the failure, so it is never applied and keeps the default 1.0.
    EXPECT_EQ(d.field.scale_B, 1.0);

    // The key name is not refused up front; it reaches the internal refusal for an unhandled key.
    r = cfg::apply_overrides(d, std::vector<ConfigOverride>{{"source.bogus", "1"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Internal: unhandled canonical override key \"source.bogus\"");

    // A count beyond 32 bits passes the override and is refused by the resolution.
    ASSERT_TRUE(cfg::apply_overrides(d, std::vector<ConfigOverride>{{"source.n_particles", "4294967296"}}));
    EXPECT_EQ(cfg::SimConfig::from_deck(d).error().message(), "n_particles exceeds u32 max");
}

TEST(Loading, JsonInputWithOverridesIsRefusedBeforeOpening) {
    const std::vector<ConfigOverride> list = {{"source.energy_MeV", "20"}};
    // Overrides with a JSON input are refused before the file is opened, so a path that does not
    // exist still yields only this one message.
    auto r = load_config_only("/nonexistent/config.json", list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              (std::vector<std::string>{"--set overrides are only supported for TOML input "
                                        "decks.\nTip: convert with `tarvosk init ... -o deck.toml`."}));
    // Without overrides the same path fails at opening, and the OS error is the second entry of
    // the chain.
    r = load_config_only("/nonexistent/config.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              (std::vector<std::string>{"Failed to open config: \"/nonexistent/config.json\"",
                                        "No such file or directory (os error 2)"}));
    // Only the exact lower-case extension makes a deck.
    r = load_config_only("/nonexistent/deck.TOML");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to open config: \"/nonexistent/deck.TOML\"");
    // .toml is read as a deck, and a missing deck has its own message.
    r = load_config_only("/nonexistent/deck.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to read deck: \"/nonexistent/deck.toml\"");
}

TEST(ResolvedJson, LegacyConfigurationByteForByte) {
    const auto dir = std::filesystem::path(TARVOSK_FIXTURES) / "legacy";
    auto r = load_config_only(dir / "parallel_full.json");
    ASSERT_TRUE(r) << r.error().report();
    // The expected file holds the exact to_json_text output, so any change in key order, number
    // format or whitespace fails this test.
    EXPECT_EQ(r->to_json_text(), read_file(dir / "parallel_full.resolved.json"));
}

TEST(ResolvedJson, DeckByteForByte) {
    const auto dir = std::filesystem::path(TARVOSK_FIXTURES) / "resolve";
    auto r = load_config_only(dir / "disk.toml");
    ASSERT_TRUE(r) << r.error().report();
    // The resolved deck is compared byte for byte with its fixture, just as the legacy case is.
    EXPECT_EQ(r->to_json_text(), read_file(dir / "disk.resolved.json"));
}

TEST(Loading, DeckOverridesReachTheResolvedConfig) {
    tarvosk::testing::LogCapture capture;
    const std::vector<ConfigOverride> list = {{"source.energy_MeV", "20"}, {"numerics.dt_ps", "0.5"}};
    auto r = load_config_only(
        std::filesystem::path(TARVOSK_FIXTURES) / "resolve/disk.toml", list);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->source.particle_energy_mev, 20.0);
    // The energy override also changes the derived speed, matching proton_kinematics(20) exactly.
    EXPECT_EQ(r->source.particle_speed_m_s, cfg::proton_kinematics(20.0).speed_m_s);
    // 0.5 ps becomes 0.5e-12 s.
    EXPECT_EQ(r->dt_s, 0.5e-12);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"  override applied: source.energy_MeV=20",
                                                            "  override applied: numerics.dt_ps=0.5"}));
}

// The warnings a load raises (unknown keys first, then defaults and deprecated
// keys) are logged and also handed back for the run's metadata.json.
TEST(Loading, WarningsKeptForTheRun) {
    const auto dir = tarvosk::testing::fresh_dir("load_warnings");
    // The raw string is written as is, so the TOML lines start at column zero. sead, source.shot
    // and detector.mount are unknown keys, and no beam_radius_mm is set.
    tarvosk::testing::write_file_bytes(dir / "deck.toml", R"(sead = 1
[field]
path = "f.bin"
[source]
type = "parallel"
n_particles = 10
energy_MeV = 15
shot = 7
[detector]
center_mm = [100, 0, 0]
width_mm = 10
height_mm = 10
mount = "A"
)");
    // dt_sp and beam_centre are near-misses that get a suggestion, and beam_radius is deprecated.
    // detector_distance_mm is already in millimetres and raises no warning.
    tarvosk::testing::write_file_bytes(
        dir / "old.json",
        json_config("{\"source_type\": \"parallel\", \"n_particles\": 10, \"energy_MeV\": 15, "
                    "\"beam_radius\": 0.01, \"detector_distance_mm\": 5, \"beam_centre\": [0, 0, 0]}",
                    ", \"dt_sp\": 1"));
    // Unknown keys come in file order, then the default-radius warning.
    const std::vector<std::string> deck_warnings = {
        "unknown key `sead`",
        "unknown key `source.shot`",
        "unknown key `detector.mount`",
        "Deck: beam_radius_mm not set, defaulting to 30 mm",
    };
    const std::vector<std::string> json_warnings = {
        "unknown key `dt_sp` (did you mean `dt_ps`?)",
        "unknown key `source.beam_centre` (did you mean `beam_center`?)",
        "Config: 'beam_radius' (metres) is deprecated — use 'beam_radius_mm'",
    };
    for (const auto& [file, expected] :
         {std::pair{"deck.toml", deck_warnings}, {"old.json", json_warnings}}) {
        // A fresh capture per file keeps the two files' log lines apart.
        tarvosk::testing::LogCapture capture;
        auto r = load_resolved(dir / file);
        ASSERT_TRUE(r) << r.error().report();
        // The same strings, in the same order, must appear both in the returned warnings and in
        // the log.
        EXPECT_EQ(r->warnings, expected);
        EXPECT_EQ(capture.messages(), expected);
    }
}
