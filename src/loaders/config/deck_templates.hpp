// The deck templates that `tarvosk init` writes: complete decks a user edits
// into an experiment of their own.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tarvosk::loaders::config {

struct DeckTemplate {
    std::string_view name;  // the preset name given to `init`
    std::string_view text;  // the deck, every line ending in a newline
};

// "blank" (the default), "zpinch" and "kink-strong", in this order.
extern const std::array<DeckTemplate, 3> kDeckTemplates;

// The template text for a preset name (compared exactly), or nothing.
std::optional<std::string_view> deck_template(std::string_view name);

}  // namespace tarvosk::loaders::config
