// The deck templates of `init`: exact sizes, line form, and that each is a deck
// the reader accepts with the values it was written with.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "loaders/config/deck.hpp"
#include "loaders/config/deck_templates.hpp"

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

TEST(DeckTemplates, NamesSizesAndLineForm) {
    ASSERT_EQ(kDeckTemplates.size(), 3u);
    const std::pair<std::string_view, std::size_t> expected[] = {
        {"blank", 648}, {"zpinch", 630}, {"kink-strong", 663}};
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& [name, size] = expected[k];
        EXPECT_EQ(kDeckTemplates[k].name, name);
        auto text = deck_template(name);
        ASSERT_TRUE(text) << name;
        EXPECT_EQ(text->size(), size) << name;
        EXPECT_EQ(text->back(), '\n') << name;
        EXPECT_EQ(text->find('\r'), std::string_view::npos) << name;
        EXPECT_EQ(text->find("\n\n\n"), std::string_view::npos) << name;
        for (const auto& line : lines_of(*text)) {
            EXPECT_TRUE(line.empty() || (line.front() != ' ' && line.back() != ' ')) << name << ": " << line;
        }
    }
    for (std::string_view unknown : {"Blank", "", "kink_strong", "zpinch "}) {
        EXPECT_FALSE(deck_template(unknown)) << unknown;
    }
}

TEST(DeckTemplates, KinkStrongDiffersFromBlankInThreeLines) {
    const auto blank = lines_of(*deck_template("blank"));
    const auto kink = lines_of(*deck_template("kink-strong"));
    ASSERT_EQ(blank.size(), kink.size());
    std::vector<std::string> changed;
    for (std::size_t k = 0; k < blank.size(); ++k) {
        if (blank[k] != kink[k]) changed.push_back(kink[k]);
    }
    EXPECT_EQ(changed, (std::vector<std::string>{"name = \"kink_strong\"",
                                                 "path = \"data/instabilities/kink_strong.bfld\"",
                                                 "up = [0.0, 0.0, 1.0]"}));
}

TEST(DeckTemplates, EachReadsAsADeck) {
    for (const auto& entry : kDeckTemplates) {
        auto deck = parse_deck_text(entry.text);
        ASSERT_TRUE(deck) << entry.name << "\n" << deck.error().report();
        EXPECT_EQ(deck->numerics.integrator, "boris");
        EXPECT_EQ(deck->numerics.dt_ps, 1.0);
        EXPECT_EQ(deck->render, (DeckRender{"log", "rcf", 1.0f}));
        EXPECT_EQ(deck->output, (DeckOutput{true, true, true, true, std::nullopt, std::nullopt, std::nullopt}));
        EXPECT_EQ(deck->detector_response, tarvosk::config::DetectorResponseConfig{});
    }

    auto blank = parse_deck_text(*deck_template("blank"));
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->name, "my_experiment");
    EXPECT_EQ(blank->field,
              (DeckFieldBlock{"data/my_field.bfld", std::nullopt, 1.0, 0.0, std::nullopt, std::nullopt}));
    EXPECT_EQ(blank->source.type, "disk");
    EXPECT_EQ(blank->source.center_mm, (DeckVec3{-80.0, 0.0, 0.0}));
    EXPECT_EQ(blank->source.radius_um, 40.0);
    EXPECT_EQ(blank->source.energy_MeV, 14.7);
    EXPECT_EQ(blank->source.n_particles, 1000000u);
    EXPECT_EQ(
        blank->detector,
        (DeckDetectorBlock{
            {100.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 250.0, 250.0, {1024, 1024}, true, {}}));
    EXPECT_EQ(blank->numerics.max_steps, 10000u);

    auto zpinch = parse_deck_text(*deck_template("zpinch"));
    ASSERT_TRUE(zpinch);
    EXPECT_EQ(zpinch->name, "zpinch");
    EXPECT_EQ(zpinch->field.path, "data/instabilities/zpinch.bfld");
    EXPECT_EQ(zpinch->source.type, "parallel");
    EXPECT_EQ(zpinch->source.beam_radius_mm, 30.0);
    EXPECT_EQ(zpinch->source.source_distance_mm, 100.0);
    EXPECT_EQ(zpinch->source.n_particles, 100000u);
    EXPECT_EQ(zpinch->detector,
              (DeckDetectorBlock{
                  {110.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 500.0, 500.0, {512, 512}, true, {}}));
    EXPECT_EQ(zpinch->numerics.max_steps, 20000u);

    auto kink = parse_deck_text(*deck_template("kink-strong"));
    ASSERT_TRUE(kink);
    EXPECT_EQ(kink->detector.up, (DeckVec3{0.0, 0.0, 1.0}));
}
