// A detector stack as the deck writes it (`[[detector.layers]]`, `[[detector.materials]]`,
// `detector.straggling`), before materials are looked up and tables read.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "matter/material.hpp"

namespace tarvosk::matter {

// One `[[detector.layers]]` entry, front first.
struct LayerSpec {
    std::string material;                // built-in identifier or a deck material's name
    std::optional<double> thickness_um;  // required but for the film types, whose thickness is known
    std::optional<bool> record;          // default: true for films, CR-39 and a given `kind`, else false
    std::optional<std::string> kind;     // "dose" or "cr39"; default "cr39" for the cr39 material
    std::optional<std::array<double, 2>> window_MeV;  // CR-39 sensitive window at the piece
    bool reversed = false;                            // a film mounted back to front

    bool operator==(const LayerSpec&) const = default;
};

// One `[[detector.materials]]` entry: a composition, or a measured stopping table.
struct MaterialSpec {
    std::string name;
    std::optional<double> density_g_cm3;
    std::vector<Amount> composition;   // atoms per formula unit, or mass fractions
    bool composition_by_mass = false;  // written as `mass_fractions`
    std::optional<double> I_eV;        // mean excitation energy
    std::optional<std::string> table;  // stopping-table file, relative to the deck

    bool operator==(const MaterialSpec&) const = default;
};

struct StackSpec {
    std::vector<MaterialSpec> materials;
    std::vector<LayerSpec> layers;
    bool straggling = false;  // Gaussian energy straggling per layer

    bool operator==(const StackSpec&) const = default;
    bool empty() const { return layers.empty(); }
};

// The CR-39 sensitive window at the piece when a layer gives none, MeV.
inline constexpr std::array<double, 2> kDefaultCr39WindowMeV{1.0, 4.0};

// What is wrong with a stack spec, and where: the 0-based index of the layer (or of
// the deck material) and the key whose value is at fault (empty for the entry as a
// whole).
struct SpecProblem {
    enum class Entry { layer, material };
    Entry entry;
    std::size_t index;
    std::string key;
    std::string message;

    // "layer 2: …" / "material 1 (`foil`): …", 1-based.
    std::string text(const StackSpec& spec) const;
};

// Checks everything a spec says without reading files: known materials (built-in,
// film type or deck material; a misspelt name gets the nearest one and the list of
// built-ins), positive finite thicknesses, film thicknesses, kinds, windows (0 ≤ min <
// max), deck materials (name, density, composition or table, I).
std::optional<SpecProblem> check_stack_spec(const StackSpec& spec);

}  // namespace tarvosk::matter
