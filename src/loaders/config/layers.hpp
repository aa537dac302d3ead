// The detector stack tables of a deck: `[[detector.layers]]` (front first),
// `[[detector.materials]]` (materials of the deck's own) and `detector.straggling`,
// read into matter::StackSpec. Problems carry the place in the text of the value at
// fault and a message naming the layer and the key.
#pragma once

#include <toml++/toml.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loaders/config/unknown_keys.hpp"
#include "matter/stack_spec.hpp"

namespace tarvosk::loaders::config {

struct StackReadProblem {
    toml::source_region where;
    std::string detail;
};

// The keys of one layer and of one deck material.
inline constexpr std::array<std::string_view, 6> kLayerKeys{"material", "thickness_um", "record",
                                                            "kind",     "window_MeV",   "reversed"};
inline constexpr std::array<std::string_view, 6> kMaterialKeys{
    "name", "density_g_cm3", "composition", "mass_fractions", "I_eV", "table"};

// `detector.layers` / `detector.materials`: an array of tables. Keys the entries do
// not know go through `unknown` (when given), as every deck table's do: a near
// miss is refused ("unknown key `detector.layers[0].thicknes_um`: did you mean
// `thickness_um`?"), others are warnings unless --strict.
std::optional<StackReadProblem> read_stack_layers(const toml::node& node, std::vector<matter::LayerSpec>& out,
                                                  const UnknownKeyPolicy* unknown);
std::optional<StackReadProblem> read_stack_materials(const toml::node& node,
                                                     std::vector<matter::MaterialSpec>& out,
                                                     const UnknownKeyPolicy* unknown);

// The checks of matter::check_stack_spec, placed at the value at fault inside the
// `detector` table once the whole table is read.
std::optional<StackReadProblem> check_stack(const toml::node& detector, const matter::StackSpec& spec);

}  // namespace tarvosk::loaders::config
