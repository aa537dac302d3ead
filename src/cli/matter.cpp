// `tarvosk material` (stopping power, range and energy loss of a material) and
// `tarvosk stack` (the energy bands of a deck's detector stack).
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/subcommands.hpp"
#include "common/format.hpp"
#include "loaders/config/deck.hpp"
#include "matter/stack.hpp"
#include "matter/stopping.hpp"
#include "setup/simulation.hpp"

namespace tarvosk::cli {

namespace {

namespace fs = std::filesystem;
using namespace tarvosk::matter;

// Writes the text as raw bytes with no format interpretation, so a '%' or '{' in a material
// description prints unchanged, then flushes so the text is out before the command returns.
void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Help text for `material`; the dispatcher prints it for no arguments or -h/--help, and `material
// info --help` prints it too.
constexpr std::string_view kMaterialHelp =
    "tarvosk material — stopping of protons in the built-in materials\n"
    "\n"
    "Usage:\n"
    "  tarvosk material list\n"
    "      The built-in materials and film types.\n"
    "  tarvosk material info <name> [--energies E1,E2,...] [--thickness-um T]\n"
    "      Composition, mean excitation energy, and for each energy (MeV) the\n"
    "      electronic stopping power, the CSDA range and the energy left after T µm\n"
    "      (default 100 µm; for a film type, after the whole film).\n"
    "\n"
    "Stopping powers come from the Bethe formula with shell and density-effect\n"
    "corrections, joined below 0.3 MeV to velocity-proportional stopping; decks can\n"
    "add their own materials and measured tables under [[detector.materials]].\n";

// Help text for `stack`; it is printed for no arguments, for -h/--help, and for `stack info
// --help`.
constexpr std::string_view kStackHelp =
    "tarvosk stack — detector stacks ([[detector.layers]] of a deck)\n"
    "\n"
    "Usage:\n"
    "  tarvosk stack info <deck.toml>\n"
    "      For each layer, front first: the incident energies of the protons that\n"
    "      stop in it, the incident energy whose Bragg peak lies in its active part,\n"
    "      and for CR-39 the incident energies its window counts (normal incidence,\n"
    "      CSDA ranges, no straggling).\n";

// Defaults used by `material info` when --thickness-um or --energies is absent; a given --energies
// list replaces the default list entirely.
constexpr double kDefaultThicknessUm = 100.0;
const std::vector<double> kDefaultEnergies{0.5, 1, 2, 3, 5, 10, 14.7, 20, 50, 100};

// A value with four significant digits, fixed notation.
std::string sig(double v) {
    // Zero and non-finite values have no logarithm, so they go to display() unchanged.
    if (v == 0.0 || !std::isfinite(v)) return display(v);
    // The decimal count gives four significant digits. 14.7 has magnitude 1 and gets 2 decimals
    // ("14.70"). 0.0005 has magnitude -4 and gets 7 ("0.0005000"). From 1000 up no decimals are
    // kept, so 12345 still prints all five digits.
    const int magnitude = static_cast<int>(std::floor(std::log10(std::abs(v))));
    return fixed(v, std::max(0, 3 - magnitude));
}

// Builds the error for an unknown name: the name quoted, a nearest built-in suggestion when
// nearest_builtin_name finds one, then all built-in names joined by commas.
std::string unknown_material_message(std::string_view name) {
    std::string names;
    for (std::string_view n : builtin_names()) names += (names.empty() ? "" : ", ") + std::string(n);
    std::string out = fmt::format("Unknown material {}", debug(name));
    if (auto near = nearest_builtin_name(name)) out += fmt::format(" (did you mean `{}`?)", *near);
    return out + "; the built-in materials are " + names;
}

// Splits on every comma and requires each item to parse as a whole, finite, positive number. An
// empty list, an empty item ("1,,3" or a trailing comma) or a suffix ("3MeV") fails and names that
// item; "1,3,14.7" gives three values.
Result<std::vector<double>> parse_energies(const std::string& list) {
    std::vector<double> out;
    std::size_t start = 0;
    // The `<=` lets the text after the last comma be read: the final item ends at the string's
    // end, and start then moves past size, which ends the loop.
    while (start <= list.size()) {
        // find gives npos when no comma is left; clamping it to the size makes the item run to the
        // end.
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string item = list.substr(start, comma - start);
        std::size_t used = 0;
        double e = 0.0;
        try {
            e = std::stod(item, &used);
        } catch (...) {
            // Text stod cannot read, or a value out of range, leaves used at 0, and the check
            // below reports it like any other bad item.
            used = 0;
        }
        // used != item.size() rejects trailing characters, and !(e > 0.0) also rejects NaN.
        if (used == 0 || used != item.size() || !std::isfinite(e) || !(e > 0.0)) {
            return fail(fmt::format("--energies expects positive energies in MeV separated by commas, got {}",
                                    debug(item)));
        }
        out.push_back(e);
        start = comma + 1;
    }
    return out;
}

// Each constituent's mass fraction is shown as a percentage with two decimals, so a fraction of
// 0.5 appears as "50.00".
std::string composition_text(const Material& m) {
    std::string out;
    for (const Constituent& c : m.constituents) {
        out += fmt::format("{}{} {}", out.empty() ? "" : ", ", c.element.symbol,
                           fixed(100.0 * c.mass_fraction, 2));
    }
    return out + " (% by mass)";
}

// Density is always shown. Composition and ⟨Z/A⟩ appear only for a material with constituents, and
// the mean excitation energy with its source only for a material that is not tabulated.
std::string material_header(const Material& m) {
    std::string out = fmt::format("Density     : {} g/cm³\n", display(m.density_g_cm3));
    if (!m.constituents.empty()) {
        out += fmt::format("Composition : {}\n", composition_text(m));
        out += fmt::format("⟨Z/A⟩       : {} mol/g\n", fixed(z_over_a(m.constituents), 5));
    }
    if (!m.tabulated()) {
        out += fmt::format("I           : {} eV ({})\n", fixed(m.mean_excitation_ev, 1),
                           m.mean_excitation_source);
    }
    return out;
}

Result<int> material_list() {
    std::string out = "Built-in materials:\n";
    for (const Material& m : builtin_materials()) {
        out += fmt::format("  {:<13} {:>6} g/cm³  I = {:>5} eV  {}\n", m.name, display(m.density_g_cm3),
                           fixed(m.mean_excitation_ev, 1), m.description);
    }
    out += "Film types (recording in their active layer):\n";
    for (const FilmType& f : film_types()) out += fmt::format("  {:<13} {}\n", f.name, f.description);
    print(out);
    return 0;
}

// Parses the options, builds a one-layer stack of the named material or film type, and prints
// stopping power, CSDA range and exit energy for each requested energy.
Result<int> material_info(std::span<const std::string> args) {
    std::optional<std::string> name;
    std::vector<double> energies = kDefaultEnergies;
    double thickness_um = kDefaultThicknessUm;
    // Options may come before or after the name. Only the first positional argument becomes the
    // name; later ones are ignored.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help returns at once, even if other arguments are wrong.
        if (a == "-h" || a == "--help") {
            print(std::string(kMaterialHelp));
            return 0;
        } else if (a == "--energies" || a == "-e") {
            // A flag at the end with nothing after it is an error, not a silent default.
            if (i + 1 >= args.size())
                return fail("--energies requires a list of energies in MeV, like 1,3,14.7");
            auto e = parse_energies(args[++i]);
            if (!e) return fail(e.error());
            energies = std::move(*e);
        } else if (a == "--thickness-um" || a == "-t") {
            if (i + 1 >= args.size()) return fail("--thickness-um requires a thickness in µm");
            // The thickness goes through the energy-list parser, so it must be one positive finite
            // number. A list such as "10,20" parses but fails the size check, and any parser
            // message is replaced by the thickness message.
            auto t = parse_energies(args[++i]);
            if (!t || t->size() != 1) {
                return fail(fmt::format("--thickness-um expects one positive thickness in µm, got {}",
                                        debug(args[i])));
            }
            thickness_um = t->front();
        } else if (a.starts_with('-')) {
            return fail(fmt::format("Unknown option {} (see tarvosk material --help)", debug(a)));
        } else if (!name) {
            name = a;
        }
    }
    if (!name) return fail("Usage: tarvosk material info <name> [--energies E1,E2,...] [--thickness-um T]");

    // The name must also resolve through material_by_name; otherwise it is reported as unknown
    // even when a film type of that name exists.
    const FilmType* film = find_film_type(*name);
    const auto material = material_by_name(*name);
    if (!material) return fail(unknown_material_message(*name));

    // What the "after" column crosses: the film front to back, or T µm of the material.
    StackSpec spec;
    LayerSpec layer;
    layer.material = *name;
    // A thickness is set only for a plain material; a film type's layer is given by its name
    // alone.
    if (!film) layer.thickness_um = thickness_um;
    // "cr39" is the only name that gets an explicit layer kind here, "dose".
    if (*name == "cr39") layer.kind = "dose";
    spec.layers.push_back(layer);
    // Relative paths in the spec resolve against the working directory, since no deck is involved.
    auto stack = build_stack(spec, fs::path("."));
    if (!stack) return fail(stack.error());
    // The stopping and range columns read the range table of the layer's active slab.
    const std::size_t active = stack->layers().front().active_slab;
    const RangeTable& table = stack->table(stack->slabs()[active].material);

    std::string out;
    if (film) {
        out += fmt::format("Film        : {} — {}\n", film->name, film->description);
        for (const FilmPart& p : film->parts) {
            out += fmt::format("  {} {} µm of {}, {} g/cm³\n", p.active ? "active" : "      ",
                               display(p.thickness_um), p.material.description,
                               display(p.material.density_g_cm3));
        }
        out += fmt::format("Active layer: {}\n", material->description);
    } else {
        out += fmt::format("Material    : {} — {}\n", material->name, material->description);
    }
    out += material_header(*material);
    out += fmt::format(
        "\n{:>10}  {:>13}  {:>10}  {:>13}  {:>11}  {:>14}\n", "E (MeV)", "S (MeV cm²/g)", "S (keV/µm)",
        "CSDA (g/cm²)", "CSDA (µm)",
        film ? fmt::format("E after {}", film->name) : fmt::format("E after {} µm", display(thickness_um)));
    // Unit conversions: S in MeV cm²/g times ρ in g/cm³ gives MeV/cm, and 1 MeV/cm = 0.1 keV/µm.
    // Range in g/cm² divided by ρ gives cm, and ×10⁴ gives µm. At ρ = 1 g/cm³, S = 100 MeV cm²/g
    // shows as 10 keV/µm.
    const double rho = material->density_g_cm3;
    for (double e : energies) {
        const double s = table.stopping(e);
        const double r = table.range(e);
        // Energy left after the last slab, that is, after crossing the whole one-layer stack; a
        // value not above zero prints as "stopped".
        const double after = stack->energy_at_slab(stack->slabs().size(), e);
        out += fmt::format("{:>10}  {:>13}  {:>10}  {:>13}  {:>11}  {:>14}\n", display(e), sig(s),
                           sig(s * rho * 0.1), sig(r), sig(r / rho * 1e4),
                           after > 0.0 ? sig(after) : std::string("stopped"));
    }
    print(out);
    return 0;
}

// Each bound is printed with four significant digits.
std::string band_text(const EnergyBand& b) { return fmt::format("{} – {}", sig(b.low), sig(b.high)); }

// Text of the Records column. A dose layer of more than one slab also shows its active thickness,
// CR-39 shows its counting window in MeV, and other kinds show a dash.
std::string layer_records(const StackLayer& l) {
    switch (l.kind) {
        case LayerKind::dose:
            return l.slab_count > 1 ? fmt::format("dose, {} µm active", display(l.active_thickness_um))
                                    : "dose";
        case LayerKind::cr39:
            return fmt::format("tracks, {}–{} MeV", display(l.window_mev[0]), display(l.window_mev[1]));
        default:
            return "—";
    }
}

// Reads the deck without running it and builds its detector stack. It prints one row per layer
// with the band of energies stopping there, plus what dose and CR-39 layers record, then the
// energy that crosses the whole stack.
Result<int> stack_info(const std::string& deck_path) {
    setup::LoadOptions options;
    options.run = false;
    // A load failure and a read_error recorded in the loaded result are both returned as errors.
    // An input that loads without a deck is rejected next.
    auto loaded = setup::load(deck_path, {}, options, setup::Stage::Read);
    if (!loaded) return fail(loaded.error());
    if (loaded->read_error) return fail(*loaded->read_error);
    if (!loaded->deck)
        return fail(
            fmt::format("{} is not a TOML deck: only a deck describes a detector stack", debug(deck_path)));
    const StackSpec& spec = loaded->deck->detector.stack;
    if (spec.empty()) {
        return fail(
            fmt::format("The deck {} has no detector stack: add [[detector.layers]] tables (see the README, "
                        "\"Detector stacks\")",
                        debug(deck_path)));
    }
    // Relative paths in the deck resolve against the deck's own directory; a bare file name has an
    // empty parent, which becomes ".".
    const fs::path parent = fs::path(deck_path).parent_path();
    auto stack = build_stack(spec, parent.empty() ? fs::path(".") : parent);
    if (!stack) {
        return fail(std::move(stack.error())
                        .context(fmt::format("Invalid detector stack in deck {}", debug(deck_path))));
    }
    // Sums over all slabs give the header's total thickness in µm and areal density in g/cm².
    double total_um = 0.0, total_areal = 0.0;
    for (const StackSlab& s : stack->slabs()) {
        total_um += s.thickness_um;
        total_areal += s.areal_g_cm2;
    }
    // The Material column is as wide as the longest material name, and at least 8, the width of
    // the heading.
    std::size_t name_width = 8;
    for (const StackLayer& l : stack->layers()) name_width = std::max(name_width, l.material.size());

    std::string out = fmt::format("Detector stack of {}: {} layers, {} µm, {} g/cm²\n", debug(deck_path),
                                  stack->layers().size(), sig(total_um), sig(total_areal));
    out += "Incident proton energies in MeV, normal incidence, CSDA ranges, no straggling.\n\n";
    out += fmt::format("{:>3}  {:<{}}  {:>10}  {:>12}  {:<22}  {:<19}  {}\n", "#", "Material", name_width,
                       "Thickness", "g/cm²", "Records", "Stopping here",
                       "Bragg peak in active part / CR-39 counts");
    for (std::size_t i = 0; i < stack->layers().size(); ++i) {
        const StackLayer& l = stack->layers()[i];
        // A layer's areal density is the sum over its slabs, from first_slab up to first_slab +
        // slab_count - 1.
        double areal = 0.0;
        for (std::size_t s = l.first_slab; s < l.first_slab + l.slab_count; ++s)
            areal += stack->slabs()[s].areal_g_cm2;
        // Layers that are neither dose nor CR-39 leave the last column empty.
        std::string detail;
        if (l.kind == LayerKind::dose) {
            detail = fmt::format("{} (stopping in it: {})", sig(stack->bragg_peak_energy(i)),
                                 band_text(stack->active_band(i)));
        } else if (l.kind == LayerKind::cr39) {
            detail = "counts " + band_text(stack->window_band(i));
        }
        std::string row = fmt::format("{:>3}  {:<{}}  {:>10}  {:>12}  {:<22}  {:<19}  {}", i + 1, l.material,
                                      name_width, display(l.thickness_um) + " µm", sig(areal),
                                      layer_records(l), band_text(stack->stopping_band(i)), detail);
        // Drops the padding that a short or empty last column leaves at the end of the row.
        row.erase(row.find_last_not_of(' ') + 1);
        out += row + "\n";
    }
    // The incident energy that leaves exactly zero after the last slab; protons above it exit the
    // stack.
    const double through = stack->incident_for_energy_at(stack->slabs().size(), 0.0);
    out += fmt::format("\nProtons above {} MeV leave the stack.\n", sig(through));
    if (spec.straggling)
        out += "Runs add Bohr energy straggling in every layer (detector.straggling = true).\n";
    print(out);
    return 0;
}

}  // namespace

// Dispatches on the first word. No arguments or help print the help, "list" and "info" run, and
// the remaining arguments are passed only to info.
Result<int> run_material_subcommand(std::span<const std::string> args) {
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        print(std::string(kMaterialHelp));
        return 0;
    }
    if (args[0] == "list") return material_list();
    if (args[0] == "info") return material_info(args.subspan(1));
    return fail(fmt::format("Unknown material command {}. Use: list, info", debug(args[0])));
}

// Dispatches on the first word. `info --help` prints the help before a deck path is required, and
// arguments after the deck path are not read.
Result<int> run_stack_subcommand(std::span<const std::string> args) {
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        print(std::string(kStackHelp));
        return 0;
    }
    if (args[0] == "info") {
        if (args.size() > 1 && (args[1] == "-h" || args[1] == "--help")) {
            print(std::string(kStackHelp));
            return 0;
        }
        if (args.size() < 2) return fail("Usage: tarvosk stack info <deck.toml>");
        return stack_info(args[1]);
    }
    return fail(fmt::format("Unknown stack command {}. Use: info", debug(args[0])));
}

}  // namespace tarvosk::cli
