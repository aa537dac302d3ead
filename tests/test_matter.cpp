// Stopping of protons in matter and detector stacks: published and independently
// integrated ranges, the per-proton stack evaluation (energy conservation, Bragg
// peaks, the CR-39 pack, straggling), the deck's stack tables and their errors, and
// the `material` and `stack` commands.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "loaders/config/deck.hpp"
#include "matter/constants.hpp"
#include "matter/range_table.hpp"
#include "matter/stack.hpp"
#include "matter/stopping.hpp"
#include "matter/straggling.hpp"
#include "support/files.hpp"
#include "support/run_binary.hpp"

namespace tarvosk {
namespace {

using namespace matter;
namespace fs = std::filesystem;

constexpr std::string_view kDeckHead = R"(
[field]
path = "field.bfld"
[source]
type = "point"
position_mm = [0, 0, 0]
n_particles = 10
energy_MeV = 14.7
[detector]
center_mm = [100, 0, 0]
width_mm = 50
height_mm = 50
)";

std::string deck_text(std::string_view stack) { return std::string(kDeckHead) + std::string(stack); }

StackSpec stack_spec(std::string_view stack) {
    auto deck = loaders::config::parse_deck_text(deck_text(stack));
    EXPECT_TRUE(deck.has_value()) << (deck ? "" : deck.error().report());
    return deck ? deck->detector.stack : StackSpec{};
}

Stack make_stack(std::string_view stack, const fs::path& dir = ".") {
    auto s = build_stack(stack_spec(stack), dir);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().report());
    return std::move(*s);
}

// The capsule pack of 3 MeV DD and 14.7 MeV D³He proton measurements.
constexpr std::string_view kCr39Pack = R"(
[[detector.layers]]
material = "tantalum"
thickness_um = 15
[[detector.layers]]
material = "cr39"
thickness_um = 1500
[[detector.layers]]
material = "aluminium"
thickness_um = 150
[[detector.layers]]
material = "cr39"
thickness_um = 1500
)";

// A radiochromic-film stack with filters.
constexpr std::string_view kFilmStack = R"(
[[detector.layers]]
material = "aluminium"
thickness_um = 12
[[detector.layers]]
material = "hdv2"
[[detector.layers]]
material = "hdv2"
reversed = true
[[detector.layers]]
material = "copper"
thickness_um = 50
[[detector.layers]]
material = "ebt3"
[[detector.layers]]
material = "tantalum"
thickness_um = 100
[[detector.layers]]
material = "kapton"
thickness_um = 80
record = true
[[detector.layers]]
material = "cr39"
thickness_um = 500
window_MeV = [0.5, 8]
)";

// ---------------------------------------------------------------------------
// Ranges and stopping powers.

// CSDA ranges and electronic stopping powers of NIST PSTAR (Berger, Coursey, Zucker &
// Chang, NIST Standard Reference Database 124; the tables of ICRU Report 49, 1993).
// The Bethe formula with our shell corrections lands within about 1 % for water and
// light materials at 10 MeV and above, within 3 % for metals down to 1 MeV.
TEST(MatterRanges, AgreeWithPublishedTables) {
    struct Case {
        const char* material;
        double energy_mev;
        double csda_g_cm2;
        double stopping;  // MeV cm²/g, 0 when not compared
        double tolerance;
    };
    const Case cases[] = {
        {"water", 10.0, 0.1230, 45.67, 0.01},      {"water", 20.0, 0.4260, 0.0, 0.01},
        {"water", 50.0, 2.227, 0.0, 0.01},         {"water", 100.0, 7.718, 7.289, 0.01},
        {"aluminium", 1.0, 3.945e-3, 171.9, 0.03}, {"aluminium", 3.0, 2.210e-2, 82.45, 0.03},
        {"aluminium", 10.0, 0.1705, 33.75, 0.01},  {"aluminium", 100.0, 10.01, 5.676, 0.01},
        {"tungsten", 3.0, 5.530e-2, 37.31, 0.03},  {"tungsten", 10.0, 0.3462, 18.18, 0.03},
        {"gold", 3.0, 5.60e-2, 36.9, 0.03},        {"gold", 100.0, 16.2, 3.63, 0.03},
        {"kapton", 3.0, 1.65e-2, 107.0, 0.02},     {"kapton", 100.0, 8.43, 6.68, 0.01},
    };
    for (const Case& c : cases) {
        const Material* m = find_builtin_material(c.material);
        ASSERT_NE(m, nullptr) << c.material;
        const StoppingPower s(*m);
        const RangeTable t(s);
        EXPECT_NEAR(t.range(c.energy_mev) / c.csda_g_cm2, 1.0, c.tolerance)
            << c.material << " " << c.energy_mev;
        if (c.stopping > 0.0) {
            EXPECT_NEAR(s(c.energy_mev) / c.stopping, 1.0, c.tolerance) << c.material << " " << c.energy_mev;
        }
    }
}

// The plain Bethe formula of the PDG review (no shell or density correction), our own
// here, for a material given by ⟨Z/A⟩ and I: MeV cm²/g.
double plain_bethe(double z_over_a, double mean_excitation_ev, double e) {
    const double mp = 938.272046, me = 0.51099895;
    const double gamma = 1.0 + e / mp;
    const double b2 = 1.0 - 1.0 / (gamma * gamma);
    const double bg2 = gamma * gamma - 1.0;
    const double tmax = 2.0 * me * bg2 / (1.0 + 2.0 * gamma * me / mp + (me / mp) * (me / mp));
    const double i = mean_excitation_ev * 1e-6;
    return 0.307075 * z_over_a / b2 * (0.5 * std::log(2.0 * me * bg2 * tmax / (i * i)) - b2);
}

// Composite Simpson of 1/S over [a, b] in n (even) steps.
template <typename F>
double simpson_range(const F& stopping, double a, double b, int n) {
    const double h = (b - a) / n;
    double sum = 1.0 / stopping(a) + 1.0 / stopping(b);
    for (int k = 1; k < n; ++k) sum += (k % 2 ? 4.0 : 2.0) / stopping(a + k * h);
    return sum * h / 3.0;
}

// Range differences between 20 and 200 MeV of every built-in agree with a plain Bethe
// integration written here. What separates the two is the shell correction, below 1 %
// for light materials and up to about 3 % for the heaviest there.
TEST(MatterRanges, AgreeWithAnIndependentBetheIntegration) {
    for (const Material& m : builtin_materials()) {
        const RangeTable t{StoppingPower(m)};
        const double za = z_over_a(m.constituents);
        const double reference = simpson_range(
            [&](double e) { return plain_bethe(za, m.mean_excitation_ev, e); }, 20.0, 200.0, 2000);
        const double ours = t.range(200.0) - t.range(20.0);
        const double tolerance = m.constituents.front().element.z > 50 ? 0.04 : 0.012;
        EXPECT_NEAR(ours / reference, 1.0, tolerance) << m.name;
        // The shell correction lowers the stopping: ranges come out longer, never shorter.
        EXPECT_GT(ours, reference * 0.999) << m.name;
    }
}

// The tables integrate and invert the model's own stopping power accurately: R(E)
// against a fine Simpson integration of S done here, and E(R(E)) = E, from 10 keV to
// 500 MeV, for an element, a compound and a film coating.
TEST(MatterRanges, TablesIntegrateAndInvertTheStoppingPower) {
    for (const char* name : {"gold", "cr39", "hdv2"}) {
        const auto m = material_by_name(name);
        ASSERT_TRUE(m.has_value());
        const StoppingPower s(*m);
        const RangeTable t(s);
        for (double e : {0.01, 0.3, 1.0, 4.2, 14.7, 63.0, 500.0}) {
            // Below 1 keV the stopping is velocity-proportional, so R(1 keV) = 2 keV / S(1 keV).
            double reference = 2e-3 / s(1e-3);
            // Simpson on a geometric ladder of intervals, each fine in its own scale.
            for (double a = 1e-3; a < e; a *= 1.5) reference += simpson_range(s, a, std::min(a * 1.5, e), 64);
            EXPECT_NEAR(t.range(e) / reference, 1.0, 1e-4) << name << " " << e;
            EXPECT_NEAR(t.energy(t.range(e)) / e, 1.0, 1e-4) << name << " " << e;
        }
    }
}

// Just below and above the 0.3 MeV join the stopping power is continuous, with a
// continuous slope, and it peaks below the join as measured stopping does.
TEST(MatterRanges, LowEnergyJoinIsSmooth) {
    for (const char* name : {"aluminium", "gold", "water"}) {
        const StoppingPower s(*find_builtin_material(name));
        const double j = kLowEnergyJoinMeV, h = 1e-6;
        EXPECT_NEAR(s(j - h) / s(j + h), 1.0, 1e-5) << name;
        const double slope_below = (s(j - h) - s(j - 3 * h)) / (2 * h);
        const double slope_above = (s(j + 3 * h) - s(j + h)) / (2 * h);
        EXPECT_NEAR(slope_below / slope_above, 1.0, 0.01) << name;
        double peak = 0.0, at = 0.0;
        for (double e = 1e-3; e < 10.0; e *= 1.02) {
            if (s(e) > peak) peak = s(e), at = e;
        }
        EXPECT_GT(at, 0.02) << name;
        EXPECT_LT(at, 0.3) << name;
        EXPECT_GT(s(1e-3), 0.0);
    }
}

// ---------------------------------------------------------------------------
// The per-proton stack evaluation.

struct Proton {
    std::vector<float> entry, deposit;
    float exit = 0.0f;
};

Proton carry(const Stack& stack, float e, float cos_theta, const float* normals = nullptr) {
    const StackView v = stack.view();
    Proton p;
    p.entry.assign(v.slabs.size(), -1.0f);
    p.deposit.assign(v.slabs.size(), -1.0f);
    p.exit = transport_through_stack(v, e, cos_theta, normals, p.entry.data(), p.deposit.data());
    return p;
}

// Every proton's energy is accounted for: the deposits of all slabs plus the energy
// leaving the back equal the incident energy, with and without straggling, at any
// angle, for protons stopping anywhere or passing through.
TEST(MatterStack, EnergyIsConservedPerProton) {
    const Stack stack = make_stack(kFilmStack);
    const auto key = straggling_key(7);
    std::vector<float> normals(stack.slabs().size());
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> energy(0.05f, 80.0f), cosine(0.2f, 1.0f);
    int stopped = 0, through = 0;
    for (std::uint64_t id = 0; id < 2000; ++id) {
        const float e = energy(rng), c = cosine(rng);
        straggling_normals(key, id, normals);
        for (const float* n :
             {static_cast<const float*>(nullptr), static_cast<const float*>(normals.data())}) {
            const Proton p = carry(stack, e, c, n);
            double sum = p.exit;
            for (float d : p.deposit) {
                EXPECT_GE(d, 0.0f);
                sum += d;
            }
            EXPECT_NEAR(sum / e, 1.0, 1e-6) << e << " " << c;
            (p.exit > 0.0f ? through : stopped) += 1;
        }
    }
    EXPECT_GT(stopped, 100);
    EXPECT_GT(through, 100);
}

// Range subtraction through many thin slabs converges to the range table's own
// answer: N slabs of t/N leave the same energy as one slab of t.
TEST(MatterStack, ThinSlabsAddUpToOneThickSlab) {
    const Stack one = make_stack("[[detector.layers]]\nmaterial = \"water\"\nthickness_um = 2000\n");
    std::string many_text;
    for (int k = 0; k < 40; ++k)
        many_text += "[[detector.layers]]\nmaterial = \"water\"\nthickness_um = 50\n";
    const Stack many = make_stack(many_text);
    for (float e : {30.0f, 50.0f, 100.0f}) {
        EXPECT_NEAR(carry(many, e, 1.0f).exit / carry(one, e, 1.0f).exit, 1.0, 1e-4) << e;
    }
}

// A monoenergetic beam deposits its Bragg peak in the layer its range predicts: in a
// stack of equal water layers the layer receiving the most energy is the one that
// holds the end of the range R(E) cos θ, for energies and angles across the table.
TEST(MatterStack, BraggPeakFallsInThePredictedLayer) {
    const RangeTable water{StoppingPower(*find_builtin_material("water"))};
    for (double e : {4.0, 9.0, 30.0, 70.0}) {
        for (double c : {1.0, 0.6}) {
            // 40 layers; the range ends 90 % into layer 23 (0-based), so the layer holds
            // the steep end of the Bragg curve.
            const double depth_um = water.range(e) * c * 1e4;
            const double t_um = depth_um / 23.9;
            std::string text;
            for (int k = 0; k < 40; ++k) {
                text += fmt::format(
                    "[[detector.layers]]\nmaterial = \"water\"\nthickness_um = {}\nrecord = true\n", t_um);
            }
            const Stack stack = make_stack(text);
            const Proton p = carry(stack, static_cast<float>(e), static_cast<float>(c));
            const auto peak = std::max_element(p.deposit.begin(), p.deposit.end()) - p.deposit.begin();
            EXPECT_EQ(peak, 23) << e << " MeV, cos " << c;
            EXPECT_EQ(p.exit, 0.0f);
            EXPECT_GT(p.deposit[23], 0.0f);
            EXPECT_EQ(p.deposit[24], 0.0f);
        }
    }
}

// Each recording layer's Bragg-peak energy (stack info) puts more energy into that
// layer's active part than into any other recording layer's.
TEST(MatterStack, BraggPeakEnergyOfEachRecordingLayer) {
    const Stack stack = make_stack(kFilmStack);
    const StackView v = stack.view();
    for (std::size_t layer : stack.recording_layers()) {
        if (stack.layers()[layer].kind != LayerKind::dose) continue;
        const double e = stack.bragg_peak_energy(layer);
        const EnergyBand band = stack.active_band(layer);
        EXPECT_LT(band.low, e);
        EXPECT_LT(e, band.high);
        const Proton p = carry(stack, static_cast<float>(e), 1.0f);
        std::vector<float> energy(v.records, 0.0f);
        std::vector<std::uint32_t> counts(v.records, 0);
        score_records(v, p.entry.data(), p.deposit.data(), energy.data(), counts.data());
        const std::size_t record = *stack.layers()[layer].record;
        for (std::size_t r = 0; r < energy.size(); ++r) {
            if (r == record) continue;
            EXPECT_GT(energy[record], energy[r]) << "layer " << layer + 1;
        }
        // The double-precision analysis and the single-precision kernel agree.
        EXPECT_NEAR(energy[record], stack.deposited(layer, e), 1e-4 * e);
    }
}

// The capsule pack: 3 MeV protons are counted by the first CR-39 piece and 14.7 MeV
// ones by the second, at normal incidence and 15° off it; neither is counted twice.
TEST(MatterStack, Cr39PackSeparatesDDAndD3HeProtons) {
    const Stack stack = make_stack(kCr39Pack);
    const StackView v = stack.view();
    ASSERT_EQ(v.records, 2u);
    struct Case {
        float energy;
        std::uint32_t first, second;
    };
    for (const Case c : {Case{3.0f, 1, 0}, Case{14.7f, 0, 1}}) {
        for (float cos_theta : {1.0f, 0.9659f}) {
            const Proton p = carry(stack, c.energy, cos_theta);
            std::vector<float> energy(2, 0.0f);
            std::vector<std::uint32_t> counts(2, 0);
            score_records(v, p.entry.data(), p.deposit.data(), energy.data(), counts.data());
            EXPECT_EQ(counts[0], c.first) << c.energy;
            EXPECT_EQ(counts[1], c.second) << c.energy;
            EXPECT_EQ(energy[0], 0.0f);  // CR-39 counts tracks; it has no dose image
        }
    }
    // The stack's own window bands hold the two energies.
    const EnergyBand first = stack.window_band(1), second = stack.window_band(3);
    EXPECT_LT(first.low, 3.0);
    EXPECT_GT(first.high, 3.0);
    EXPECT_LT(second.low, 14.7);
    EXPECT_GT(second.high, 14.7);
}

// Straggling off: the result is a function of energy and angle alone. On: the same
// seed and proton give the same draws in any order, other seeds or protons others, and
// the spread of the exit energy behind a thick foil is Bohr's.
TEST(MatterStack, StragglingIsOffByDefaultAndReproducible) {
    EXPECT_FALSE(stack_spec(kCr39Pack).straggling);
    const Stack stack = make_stack("[[detector.layers]]\nmaterial = \"aluminium\"\nthickness_um = 500\n");
    EXPECT_EQ(carry(stack, 20.0f, 1.0f).exit, carry(stack, 20.0f, 1.0f).exit);

    std::vector<float> a(20), b(20), c(20);
    straggling_normals(straggling_key(11), 5, a);
    straggling_normals(straggling_key(11), 6, c);
    straggling_normals(straggling_key(11), 5, b);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    straggling_normals(straggling_key(12), 5, c);
    EXPECT_NE(a, c);

    const float mean_exit = carry(stack, 20.0f, 1.0f).exit;
    const auto key = straggling_key(42);
    std::vector<float> n(1);
    double sum = 0.0, sum2 = 0.0;
    const int protons = 20000;
    for (int id = 0; id < protons; ++id) {
        straggling_normals(key, id, n);
        const double x = carry(stack, 20.0f, 1.0f, n.data()).exit;
        sum += x;
        sum2 += x * x;
    }
    const double mean = sum / protons;
    const double sigma = std::sqrt(sum2 / protons - mean * mean);
    // Bohr: σ² = K mₑc² ⟨Z/A⟩ t (1 − β²/2)/(1 − β²) at the mean energy.
    const double za = 13.0 / 26.982, t = 500e-4 * 2.699, e_mid = 0.5 * (20.0 + mean_exit);
    const double gamma = 1.0 + e_mid / 938.272046, b2 = 1.0 - 1.0 / (gamma * gamma);
    const double bohr = std::sqrt(0.307075 * 0.51099895 * za * t * (1.0 - 0.5 * b2) / (1.0 - b2));
    EXPECT_NEAR(sigma / bohr, 1.0, 0.03);
    EXPECT_NEAR(mean, mean_exit, 3.0 * bohr / std::sqrt(double(protons)) + 1e-4);
}

// Dose per MeV: J per MeV over the mass of the pixel's active part.
TEST(MatterStack, DosePerMeVUsesTheActivePart) {
    const Stack stack = make_stack(kFilmStack);
    // HD-V2: 12 µm at 1.08 g/cm³; a 100 µm pixel.
    const double mass_kg = 1.08e3 * (100e-6 * 100e-6) * 12e-6;
    EXPECT_NEAR(stack.gray_per_mev(1, 1e-8) / (1.602176634e-13 / mass_kg), 1.0, 1e-12);
    EXPECT_EQ(stack.layers()[2].active_slab, stack.layers()[2].first_slab + 1);  // reversed: substrate first
    EXPECT_EQ(stack.layers()[6].kind, LayerKind::dose);
    EXPECT_EQ(stack.layers()[5].kind, LayerKind::filter);
    // Naming a kind records; CR-39 may be a dose layer, and a film may be a filter.
    const Stack other = make_stack(
        "[[detector.layers]]\nmaterial = \"cr39\"\nthickness_um = 100\nkind = \"dose\"\n"
        "[[detector.layers]]\nmaterial = \"ebt3\"\nrecord = false\n");
    EXPECT_EQ(other.layers()[0].kind, LayerKind::dose);
    EXPECT_EQ(other.layers()[1].kind, LayerKind::filter);
    EXPECT_EQ(other.recording_layers(), std::vector<std::size_t>{0});
}

// ---------------------------------------------------------------------------
// Decks.

// Deck materials: a composition equal to a built-in's gives the built-in's ranges; a
// measured table sampled from it gives them to the table's interpolation accuracy.
TEST(MatterDeck, OwnMaterialsAndTables) {
    const fs::path dir = testing::fresh_dir("matter_tables");
    const StoppingPower water(*find_builtin_material("water"));
    std::string table = "# energy (MeV), mass stopping power (MeV cm2/g)\n";
    for (double e = 0.01; e < 300.0; e *= 1.25) table += fmt::format("{} , {}\n", e, water(e));
    testing::write_file_bytes(dir / "water.txt", table);
    const Stack stack = make_stack(R"(
[[detector.materials]]
name = "my_water"
density_g_cm3 = 1.0
composition = { H = 2, O = 1 }
I_eV = 75.0
[[detector.materials]]
name = "measured_water"
density_g_cm3 = 1.0
table = "water.txt"
[[detector.layers]]
material = "water"
thickness_um = 1000
[[detector.layers]]
material = "my_water"
thickness_um = 1000
[[detector.layers]]
material = "measured_water"
thickness_um = 1000
)",
                                   dir);
    ASSERT_EQ(stack.materials().size(), 3u);
    for (double e : {1.0, 10.0, 100.0}) {
        const double r = stack.table(0).range(e);
        EXPECT_NEAR(stack.table(1).range(e) / r, 1.0, 1e-9) << e;
        EXPECT_NEAR(stack.table(2).range(e) / r, 1.0, 0.005) << e;
    }
}

// Every problem of a stack stops the deck with a message naming the layer (or the deck
// material) and the key, placed at the value in the deck.
TEST(MatterDeck, BadStacksAreRefusedWithTheLayerAndKey) {
    struct Case {
        const char* stack;
        std::size_t line;  // of the deck text, 1-based
        const char* detail;
    };
    const std::size_t h = 12;  // lines before the stack text
    const Case cases[] = {
        {"[[detector.layers]]\nmaterial = \"alumnium\"\nthickness_um = 10\n", h + 2,
         "layer 1: unknown material \"alumnium\" (did you mean `aluminium`?); the built-in materials are "
         "aluminium, "
         "tantalum, copper, iron, tungsten, gold, mylar, kapton, cr39, water, polyethylene, hdv2, ebt3"},
        {"[[detector.layers]]\nmaterial = \"gold\"\nthickness_um = 10\n[[detector.layers]]\nmaterial = "
         "\"iron\"\n"
         "thickness_um = 0\n",
         h + 6, "layer 2: `thickness_um` must be positive (got 0.0)"},
        {"[[detector.layers]]\nmaterial = \"iron\"\nthickness_um = -5\n", h + 3,
         "layer 1: `thickness_um` must be positive (got -5.0)"},
        {"[[detector.layers]]\nmaterial = \"iron\"\n", h + 1, "layer 1: missing `thickness_um`"},
        {"[[detector.layers]]\nthickness_um = 5\n", h + 1, "layer 1: missing `material`"},
        {"[[detector.layers]]\nmaterial = \"cr39\"\nthickness_um = 1500\nwindow_MeV = [4, 1]\n", h + 4,
         "layer 1: `window_MeV` must be [min, max] with 0 ≤ min < max (got [4.0, 1.0])"},
        {"[[detector.layers]]\nmaterial = \"cr39\"\nthickness_um = 1500\nwindow_MeV = [2, 2]\n", h + 4,
         "layer 1: `window_MeV` must be [min, max] with 0 ≤ min < max (got [2.0, 2.0])"},
        {"[[detector.layers]]\nmaterial = \"mylar\"\nthickness_um = 10\nwindow_MeV = [1, 4]\n", h + 4,
         "layer 1: `window_MeV` applies only to CR-39 (`kind` = \"cr39\")"},
        {"[[detector.layers]]\nmaterial = \"mylar\"\nthickness_um = 10\nkind = \"film\"\n", h + 4,
         "layer 1: unknown `kind` \"film\"; expected \"dose\" or \"cr39\""},
        {"[[detector.layers]]\nmaterial = \"cr39\"\nthickness_um = 10\nrecord = false\n", h + 4,
         "layer 1: a CR-39 piece (`kind` = \"cr39\") records: drop `record = false` or set `kind` = "
         "\"dose\""},
        {"[[detector.layers]]\nmaterial = \"hdv2\"\nthickness_um = 100\n", h + 3,
         "layer 1: `thickness_um` = 100.0 does not match hdv2, which is 109 µm thick (Gafchromic HD-V2: 12 "
         "µm "
         "active "
         "layer on 97 µm polyester); leave `thickness_um` out"},
        {"[[detector.layers]]\nmaterial = \"iron\"\nthickness_um = \"10\"\n", h + 3,
         "layer 1: `thickness_um` must be a number (got a string)"},
        {"[detector.layers]\nmaterial = \"iron\"\n", h + 1,
         "`detector.layers` must be an array of tables: write each entry under its own [[detector.layers]] "
         "header"},
        {"[[detector.materials]]\nname = \"foil\"\ncomposition = { Al = 1 }\n[[detector.layers]]\nmaterial = "
         "\"foil\"\nthickness_um = 3\n",
         h + 1, "material 1 (`foil`): missing `density_g_cm3`"},
        {"[[detector.materials]]\nname = \"foil\"\ndensity_g_cm3 = 2\ncomposition = { Xx = 1 }\n", h + 4,
         "material 1 (`foil`): `composition`: unknown element \"Xx\" (write symbols as in the periodic "
         "table: H, C, "
         "Cu)"},
        {"[[detector.materials]]\nname = \"water\"\ndensity_g_cm3 = 1\ncomposition = { H = 2, O = 1 }\n",
         h + 2, "material 1 (`water`): `name` \"water\" is a built-in material; choose another name"},
        {"[[detector.materials]]\nname = \"foil\"\ndensity_g_cm3 = 2\n", h + 1,
         "material 1 (`foil`): give either `composition` (atoms per formula unit), `mass_fractions` or a "
         "stopping `table` file"},
        {"[[detector.materials]]\nname = \"foil\"\ndensity_g_cm3 = 2\ncomposition = { Al = 1 }\nI_eV = "
         "1e-300\n",
         h + 5, "material 1 (`foil`): `I_eV` must lie between 10 and 2000 eV (got 1e-300)"},
        {"[[detector.layers]]\nmaterial = \"gold\"\nthickness_um = 1e300\n", h + 3,
         "layer 1: `thickness_um` = 1e300 is more than a metre (at most 1000000)"},
    };
    for (const Case& c : cases) {
        auto deck = loaders::config::parse_deck(deck_text(c.stack), "deck.toml");
        ASSERT_FALSE(deck.has_value()) << c.stack;
        const auto& chain = deck.error().chain();
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "Failed to parse deck: \"deck.toml\"");
        EXPECT_TRUE(chain[1].starts_with(fmt::format("TOML parse error at line {}, column", c.line)))
            << c.stack << "\n"
            << chain[1];
        EXPECT_EQ(chain[1].substr(chain[1].rfind('\n') + 1), c.detail) << c.stack;
    }
}

// Stopping tables that cannot be used stop the stack with the file, the line and the
// fault, under the deck material that names them.
TEST(MatterDeck, BadTableFilesNameTheFileAndLine) {
    const fs::path dir = testing::fresh_dir("matter_bad_tables");
    testing::write_file_bytes(dir / "order.txt", "1 100\n3 50\n2 60\n");
    testing::write_file_bytes(dir / "zero.txt", "# comment\n1 100\n\n2 0\n");
    testing::write_file_bytes(dir / "text.txt", "1 100\n2 fifty\n");
    testing::write_file_bytes(dir / "one.txt", "1 100\n");
    struct Case {
        const char* file;
        std::string message;
    };
    const Case cases[] = {
        {"order.txt", "line 3: energies must increase (2 MeV after 3 MeV)"},
        {"zero.txt", "line 4: the stopping power must be positive (got 0 MeV cm²/g at 2 MeV)"},
        {"text.txt",
         "line 2: expected two numbers, energy (MeV) and mass stopping power (MeV cm²/g), got \"2 "
         "fifty\""},
        {"one.txt", "a stopping table needs at least two points (found 1)"},
    };
    for (const Case& c : cases) {
        const std::string text = fmt::format(
            "[[detector.materials]]\nname = \"m\"\ndensity_g_cm3 = 2\ntable = "
            "\"{}\"\n[[detector.layers]]\nmaterial = "
            "\"m\"\nthickness_um = 5\n",
            c.file);
        auto stack = build_stack(stack_spec(text), dir);
        ASSERT_FALSE(stack.has_value()) << c.file;
        const auto& chain = stack.error().chain();
        ASSERT_EQ(chain.size(), 2u) << stack.error().report();
        EXPECT_EQ(chain[0], fmt::format("material 1 (`m`): `table` \"{}\" cannot be used", c.file));
        EXPECT_EQ(chain[1],
                  fmt::format("Bad stopping table {}: {}", debug((dir / c.file).string()), c.message));
    }
    auto missing = build_stack(
        stack_spec("[[detector.materials]]\nname = \"m\"\ndensity_g_cm3 = 2\ntable = \"absent.txt\"\n"), dir);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().chain()[1],
              fmt::format("Failed to read stopping table {}", debug((dir / "absent.txt").string())));
    // Straggling needs ⟨Z/A⟩, which a table alone does not give.
    testing::write_file_bytes(dir / "good.txt", "1 100\n2 60\n");
    auto straggling = build_stack(stack_spec("straggling = true\n[[detector.materials]]\nname = \"m\"\n"
                                             "density_g_cm3 = 2\ntable = \"good.txt\"\n[[detector.layers]]\n"
                                             "material = \"m\"\nthickness_um = 5\n"),
                                  dir);
    ASSERT_FALSE(straggling.has_value());
    EXPECT_EQ(
        straggling.error().message(),
        "material 1 (`m`): straggling needs the material's `composition` (or `mass_fractions`) beside its "
        "stopping `table`, for ⟨Z/A⟩");
}

// The stack's keys are known keys of the deck, like every other table's: a near
// miss is refused naming the key it resembles, a key of the user's own warns
// (and is refused under --strict).
TEST(MatterDeck, LayerKeysAreKnownKeys) {
    const std::string layer =
        "straggling = true\n[[detector.layers]]\nmaterial = \"cr39\"\nthickness_um = 1500\n"
        "kind = \"cr39\"\nwindow_MeV = [1, 4]\nrecord = true\n";
    auto deck = loaders::config::parse_deck_text(deck_text(layer + "batch = \"A7\"\n"));
    ASSERT_TRUE(deck.has_value()) << deck.error().report();
    EXPECT_TRUE(deck->detector.stack.straggling);
    ASSERT_EQ(deck->warnings.size(), 1u);
    EXPECT_EQ(deck->warnings[0], "unknown key `detector.layers[0].batch`");
    auto strict = loaders::config::parse_deck_text(deck_text(layer + "batch = \"A7\"\n"), {true});
    ASSERT_FALSE(strict.has_value());
    EXPECT_TRUE(strict.error().message().ends_with(
        "unknown key `detector.layers[0].batch` (--strict accepts only known keys)"))
        << strict.error().message();
    const std::pair<std::string, std::string> near[] = {
        {"window_mev = [1, 2]\n", "unknown key `detector.layers[0].window_mev`: did you mean `window_MeV`?"},
        {"thickness = 3\n", "unknown key `detector.layers[0].thickness`: did you mean `thickness_um`?"},
    };
    for (const auto& [line, error] : near) {
        auto refused = loaders::config::parse_deck_text(deck_text(layer + line));
        ASSERT_FALSE(refused.has_value()) << line;
        EXPECT_TRUE(refused.error().message().ends_with(error)) << refused.error().message();
    }
}

// ---------------------------------------------------------------------------
// The commands.

TEST(MatterCommands, MaterialInfoAndStackInfo) {
    const auto info = testing::run_tarvosk({"material", "info", "water", "--energies", "10,100"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("I           : 75.0 eV (ICRU Report 49)\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\n        10  "), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\n       100  "), std::string::npos) << info.out;

    const auto unknown = testing::run_tarvosk({"material", "info", "aluminum"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(
        unknown.err.starts_with("Error: Unknown material \"aluminum\" (did you mean `aluminium`?); the "
                                "built-in materials are aluminium, tantalum"))
        << unknown.err;

    const fs::path dir = testing::fresh_dir("matter_cli");
    testing::write_file_bytes(dir / "pack.toml", deck_text(kCr39Pack));
    const auto stack = testing::run_tarvosk({"stack", "info", "pack.toml"}, dir);
    EXPECT_EQ(stack.status, 0) << stack.err;
    EXPECT_TRUE(stack.out.starts_with("Detector stack of \"pack.toml\": 4 layers, 3165 µm, 0.4585 g/cm²\n"))
        << stack.out;
    EXPECT_NE(stack.out.find("tracks, 1–4 MeV"), std::string::npos) << stack.out;

    testing::write_file_bytes(dir / "bad.toml", deck_text("[[detector.layers]]\nmaterial = \"gold\"\n"));
    const auto bad = testing::run_tarvosk({"stack", "info", "bad.toml"}, dir);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("layer 1: missing `thickness_um`"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace tarvosk
