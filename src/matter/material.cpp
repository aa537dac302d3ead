/*
 * Builds the catalogues of built-in materials and radiochromic film types on first use, and looks
 * entries up by name, with spelling suggestions for unknown names. Compositions given as atom
 * counts or masses become normalised mass fractions in from_amounts. The Bragg rule combines the
 * elements' mean excitation energies into a compound's I, weighted by Z/A. Stopping tables are
 * read from small text files of energy and mass stopping power pairs, with each point checked
 * against the one before it as it is read. The film catalogue takes its polyester from the
 * material catalogue, so building the films first builds the materials.
 */
#include "matter/material.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <sstream>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/spelling.hpp"

namespace tarvosk::matter {

namespace {

// Stopping tables are small text files; anything larger is not one.
constexpr std::uint64_t kMaxTableBytes = std::uint64_t{16} << 20;

// Dereferences the lookup directly; it is called only with the fixed symbols of the catalogues
// below.
Element element(std::string_view symbol) { return *find_element(symbol); }

// Atom counts become mass fractions: each count times its element's atomic weight, divided by the
// sum. Water's H 2, O 1 gives about 0.112 and 0.888.
std::vector<Constituent> formula(std::initializer_list<std::pair<std::string_view, double>> atoms) {
    std::vector<Amount> amounts;
    for (const auto& [symbol, n] : atoms) amounts.push_back({std::string(symbol), n});
    return *constituents_from_atoms(amounts);
}

Material element_material(std::string_view name, std::string_view description, std::string_view symbol,
                          double density, double mean_excitation_ev) {
    Material m;
    m.name = name;
    m.description = description;
    m.density_g_cm3 = density;
    m.constituents = {{element(symbol), 1.0}};
    m.mean_excitation_ev = mean_excitation_ev;
    m.mean_excitation_source = "ICRU Report 37";
    return m;
}

Material compound(std::string_view name, std::string_view description, std::vector<Constituent> constituents,
                  double density, std::optional<double> mean_excitation_ev, std::string_view source) {
    Material m;
    m.name = name;
    m.description = description;
    m.density_g_cm3 = density;
    m.constituents = std::move(constituents);
    if (mean_excitation_ev) {
        m.mean_excitation_ev = *mean_excitation_ev;
        m.mean_excitation_source = source;
    } else {
        m.mean_excitation_ev = bragg_mean_excitation_ev(m.constituents);
        m.mean_excitation_source = "Bragg additivity";
    }
    return m;
}

// Densities: NIST PSTAR/ESTAR material data (Berger et al., NISTIR 4999), CR-39 from
// its manufacturers' sheets (1.31 g/cm³). Mean excitation energies: ICRU Report 37
// (1984) for the elements, Mylar, Kapton and polyethylene; ICRU Report 49 (1993) for
// liquid water; CR-39 has no measured value and takes Bragg additivity.
std::vector<Material> make_builtin_materials() {
    std::vector<Material> m;
    m.push_back(element_material("aluminium", "Aluminium (Al)", "Al", 2.699, 166.0));
    m.push_back(element_material("tantalum", "Tantalum (Ta)", "Ta", 16.654, 718.0));
    m.push_back(element_material("copper", "Copper (Cu)", "Cu", 8.96, 322.0));
    m.push_back(element_material("iron", "Iron (Fe)", "Fe", 7.874, 286.0));
    m.push_back(element_material("tungsten", "Tungsten (W)", "W", 19.3, 727.0));
    m.push_back(element_material("gold", "Gold (Au)", "Au", 19.32, 790.0));
    m.push_back(compound("mylar", "Polyester (PET, Mylar), C10H8O4", formula({{"C", 10}, {"H", 8}, {"O", 4}}),
                         1.40, 78.7, "ICRU Report 37"));
    m.push_back(compound("kapton", "Polyimide (Kapton), C22H10N2O5",
                         formula({{"C", 22}, {"H", 10}, {"N", 2}, {"O", 5}}), 1.42, 79.6, "ICRU Report 37"));
    // CR-39 passes no I, so compound computes one by Bragg additivity from the condensed-phase
    // values of C, H and O.
    m.push_back(compound("cr39", "CR-39 (PADC), C12H18O7", formula({{"C", 12}, {"H", 18}, {"O", 7}}), 1.31,
                         std::nullopt, ""));
    m.push_back(
        compound("water", "Liquid water, H2O", formula({{"H", 2}, {"O", 1}}), 1.0, 75.0, "ICRU Report 49"));
    m.push_back(compound("polyethylene", "Polyethylene, (C2H4)n", formula({{"C", 2}, {"H", 4}}), 0.94, 57.4,
                         "ICRU Report 37"));
    return m;
}

const Material& builtin(std::string_view name) { return *find_builtin_material(name); }

// The radiochromic coatings: lithium pentacosa-10,12-diynoate microcrystals in a
// polymer binder. The compositions are nominal (atom %: EBT3 H 56.8, Li 0.6, C 27.6,
// O 13.3, Al 1.6 at 1.20 g/cm³ as the manufacturer describes the coating; HD-V2 the same
// coating chemistry without the aluminium marker, at 1.08 g/cm³): batches differ, and
// a deck can define its own coating where a per-cent of stopping matters.
std::vector<FilmType> make_film_types() {
    std::vector<FilmType> films;
    // The coatings are given in atom per cent and formula normalises them, so they need not total
    // exactly 100: HD-V2's total 100.0, EBT3's 99.9.
    Material hdv2_active =
        compound("hdv2 active layer", "HD-V2 coating (LiPCDA in binder)",
                 formula({{"H", 57.7}, {"Li", 0.6}, {"C", 28.0}, {"O", 13.7}}), 1.08, std::nullopt, "");
    Material ebt3_active = compound(
        "ebt3 active layer", "EBT3 coating (LiPCDA in binder)",
        formula({{"H", 56.8}, {"Li", 0.6}, {"C", 27.6}, {"O", 13.3}, {"Al", 1.6}}), 1.20, std::nullopt, "");
    // Calling builtin here builds the material catalogue, if it is not built yet, before the films
    // that use its Mylar entry.
    const Material& polyester = builtin("mylar");
    // By thickness_um, HD-V2 totals 12 + 97 = 109 µm and EBT3 totals 125 + 28 + 125 = 278 µm.
    films.push_back(FilmType{"hdv2",
                             "Gafchromic HD-V2: 12 µm active layer on 97 µm polyester",
                             {{hdv2_active, 12.0, true}, {polyester, 97.0, false}}});
    films.push_back(
        FilmType{"ebt3",
                 "Gafchromic EBT3: 28 µm active layer between two 125 µm polyester sheets",
                 {{polyester, 125.0, false}, {ebt3_active, 28.0, true}, {polyester, 125.0, false}}});
    return films;
}

// Checks the amounts in order and stops at the first problem: an unknown symbol, a negative or
// non-finite value, or an element already named. With by_atoms each value is scaled by its atomic
// weight into a mass; otherwise values are taken as masses, so fractions need not sum to 1
// beforehand.
Result<std::vector<Constituent>> from_amounts(std::span<const Amount> amounts, bool by_atoms) {
    if (amounts.empty()) return fail("the composition names no element");
    std::vector<Constituent> out;
    double total = 0.0;
    for (const Amount& a : amounts) {
        const auto e = find_element(a.symbol);
        if (!e)
            return fail(fmt::format("unknown element {} (write symbols as in the periodic table: H, C, Cu)",
                                    debug(a.symbol)));
        if (!std::isfinite(a.value) || a.value < 0.0) {
            return fail(fmt::format("the amount of {} must be a finite number ≥ 0 (got {})", a.symbol,
                                    debug(a.value)));
        }
        for (const Constituent& c : out) {
            // Symbols must match exactly, so a repeat here means the same symbol written twice.
            if (c.element.z == e->z) return fail(fmt::format("{} is named twice", a.symbol));
        }
        const double mass = by_atoms ? a.value * e->atomic_weight : a.value;
        out.push_back({*e, mass});
        total += mass;
    }
    // A single zero amount is accepted, but at least one must be positive. A sum that overflows to
    // infinity passes this test and fails the next.
    if (!(total > 0.0)) return fail("the amounts sum to zero");
    if (!std::isfinite(total)) return fail("the amounts are too large to add up");
    // Dividing by the total makes the fractions sum to 1: masses 1 and 3 give 0.25 and 0.75.
    for (Constituent& c : out) c.mass_fraction /= total;
    return out;
}

// What is wrong with point i of a table given the points before it, if anything.
std::optional<std::string> point_problem(std::span<const StoppingPoint> table, std::size_t i) {
    const StoppingPoint& p = table[i];
    if (!std::isfinite(p.energy_mev) || !(p.energy_mev > 0.0)) {
        return fmt::format("the energy must be a positive number of MeV (got {})", display(p.energy_mev));
    }
    if (!std::isfinite(p.mass_stopping) || !(p.mass_stopping > 0.0)) {
        return fmt::format("the stopping power must be positive (got {} MeV cm²/g at {} MeV)",
                           display(p.mass_stopping), display(p.energy_mev));
    }
    // Only the previous point is compared, so checking every index in turn from 0 is what makes
    // the whole table strictly increasing. Equal energies fail too.
    if (i > 0 && !(p.energy_mev > table[i - 1].energy_mev)) {
        return fmt::format("energies must increase ({} MeV after {} MeV)", display(p.energy_mev),
                           display(table[i - 1].energy_mev));
    }
    return std::nullopt;
}

// std::from_chars refuses a leading plus sign, so one is skipped first. The whole field must be
// consumed, so "1.5MeV" fails. Accepted inf and nan values are rejected later by point_problem.
bool parse_double(std::string_view text, double& out) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin != end && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, out);
    return ec == std::errc() && ptr == end;
}

}  // namespace

double z_over_a(std::span<const Constituent> constituents) {
    double s = 0.0;
    // Σ wᵢ Zᵢ/Aᵢ in mol/g: water, with fractions 0.112 and 0.888, gives about 0.555.
    for (const Constituent& c : constituents) s += c.mass_fraction * c.element.z / c.element.atomic_weight;
    return s;
}

double bragg_mean_excitation_ev(std::span<const Constituent> constituents) {
    // An empty composition yields 0 instead of dividing by a zero Z/A.
    if (constituents.empty()) return 0.0;
    const bool single = constituents.size() == 1;
    double weighted = 0.0;
    for (const Constituent& c : constituents) {
        // A lone element keeps its elemental I. Inside a compound, each element takes its
        // condensed-phase value from compound_mean_excitation_ev.
        const double i = single ? c.element.mean_excitation_ev : compound_mean_excitation_ev(c.element);
        weighted += c.mass_fraction * c.element.z / c.element.atomic_weight * std::log(i);
    }
    return std::exp(weighted / z_over_a(constituents));
}

Result<std::vector<Constituent>> constituents_from_atoms(std::span<const Amount> atoms) {
    return from_amounts(atoms, true);
}

Result<std::vector<Constituent>> constituents_from_mass_fractions(std::span<const Amount> fractions) {
    return from_amounts(fractions, false);
}

double FilmType::thickness_um() const {
    double t = 0.0;
    for (const FilmPart& p : parts) t += p.thickness_um;
    return t;
}

const std::vector<Material>& builtin_materials() {
    // Built once on the first call, even when first calls race, as C++ guarantees for
    // function-local statics. The vector is never changed afterwards, so pointers from
    // find_builtin_material stay valid for the rest of the program.
    static const std::vector<Material> materials = make_builtin_materials();
    return materials;
}

const std::vector<FilmType>& film_types() {
    static const std::vector<FilmType> films = make_film_types();
    return films;
}

const Material* find_builtin_material(std::string_view name) {
    for (const Material& m : builtin_materials()) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

const FilmType* find_film_type(std::string_view name) {
    for (const FilmType& f : film_types()) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

std::vector<std::string_view> builtin_names() {
    std::vector<std::string_view> names;
    // Material names come first, then film type names.
    for (const Material& m : builtin_materials()) names.push_back(m.name);
    for (const FilmType& f : film_types()) names.push_back(f.name);
    return names;
}

std::optional<std::string_view> nearest_builtin_name(std::string_view name,
                                                     std::span<const std::string_view> extra) {
    std::vector<std::string_view> known = builtin_names();
    known.insert(known.end(), extra.begin(), extra.end());
    // Common spellings of the catalogue's names.
    if (name == "aluminum" || name == "Aluminum") return "aluminium";
    if (name == "pet" || name == "PET" || name == "polyester") return "mylar";
    if (name == "padc" || name == "PADC" || name == "cr-39" || name == "CR-39") return "cr39";
    if (name == "hd-v2" || name == "HD-V2" || name == "hd_v2") return "hdv2";
    if (name == "EBT3" || name == "ebt-3") return "ebt3";
    return nearest_name(name, known);
}

Result<void> check_stopping_table(std::span<const StoppingPoint> table) {
    // Every point is validated before the count, so a table with a bad point reports that point,
    // numbered from 1; an empty table reports the count.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (auto problem = point_problem(table, i)) return fail(fmt::format("point {}: {}", i + 1, *problem));
    }
    if (table.size() < 2) {
        return fail(fmt::format("a stopping table needs at least two points (found {})", table.size()));
    }
    return {};
}

Result<std::vector<StoppingPoint>> read_stopping_table(const std::string& path) {
    auto text = read_regular_file(path, kMaxTableBytes);
    if (!text) {
        return fail(
            std::move(text.error()).context(fmt::format("Failed to read stopping table {}", debug(path))));
    }
    std::vector<StoppingPoint> points;
    std::istringstream lines(*text);
    std::string line;
    std::size_t number = 0;
    while (std::getline(lines, line)) {
        // number counts every line, blank and comment lines included, so messages give the file's
        // own 1-based line.
        ++number;
        // Everything from # on is dropped, so a line may carry a trailing note.
        if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        for (char& c : line) {
            // Commas, tabs and carriage returns become spaces, so CSV files and CRLF line ends
            // parse like space-separated text: "1.0, 260.8" gives the fields 1.0 and 260.8.
            if (c == ',' || c == '\t' || c == '\r') c = ' ';
        }
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty()) {
            const auto start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            const auto stop = rest.find(' ');
            fields.push_back(rest.substr(0, stop));
            // When no space follows, the field ran to the end of the line, and removing the whole
            // rest ends the loop.
            rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
        }
        // Blank lines and lines holding only a comment are skipped.
        if (fields.empty()) continue;
        StoppingPoint p{};
        if (fields.size() != 2 || !parse_double(fields[0], p.energy_mev) ||
            !parse_double(fields[1], p.mass_stopping)) {
            return fail(
                fmt::format("Bad stopping table {}: line {}: expected two numbers, energy (MeV) and "
                            "mass stopping power (MeV cm²/g), got {}",
                            debug(path), number, debug(line)));
        }
        points.push_back(p);
        // Each point is checked against the one before it as soon as it is read, so an
        // out-of-order energy is reported at its own line.
        if (auto problem = point_problem(points, points.size() - 1)) {
            return fail(fmt::format("Bad stopping table {}: line {}: {}", debug(path), number, *problem));
        }
    }
    // The count is checked last, so a file with no data lines fails here.
    if (points.size() < 2) {
        return fail(
            fmt::format("Bad stopping table {}: a stopping table needs at least two points (found {})",
                        debug(path), points.size()));
    }
    return points;
}

}  // namespace tarvosk::matter
