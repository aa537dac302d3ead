// `tarvosk run` with a detector stack: the stack group of radiograph.h5 in absolute
// units, the stack figure, `inspect`'s layer list, and `merge` summing the layers.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "imaging/radiograph_h5.hpp"
#include "matter/stack.hpp"
#include "physics/constants.hpp"
#include "support/files.hpp"
#include "support/run_binary.hpp"
#include "support/uniform_field.hpp"

namespace fs = std::filesystem;
using tarvosk::testing::fresh_dir;
using tarvosk::testing::read_file_bytes;
using tarvosk::testing::run_tarvosk;
using tarvosk::testing::write_file_bytes;

namespace {

constexpr int kProtons = 300;
constexpr double kEnergyMeV = 14.7;
constexpr double kMylarUm = 20.0;

// A 14.7 MeV parallel beam through a field-free box onto an 8 × 8 detector 40 mm
// square, behind 100 µm of aluminium, a recording mylar layer and a CR-39 piece.
std::string deck_text(int seed, double mylar_um = kMylarUm) {
    return "[field]\npath = \"field.bfld\"\n[source]\ntype = \"parallel\"\nbeam_radius_mm = 8.0\n"
           "source_distance_mm = 15.0\nenergy_MeV = 14.7\nseed = " +
           std::to_string(seed) + "\nn_particles = " + std::to_string(kProtons) +
           "\n[detector]\ncenter_mm = [30.0, 0.0, 0.0]\nwidth_mm = 40.0\nheight_mm = 40.0\npixels = 8\n"
           "[[detector.layers]]\nmaterial = \"aluminium\"\nthickness_um = 100\n"
           "[[detector.layers]]\nmaterial = \"mylar\"\nthickness_um = " +
           std::to_string(mylar_um) +
           "\nrecord = true\n"
           "[[detector.layers]]\nmaterial = \"cr39\"\nthickness_um = 1500\n"
           "[numerics]\nbackend = \"cpu\"\n";
}

fs::path setup_dir(const std::string& name) {
    const fs::path dir = fresh_dir(name);
    tarvosk::testing::write_uniform_field(dir / "field.bfld", {4, 4, 4},
                                          {-0.01f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f}, {0.0f, 0.0f, 0.0f});
    return dir;
}

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// The energy one proton leaves in the mylar, MeV: range subtraction through the
// aluminium, then the mylar.
double mylar_deposit_mev() {
    tarvosk::matter::StackSpec spec;
    spec.layers = {{"aluminium", 100.0, {}, {}, {}, false}, {"mylar", kMylarUm, true, {}, {}, false}};
    auto stack = tarvosk::matter::build_stack(spec, ".");
    EXPECT_TRUE(stack);
    return stack->deposited(1, kEnergyMeV);
}

}  // namespace

// Every proton lands on the detector: the mylar's dose summed over the pixels, times
// one pixel's mass of mylar, is N × the deposit of one proton; the CR-39 piece sees
// 14.7 MeV protons, outside its 1–4 MeV window, so it counts none.
TEST(StackRun, RadiographH5HoldsEveryRecordingLayerInAbsoluteUnits) {
    const fs::path dir = setup_dir("stack_run");
    write_file_bytes(dir / "deck.toml", deck_text(1));
    const auto run = run_tarvosk({"run", "deck.toml", "-o", "out"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;

    const auto metadata = nlohmann::json::parse(read_file_bytes(dir / "out" / "metadata.json"));
    EXPECT_EQ(metadata["outputs"]["stack_figure_png"], "images/stack_figure.png");
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "images" / "stack_figure.png"));
    ASSERT_EQ(metadata["outcomes"]["on_detector"], kProtons);

    auto layers = tarvosk::imaging::read_stack_group(dir / "out" / "radiograph.h5");
    ASSERT_TRUE(layers) << layers.error().report();
    ASSERT_EQ(layers->size(), 2u);
    const auto& mylar = (*layers)[0];
    const auto& cr39 = (*layers)[1];
    EXPECT_EQ(mylar.name, "layer_00");
    EXPECT_EQ(mylar.layer, 1u);
    EXPECT_EQ(mylar.material, "mylar");
    EXPECT_FALSE(mylar.tracks);
    EXPECT_EQ(cr39.name, "layer_01");
    EXPECT_EQ(cr39.layer, 2u);
    EXPECT_TRUE(cr39.tracks);
    EXPECT_EQ(cr39.window_MeV, (std::array<double, 2>{1.0, 4.0}));
    EXPECT_EQ(sum(cr39.values), 0.0);
    ASSERT_EQ(mylar.values.size(), 64u);

    const double pixel_area_m2 = (0.040 / 8) * (0.040 / 8);
    const double pixel_mass_kg = mylar.active_density_g_cm3 * 1e3 * pixel_area_m2 * kMylarUm * 1e-6;
    const double energy_j = sum(mylar.values) * pixel_mass_kg;
    EXPECT_NEAR(energy_j / (kProtons * mylar_deposit_mev() * tarvosk::physics::kJoulesPerMeV), 1.0, 1e-4);
    // The band of protons that stop in the mylar lies between the aluminium's and the CR-39's.
    EXPECT_LT(mylar.stopping_band_MeV[0], mylar.stopping_band_MeV[1]);
    EXPECT_LE(mylar.stopping_band_MeV[1], cr39.stopping_band_MeV[0] + 1e-9);
    EXPECT_EQ(mylar.response_incident_MeV.size(), mylar.response_deposited_MeV.size());

    const auto inspect = run_tarvosk({"inspect", "out"}, dir);
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    EXPECT_NE(inspect.out.find("Stack:           2 recording layers\n"), std::string::npos) << inspect.out;
    EXPECT_NE(inspect.out.find("  layer_01  layer 3   cr39   cr39   tracks "), std::string::npos)
        << inspect.out;
    EXPECT_NE(inspect.out.find(" 0 tracks\n"), std::string::npos) << inspect.out;
}

// Merging two seeds adds their doses pixel by pixel; runs behind different stacks
// are not one experiment and are refused.
TEST(StackRun, MergeSumsTheLayersAndRefusesOtherStacks) {
    const fs::path dir = setup_dir("stack_merge");
    write_file_bytes(dir / "a.toml", deck_text(1));
    write_file_bytes(dir / "b.toml", deck_text(2));
    write_file_bytes(dir / "c.toml", deck_text(3, 30.0));
    for (const char* name : {"a", "b", "c"}) {
        const auto run = run_tarvosk({"run", std::string(name) + ".toml", "-o", name}, dir);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    const auto merged = run_tarvosk({"merge", "a", "b", "-o", "ab"}, dir);
    ASSERT_EQ(merged.status, 0) << merged.err;
    auto a = tarvosk::imaging::read_stack_group(dir / "a" / "radiograph.h5");
    auto b = tarvosk::imaging::read_stack_group(dir / "b" / "radiograph.h5");
    auto ab = tarvosk::imaging::read_stack_group(dir / "ab" / "radiograph.h5");
    ASSERT_TRUE(a && b && ab);
    ASSERT_EQ(ab->size(), 2u);
    for (std::size_t l = 0; l < 2; ++l) {
        for (std::size_t p = 0; p < (*ab)[l].values.size(); ++p) {
            EXPECT_EQ((*ab)[l].values[p], (*a)[l].values[p] + (*b)[l].values[p]) << l << " " << p;
        }
    }
    EXPECT_NE((*a)[0].values, (*b)[0].values);  // two samples of the beam, not one twice

    const auto refused = run_tarvosk({"merge", "a", "c", "-o", "ac"}, dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("their detector stacks differ: layer_00"), std::string::npos) << refused.err;
}
