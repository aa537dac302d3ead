// tarvosk.Deck: a deck read from its TOML file or made from text in Python,
// checked as a run checks it (the deck's keys and values, its overrides and the
// resolved configuration) when it is made and whenever an override is set.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "python/bindings.hpp"
#include "run_dir/outputs.hpp"
#include "setup/simulation.hpp"

namespace tarvosk::python {

namespace {

setup::LoadOptions check_options(const Deck& deck) {
    setup::LoadOptions options;
    options.run = false;
    options.require_detector = false;
    options.strict = deck.strict;
    options.deck_text = deck.text;
    return options;
}

// The deck as a run resolves it before its field is read; raises what `run` reports.
setup::LoadedSimulation resolve(const Deck& deck, const std::vector<overrides::ConfigOverride>& list) {
    py::gil_scoped_release release;
    auto sim = setup::load(deck.path, list, check_options(deck), setup::Stage::Config);
    if (!sim) throw InputError(sim.error().report());
    return std::move(*sim);
}

Deck checked(Deck deck) {
    resolve(deck, deck.overrides);
    return deck;
}

// `key=value` as `--set` reads it; the value replaces an earlier one of the same key.
void set_override(Deck& deck, const std::string& key, const std::string& value) {
    auto parsed = overrides::parse_override(key + "=" + value);
    if (!parsed) raise_input(parsed.error());
    std::vector<overrides::ConfigOverride> list;
    for (const auto& o : deck.overrides)
        if (o.key != parsed->key) list.push_back(o);
    list.push_back(*parsed);
    resolve(deck, list);
    deck.overrides = std::move(list);
}

// explain: the deck resolved with its field (a Field given, or its field file),
// as `tarvosk explain` prints it.
py::dict explain(const Deck& deck, const Field* field) {
    setup::LoadOptions options = check_options(deck);
    if (field) options.field = field->data;
    Result<setup::LoadedSimulation> sim;
    {
        py::gil_scoped_release release;
        sim = setup::load(deck.path, deck.overrides, options, setup::Stage::Field);
    }
    if (!sim) raise_input(sim.error());
    py::dict out;
    out["config"] = deck.path.string();
    out["field"] =
        field ? std::string("(in memory)") : setup::beside_deck(deck.path, sim->config.field_path).string();
    out["summary"] = sim->summary;
    out["warnings"] = sim->warnings;
    if (auto prefs = run_dir::output_prefs(sim->outputs); !prefs) raise_input(prefs.error());
    out["notes"] = run_dir::output_notes(sim->outputs);
    out["resolved_config"] = sim->config.to_json_text();
    return out;
}

}  // namespace

void bind_deck(py::module_& m) {
    py::class_<Deck>(m, "Deck")
        .def_static(
            "load",
            [](const std::string& path, bool strict) {
                Deck deck;
                deck.path = path;
                deck.strict = strict;
                return checked(std::move(deck));
            },
            py::arg("path"), py::arg("strict") = false)
        .def_static(
            "from_text",
            [](const std::string& text, const std::string& path, bool strict) {
                Deck deck;
                deck.path = path;
                deck.text = text;
                deck.strict = strict;
                return checked(std::move(deck));
            },
            py::arg("text"), py::arg("path"), py::arg("strict") = false)
        .def("set", &set_override, py::arg("key"), py::arg("value"))
        .def("copy", [](const Deck& self) { return Deck(self); })
        .def_property_readonly("path", [](const Deck& self) { return self.path.string(); })
        .def_property_readonly("strict", [](const Deck& self) { return self.strict; })
        .def_property_readonly("text",
                               [](const Deck& self) {
                                   if (self.text) return *self.text;
                                   return value_or_raise(read_regular_file(self.path, kMaxDeckBytes));
                               })
        .def_property_readonly("overrides",
                               [](const Deck& self) {
                                   std::vector<std::pair<std::string, std::string>> out;
                                   for (const auto& o : self.overrides) out.emplace_back(o.key, o.value);
                                   return out;
                               })
        .def("resolved_config_json",
             [](const Deck& self) { return resolve(self, self.overrides).config.to_json_text(); })
        .def("explain", &explain, py::arg("field") = nullptr);
    m.def("supported_keys", [] { return std::string(overrides::supported_keys_text()); });
}

}  // namespace tarvosk::python
