/*
 * Reads a deck's `[[detector.layers]]` and `[[detector.materials]]` arrays into lists of
 * matter::LayerSpec and MaterialSpec. It also places problems that matter::check_stack_spec finds
 * later back at their spot in the TOML source. Each read first has `entries` check that the node
 * is an array of tables, then reads every entry with an EntryReader. EntryReader converts one
 * value to its expected type, or builds a StackReadProblem that holds the value's source position
 * and a message naming the entry, such as "layer 2". Reading stops at the first problem found.
 * check_stack runs on the assembled spec afterwards.
 */
#include "loaders/config/layers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/format.hpp"
#include "loaders/config/unknown_keys.hpp"

namespace tarvosk::loaders::config {

namespace {

using matter::LayerSpec;
using matter::MaterialSpec;
using Problem = std::optional<StackReadProblem>;

// What a value is, for "must be a number (got a string)".
std::string_view kind_of(const toml::node& node) {
    // Strings, integers, floats, booleans, arrays and tables are named one by one. Every other
    // node type falls to the default and is reported as a date or time.
    switch (node.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::table:
            return "a table";
        default:
            return "a date or time";
    }
}

// Reads the keys of one entry, naming it `prefix` ("layer 2", "material 1") in messages.
class EntryReader {
public:
    // Holds a reference to the table, so it must not outlive it. Here it lives only as a local of
    // read_layer or read_material.
    EntryReader(const toml::table& table, std::string prefix) : table_(table), prefix_(std::move(prefix)) {}

    // The position is the offending value's, so the message points at that value. For example,
    // `thickness_um = "5"` in the second layer gives "layer 2: `thickness_um` must be a number
    // (got a string)".
    Problem wrong(const toml::node& node, std::string_view key, std::string_view expected) const {
        return StackReadProblem{node.source(), fmt::format("{}: `{}` must be {} (got {})", prefix_, key,
                                                           expected, kind_of(node))};
    }
    // An absent key has no position of its own, so the entry table's position is used.
    Problem missing(std::string_view key) const {
        return StackReadProblem{table_.source(), fmt::format("{}: missing `{}`", prefix_, key)};
    }

    // An integer counts as a number, so `thickness_um = 5` reads as 5.0. A boolean or a string is
    // refused, and out is left unchanged.
    Problem number(const toml::node& node, std::string_view key, double& out) const {
        if (auto f = node.as_floating_point()) {
            out = f->get();
        } else if (auto i = node.as_integer()) {
            out = static_cast<double>(i->get());
        } else {
            return wrong(node, key, "a number");
        }
        return std::nullopt;
    }
    Problem text(const toml::node& node, std::string_view key, std::string& out) const {
        auto s = node.as_string();
        if (!s) return wrong(node, key, "a string");
        out = s->get();
        return std::nullopt;
    }
    Problem flag(const toml::node& node, std::string_view key, bool& out) const {
        auto b = node.as_boolean();
        if (!b) return wrong(node, key, "true or false");
        out = b->get();
        return std::nullopt;
    }
    // Only an array of exactly two elements passes. `[1]` or `[1, 2, 3]` gets the whole-array
    // message. A bad element is reported at that element's own position through number.
    Problem pair(const toml::node& node, std::string_view key, std::array<double, 2>& out) const {
        auto a = node.as_array();
        if (!a || a->size() != 2) return wrong(node, key, "an array of two numbers [min, max]");
        for (std::size_t k = 0; k < 2; ++k) {
            if (auto p = number((*a)[k], key, out[k])) return p;
        }
        return std::nullopt;
    }
    // { C = 10, H = 8, O = 4 }: element symbols and amounts.
    Problem amounts(const toml::node& node, std::string_view key, std::vector<matter::Amount>& out) const {
        // Appends to out and never clears it. An empty inline table adds nothing and is not an
        // error here.
        auto t = node.as_table();
        if (!t)
            return wrong(node, key, "a table of element symbols and amounts, like { C = 10, H = 8, O = 4 }");
        for (auto&& [symbol, value] : *t) {
            double v = 0.0;
            // A non-number is reported under the dotted name, for example "`composition.C` must be
            // a number (got a string)".
            if (!value.is_number()) {
                return StackReadProblem{value.source(),
                                        fmt::format("{}: `{}.{}` must be a number (got {})", prefix_, key,
                                                    symbol.str(), kind_of(value))};
            }
            (void)number(value, key, v);
            out.push_back({std::string(symbol.str()), v});
        }
        return std::nullopt;
    }

    // Keys outside `known`, under the table path `path`, as the deck's policy says:
    // the first that is refused is the problem, the others are noted.
    Problem unknown_keys(std::span<const std::string_view> known, std::string_view path,
                         const UnknownKeyPolicy* unknown) const {
        // With no policy given, unknown keys are not checked at all.
        if (!unknown) return std::nullopt;
        for (auto&& [key, value] : table_) {
            (void)value;
            if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
            // The first message the policy returns ends the scan and is placed at the key. Keys it
            // passes without a message are skipped.
            if (auto error = unknown->check(path, key.str(), known)) {
                return StackReadProblem{key.source(), std::move(*error)};
            }
        }
        return std::nullopt;
    }

private:
    const toml::table& table_;
    std::string prefix_;
};

// The entries of an array of tables, or the problem that it is not one.
Problem entries(const toml::node& node, std::string_view key, std::vector<const toml::table*>& out) {
    // A value that is not an array, and an array holding any element that is not a table, both
    // give the same message. An example is "`detector.layers` must be an array of tables: write
    // each entry under its own [[detector.layers]] header".
    auto array = node.as_array();
    bool ok = array != nullptr;
    if (ok) {
        for (const toml::node& entry : *array) {
            if (auto t = entry.as_table()) {
                out.push_back(t);
            } else {
                ok = false;
            }
        }
    }
    if (!ok) {
        return StackReadProblem{node.source(),
                                fmt::format("`detector.{}` must be an array of tables: write each entry "
                                            "under its own [[detector.{}]] header",
                                            key, key)};
    }
    return std::nullopt;
}

Problem read_layer(const toml::table& table, std::size_t index, LayerSpec& out,
                   const UnknownKeyPolicy* unknown) {
    // index is zero-based. Messages number entries from 1 ("layer 1"), while the unknown-key path
    // below keeps index 0 ("detector.layers[0]").
    const EntryReader r(table, fmt::format("layer {}", index + 1));
    bool has_material = false;
    // Keys not named in this chain are passed over here and handled afterwards by unknown_keys.
    for (auto&& [key, value] : table) {
        const std::string_view k = key.str();
        Problem p;
        if (k == "material") {
            has_material = true;
            p = r.text(value, k, out.material);
        } else if (k == "thickness_um") {
            double v = 0.0;
            p = r.number(value, k, v);
            out.thickness_um = v;
        } else if (k == "record") {
            bool v = false;
            p = r.flag(value, k, v);
            out.record = v;
        } else if (k == "kind") {
            std::string v;
            p = r.text(value, k, v);
            out.kind = v;
        } else if (k == "window_MeV") {
            std::array<double, 2> v{};
            p = r.pair(value, k, v);
            out.window_MeV = v;
        } else if (k == "reversed") {
            p = r.flag(value, k, out.reversed);
        }
        // The first bad value in the table's iteration order ends the read.
        if (p) return p;
    }
    // This runs only after every present key has read cleanly, so a type error in another key is
    // reported before a missing `material`.
    if (!has_material) return r.missing("material");
    return r.unknown_keys(kLayerKeys, fmt::format("detector.layers[{}]", index), unknown);
}

Problem read_material(const toml::table& table, std::size_t index, MaterialSpec& out,
                      const UnknownKeyPolicy* unknown) {
    const EntryReader r(table, fmt::format("material {}", index + 1));
    // by_atoms records that `composition` was seen, and out.composition_by_mass records that
    // `mass_fractions` was seen. With both keys present, whichever comes second gets the "not
    // both" error. This depends on out.composition_by_mass being false until `mass_fractions` is
    // read.
    bool has_name = false, by_atoms = false;
    for (auto&& [key, value] : table) {
        const std::string_view k = key.str();
        Problem p;
        if (k == "name") {
            has_name = true;
            p = r.text(value, k, out.name);
        } else if (k == "density_g_cm3") {
            double v = 0.0;
            p = r.number(value, k, v);
            out.density_g_cm3 = v;
        } else if (k == "composition" || k == "mass_fractions") {
            const bool by_mass = k == "mass_fractions";
            if ((by_mass && by_atoms) || (!by_mass && out.composition_by_mass)) {
                return StackReadProblem{
                    value.source(),
                    fmt::format("material {}: give `composition` or `mass_fractions`, not both", index + 1)};
            }
            by_atoms = !by_mass;
            out.composition_by_mass = by_mass;
            // Both keys fill the same out.composition list, and only the flag tells them apart.
            p = r.amounts(value, k, out.composition);
        } else if (k == "I_eV") {
            double v = 0.0;
            p = r.number(value, k, v);
            out.I_eV = v;
        } else if (k == "table") {
            std::string v;
            p = r.text(value, k, v);
            out.table = v;
        }
        if (p) return p;
    }
    if (!has_name) return r.missing("name");
    return r.unknown_keys(kMaterialKeys, fmt::format("detector.materials[{}]", index), unknown);
}

}  // namespace

std::optional<StackReadProblem> read_stack_layers(const toml::node& node, std::vector<LayerSpec>& out,
                                                  const UnknownKeyPolicy* unknown) {
    std::vector<const toml::table*> tables;
    if (auto p = entries(node, "layers", tables)) return p;
    // out is cleared only once the shape is known to be right, so a wrongly shaped array leaves
    // out untouched. An entry error found after this point leaves the entries read before it in
    // out.
    out.clear();
    for (std::size_t i = 0; i < tables.size(); ++i) {
        LayerSpec layer;
        if (auto p = read_layer(*tables[i], i, layer, unknown)) return p;
        out.push_back(std::move(layer));
    }
    return std::nullopt;
}

std::optional<StackReadProblem> read_stack_materials(const toml::node& node, std::vector<MaterialSpec>& out,
                                                     const UnknownKeyPolicy* unknown) {
    std::vector<const toml::table*> tables;
    // Follows the same order as read_stack_layers, from the shape check to the clear to reading
    // each entry.
    if (auto p = entries(node, "materials", tables)) return p;
    out.clear();
    for (std::size_t i = 0; i < tables.size(); ++i) {
        MaterialSpec material;
        if (auto p = read_material(*tables[i], i, material, unknown)) return p;
        out.push_back(std::move(material));
    }
    return std::nullopt;
}

// Turns a problem that check_stack_spec reports into one at the best source position it can find.
// For example, a problem on layer index 1 with key "thickness_um" points at
// `detector.layers[1].thickness_um`. If the problem has no key, or the key is absent, it points at
// the entry. If the index is out of range, or the detector is not a table, it points at the
// detector.
std::optional<StackReadProblem> check_stack(const toml::node& detector, const matter::StackSpec& spec) {
    const auto problem = matter::check_stack_spec(spec);
    if (!problem) return std::nullopt;
    // The value at fault, else its entry, else the detector table.
    const toml::node* at = &detector;
    // Any entry kind other than layer is looked up among the materials.
    const char* array = problem->entry == matter::SpecProblem::Entry::layer ? "layers" : "materials";
    if (auto t = detector.as_table()) {
        // problem->index is used zero-based, the same way a->get takes it.
        if (auto a = t->get_as<toml::array>(array); a && problem->index < a->size()) {
            at = a->get(problem->index);
            if (auto entry = at->as_table()) {
                if (auto value = entry->get(problem->key); value && !problem->key.empty()) at = value;
            }
        }
    }
    return StackReadProblem{at->source(), problem->text(spec)};
}

}  // namespace tarvosk::loaders::config
