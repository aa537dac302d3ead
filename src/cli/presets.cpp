/*
 * Maps demo preset names to JSON configuration paths through one fixed table. One lookup joins the
 * names for help text and skips aliases. The other resolves a name, aliases included, by exact
 * comparison.
 */
#include "cli/presets.hpp"

#include <array>

namespace tarvosk::cli {

namespace {

struct DemoPreset {
    std::string_view name;
    std::string_view config_path;
    bool alias = false;  // another spelling of the preset before it, not listed
};

// The entry marked as an alias resolves to the same file as the one before it.
constexpr std::array<DemoPreset, 7> kDemoPresets{{
    {"zpinch", "data/instabilities/zpinch.json"},
    {"z-pinch", "data/instabilities/zpinch.json", true},
    {"sausage-weak", "data/instabilities/sausage_weak.json"},
    {"sausage-strong", "data/instabilities/sausage_strong.json"},
    {"kink-weak", "data/instabilities/kink_weak.json"},
    {"kink-strong", "data/instabilities/kink_strong.json"},
    {"mixed", "data/instabilities/mixed.json"},
}};

}  // namespace

std::string demo_preset_names() {
    std::string out;
    for (const auto& p : kDemoPresets) {
        if (p.alias) continue;
        if (!out.empty()) out += ", ";
        out += p.name;
    }
    return out;
}

std::optional<std::string> demo_preset_path(std::string_view name) {
    for (const auto& p : kDemoPresets) {
        if (p.name == name) return std::string(p.config_path);
    }
    return std::nullopt;
}

}  // namespace tarvosk::cli
