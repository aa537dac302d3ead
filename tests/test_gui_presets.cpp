// The viewer's preset list: order, labels and configuration paths.
#include <gtest/gtest.h>

#include "gui/presets.hpp"

using tarvosk::gui::kPresetKinds;
using tarvosk::gui::Preset;

// Builds each preset from its kind with an empty path, then checks its index, label and
// configuration path against a table kept in list order.
TEST(GuiPresets, LabelsAndPathsInListOrder) {
    // Twelve rows cover indices 0 to 11. Index 12 is the custom-file kind, tested below, which is
    // why the list holds 13 kinds.
    const std::pair<const char*, const char*> expected[] = {
        {"-- Select preset --", nullptr},
        {"Z-Pinch", "data/instabilities/zpinch.json"},
        {"Sausage (weak)", "data/instabilities/sausage_weak.json"},
        {"Sausage (strong)", "data/instabilities/sausage_strong.json"},
        {"Kink (weak)", "data/instabilities/kink_weak.json"},
        {"Kink (strong)", "data/instabilities/kink_strong.json"},
        {"Mixed instabilities", "data/instabilities/mixed.json"},
        {"CORVANE Wires", "data/corvane/corvane_wires.json"},
        {"CORVANE Stagnation (mild)", "data/corvane/corvane_stagnation_mild.json"},
        {"CORVANE Stagnation (strong)", "data/corvane/corvane_stagnation_strong.json"},
        {"CORVANE Stagnation (3 MeV)", "data/corvane/corvane_stagnation_3MeV.json"},
        {"CORVANE Parallel Beam", "data/corvane/corvane_parallel.json"},
    };
    // ASSERT rather than EXPECT, so kPresetKinds[k] is never read past its end if the list
    // shrinks.
    ASSERT_EQ(kPresetKinds.size(), 13u);
    for (std::size_t k = 0; k < std::size(expected); ++k) {
        const Preset preset{kPresetKinds[k], {}};
        EXPECT_EQ(preset.index(), static_cast<int>(k));
        EXPECT_EQ(preset.label(), expected[k].first);
        if (expected[k].second) {
            // Located in the data directory beside the program (the path as listed
            // when that is not found).
            const auto path = preset.config_path();
            ASSERT_TRUE(path) << k;
            // Only the suffix is compared, since the resolved path may carry the program's data
            // directory in front.
            EXPECT_TRUE(path->ends_with(expected[k].second)) << k << ": " << *path;
        } else {
            // The placeholder row, marked by a null path in the table, has no configuration path
            // at all.
            EXPECT_FALSE(preset.config_path()) << k;
        }
    }
    EXPECT_EQ(Preset{}.kind, Preset::Kind::None);
}

TEST(GuiPresets, CustomFileCarriesItsOwnPath) {
    const Preset custom = Preset::custom("decks/my deck.toml");
    EXPECT_EQ(custom.index(), 12);
    EXPECT_EQ(custom.label(), "Custom file");
    EXPECT_EQ(custom.config_path(), "decks/my deck.toml");
    // An empty path still gives an engaged optional, unlike the placeholder's absent one.
    EXPECT_EQ(Preset::custom("").config_path(), "");  // a path, though empty
    // Equality takes the path into account, not only the kind.
    EXPECT_NE(custom, Preset::custom("other.toml"));
}
