// The chemical elements hydrogen to uranium: symbol, standard atomic weight and
// the mean excitation energy I of the element.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tarvosk::matter {

struct Element {
    int z;                      // atomic number
    std::string_view symbol;    // "H", "He", …
    double atomic_weight;       // standard atomic weight, g/mol
    double mean_excitation_ev;  // I of the element, eV
};

// Z = 1 … 92 in order.
std::span<const Element> elements();

// The element of a symbol, exactly as written ("Cu", not "CU").
std::optional<Element> find_element(std::string_view symbol);

// The I of an element bound in a condensed compound, eV, for Bragg additivity of
// ln I (ICRU Report 37, 1984, §5.3: H 19.2, C 81, N 82, O 106, F 112, Cl 180 eV;
// other elements keep their elemental value).
double compound_mean_excitation_ev(const Element& element);

}  // namespace tarvosk::matter
