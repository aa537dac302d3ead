/*
 * Gives each preset kind its list label and configuration path from one table indexed by the
 * kind's enum value, so the table rows must follow the order of the Kind enumeration. config_path
 * yields nothing for the first entry and the carried path for the custom entry. For the others it
 * yields the listed data file as resolved by locate_preset_file, or, after a warning, the listed
 * relative path itself when that fails.
 */
#include "gui/presets.hpp"

#include "common/data_dir.hpp"
#include "common/log.hpp"

namespace tarvosk::gui {

namespace {

constexpr std::string_view kTarget = "tarvosk::gui";

struct Entry {
    std::string_view label;
    std::string_view path;  // empty: no configuration file of its own
};

// Row i belongs to the kind whose value is i; label and config_path both read by that index, and
// an empty path marks the two entries config_path handles by name.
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
        default: {
            // The configuration is in the data directory beside the program; when
            // that cannot be found, the path as listed fails to open with its name.
            const std::string_view listed = kEntries[static_cast<std::size_t>(kind)].path;
            auto located = locate_preset_file(listed);
            if (located) return located->string();
            log::warn(kTarget, "{}", located.error().message());
            return std::string(listed);
        }
    }
}

}  // namespace tarvosk::gui
