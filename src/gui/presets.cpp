#include "gui/presets.hpp"

namespace tarvosk::gui {

namespace {

struct Entry {
    std::string_view label;
    std::string_view path;  // empty: no configuration file of its own
};

constexpr std::array<Entry, kPresetKinds.size()> kEntries = {{
    {"-- Select preset --", ""},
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
    {"Custom file", ""},
}};

}  // namespace

std::string_view Preset::label() const { return kEntries[static_cast<std::size_t>(kind)].label; }

std::optional<std::string> Preset::config_path() const {
    switch (kind) {
        case Kind::None:
            return std::nullopt;
        case Kind::CustomFile:
            return custom_path;
        default:
            return std::string(kEntries[static_cast<std::size_t>(kind)].path);
    }
}

}  // namespace tarvosk::gui
