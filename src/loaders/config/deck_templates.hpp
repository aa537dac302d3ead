// The deck templates that `tarvosk init` writes: complete, commented decks a
// user edits into an experiment of their own, each with the analytic field it
// names (written beside the deck by `init -o`).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvosk::loaders::config {

struct DeckTemplate {
    std::string_view name;  // the preset name given to `init`
    std::string_view text;  // the deck, every line ending in a newline
    // The field file the deck's `[field] path` names, relative to the deck, and
    // the analytic model (with parameters) of `tarvosk field make` that writes it.
    std::string_view field_file;
    std::string_view field_model;
    std::vector<std::pair<std::string, std::string>> field_params;
};

// "blank" (the default), "zpinch" and "kink-strong", in this order.
extern const std::array<DeckTemplate, 3> kDeckTemplates;

// The template for a preset name (compared exactly), or nothing.
const DeckTemplate* find_deck_template(std::string_view name);

// The template text for a preset name (compared exactly), or nothing.
std::optional<std::string_view> deck_template(std::string_view name);

}  // namespace tarvosk::loaders::config
