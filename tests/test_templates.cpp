// The deck templates of `init`: line form, a comment with meaning and unit on
// every key, and that each is a deck the reader accepts, naming the field file
// that `init -o` writes beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "loaders/config/deck.hpp"
#include "loaders/config/deck_templates.hpp"
#include "loaders/field/models.hpp"

using namespace tarvosk::loaders::config;

namespace {

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        lines.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace

TEST(DeckTemplates, NamesAndLineForm) {
    ASSERT_EQ(kDeckTemplates.size(), 3u);
    const std::string_view names[] = {"blank", "zpinch", "kink-strong"};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(kDeckTemplates[k].name, names[k]);
        auto text = deck_template(names[k]);
        ASSERT_TRUE(text) << names[k];
        EXPECT_EQ(text->back(), '\n') << names[k];
        EXPECT_EQ(text->find('\r'), std::string_view::npos) << names[k];
        EXPECT_EQ(text->find('\t'), std::string_view::npos) << names[k];
        EXPECT_EQ(text->find("\n\n\n"), std::string_view::npos) << names[k];
        for (const auto& line : lines_of(*text)) {
            EXPECT_TRUE(line.empty() || (line.front() != ' ' && line.back() != ' '))
                << names[k] << ": " << line;
        }
    }
    for (std::string_view unknown : {"Blank", "", "kink_strong", "zpinch "}) {
        EXPECT_FALSE(deck_template(unknown)) << unknown;
        EXPECT_EQ(find_deck_template(unknown), nullptr) << unknown;
    }
}

// Every key line carries a comment saying what it is; a key with a unit in its
// name says the unit in words a reader recognises.
TEST(DeckTemplates, EveryKeyIsExplainedWithItsUnit) {
    const std::pair<std::string_view, std::string_view> units[] = {
        {"_mm", "mm"}, {"_um", "µm"}, {"_MeV", "MeV"}, {"_ps", "ps"}, {"_deg", "degrees"}, {"_percent", "%"},
    };
    for (const auto& t : kDeckTemplates) {
        for (const auto& line : lines_of(t.text)) {
            if (line.empty() || line.front() == '#' || line.front() == '[') continue;
            const auto eq = line.find(" = ");
            ASSERT_NE(eq, std::string::npos) << t.name << ": " << line;
            const std::string key = line.substr(0, eq);
            const auto hash = line.find(" # ", eq);
            ASSERT_NE(hash, std::string::npos) << t.name << ": no comment on " << key;
            const std::string comment = line.substr(hash + 3);
            EXPECT_GT(comment.size(), 10u) << t.name << ": " << line;
            for (const auto& [suffix, unit] : units) {
                if (key.ends_with(suffix)) {
                    EXPECT_NE(comment.find(unit), std::string::npos) << t.name << ": " << line;
                }
            }
        }
    }
}

TEST(DeckTemplates, EachReadsAsADeckNamingItsFieldBesideIt) {
    for (const auto& t : kDeckTemplates) {
        auto deck = parse_deck_text(t.text);
        ASSERT_TRUE(deck) << t.name << "\n" << deck.error().report();
        // The field file sits beside the deck, and the model that writes it exists.
        EXPECT_EQ(deck->field.path, t.field_file) << t.name;
        EXPECT_EQ(deck->field.path.find('/'), std::string::npos) << t.name;
        bool known = false;
        for (const auto& m : tarvosk::loaders::field::field_models())
            known = known || m.name == t.field_model;
        EXPECT_TRUE(known) << t.name << ": " << t.field_model;
        // A beam that fills an image: many protons, spread by a cone or a beam radius.
        EXPECT_GE(deck->source.n_particles, 100000u) << t.name;
        const double spread = deck->source.type == "parallel"
                                  ? deck->source.beam_radius_mm.value_or(0.0)
                                  : deck->source.cone_half_angle_deg.value_or(0.0);
        EXPECT_GT(spread, 1.0) << t.name;
        // The detector frames the beam: the undeflected beam's radius on the
        // detector plane is at most the detector's half-size and at least half of it.
        const double half = 0.5 * std::min(deck->detector.width_mm, deck->detector.height_mm);
        double image_radius = spread;
        if (deck->source.type != "parallel") {
            const double throw_mm = deck->detector.center_mm[0] - deck->source.center_mm.value()[0];
            image_radius = throw_mm * std::tan(spread * std::numbers::pi / 180.0);
        }
        EXPECT_LE(image_radius, half) << t.name;
        EXPECT_GE(image_radius, 0.5 * half) << t.name;
        EXPECT_EQ(deck->render, (DeckRender{"log", "rcf", 1.0f, "counts", "detector"})) << t.name;
    }
    EXPECT_EQ(parse_deck_text(*deck_template("kink-strong"))->detector.up, (DeckVec3{0.0, 0.0, 1.0}));
}
