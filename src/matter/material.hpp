// Materials a proton is stopped in: composition, density, mean excitation energy,
// or a measured stopping-power table; the built-in catalogue and the film types.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "matter/elements.hpp"

namespace tarvosk::matter {

struct Constituent {
    Element element;
    double mass_fraction;  // of the material, the fractions summing to 1
};

// One measured point of a stopping-power table.
struct StoppingPoint {
    double energy_mev;     // proton kinetic energy, MeV
    double mass_stopping;  // electronic mass stopping power, MeV cm²/g
};

struct Material {
    std::string name;         // the identifier decks use ("aluminium", a deck's own name)
    std::string description;  // "Aluminium (Al)", "Polyester (PET, Mylar), C10H8O4"
    double density_g_cm3 = 0.0;
    std::vector<Constituent> constituents;  // may be empty for a table material
    double mean_excitation_ev = 0.0;        // I of the Bethe formula; 0 for a table material
    std::string mean_excitation_source;     // where I comes from, for `material info`
    std::vector<StoppingPoint> table;       // non-empty: a measured table replaces the Bethe formula

    bool tabulated() const { return !table.empty(); }
};

// ⟨Z/A⟩ = Σ wᵢ Zᵢ/Aᵢ, mol/g (0 without constituents).
double z_over_a(std::span<const Constituent> constituents);

// Bragg additivity of ln I over the electrons: ln I = Σ wᵢ (Zᵢ/Aᵢ) ln Iᵢ / ⟨Z/A⟩, with
// each element's I for a condensed compound (compound_mean_excitation_ev), or its
// elemental I when the material is a single element. eV.
double bragg_mean_excitation_ev(std::span<const Constituent> constituents);

// Mass fractions from numbers of atoms per formula unit ({"C", 10}, {"H", 8}, …)
// or from mass fractions (normalised to a sum of 1). Fails on an unknown symbol, a
// negative or non-finite amount, or amounts that sum to zero; messages name the
// symbol.
struct Amount {
    std::string symbol;
    double value;

    bool operator==(const Amount&) const = default;
};
Result<std::vector<Constituent>> constituents_from_atoms(std::span<const Amount> atoms);
Result<std::vector<Constituent>> constituents_from_mass_fractions(std::span<const Amount> fractions);

// A layer of a film type: its material and thickness, and whether it is the
// recording (active) part.
struct FilmPart {
    Material material;
    double thickness_um;
    bool active;
};

struct FilmType {
    std::string name;             // "hdv2", "ebt3"
    std::string description;      // "Gafchromic HD-V2: 12 µm active layer on 97 µm polyester"
    std::vector<FilmPart> parts;  // from the front

    double thickness_um() const;
};

// The built-in materials, in catalogue order (aluminium, tantalum, copper, iron,
// tungsten, gold, mylar, kapton, cr39, water, polyethylene).
const std::vector<Material>& builtin_materials();
// The film types (hdv2, ebt3).
const std::vector<FilmType>& film_types();

const Material* find_builtin_material(std::string_view name);
const FilmType* find_film_type(std::string_view name);

// Every built-in identifier, materials then films: for messages.
std::vector<std::string_view> builtin_names();

// The catalogue name nearest to a misspelt one (same rule as the deck's unknown keys).
std::optional<std::string_view> nearest_builtin_name(std::string_view name,
                                                     std::span<const std::string_view> extra = {});

// Checks a stopping table: at least two points, energies positive, finite and
// strictly increasing, stopping powers positive and finite. Messages name the
// 1-based point ("point 3: energies must increase (2.5 MeV after 3 MeV)").
Result<void> check_stopping_table(std::span<const StoppingPoint> table);

// Reads a table file: one point per line, energy (MeV) then mass stopping power
// (MeV cm²/g), separated by blanks or a comma; '#' starts a comment; blank lines are
// skipped. Messages name the file and line.
Result<std::vector<StoppingPoint>> read_stopping_table(const std::string& path);

}  // namespace tarvosk::matter
