#include "matter/stack_spec.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/format.hpp"

namespace tarvosk::matter {

namespace {

using Entry = SpecProblem::Entry;

SpecProblem layer_problem(std::size_t i, std::string key, std::string message) {
    return SpecProblem{Entry::layer, i, std::move(key), std::move(message)};
}
SpecProblem material_problem(std::size_t i, std::string key, std::string message) {
    return SpecProblem{Entry::material, i, std::move(key), std::move(message)};
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// Bounds that keep a stack physical (and its tables finite): no solid is denser than
// 22.6 g/cm³ (osmium); mean excitation energies run from 19.2 eV (hydrogen) to 890 eV
// (uranium); a detector layer is thinner than a metre.
constexpr double kMaxDensityGCm3 = 30.0;
constexpr double kMinMeanExcitationEv = 10.0;
constexpr double kMaxMeanExcitationEv = 2000.0;
constexpr double kMaxLayerThicknessUm = 1e6;

std::string builtin_list() {
    std::string out;
    for (std::string_view n : builtin_names()) out += (out.empty() ? "" : ", ") + std::string(n);
    return out;
}

const MaterialSpec* deck_material(const StackSpec& spec, std::string_view name) {
    for (const MaterialSpec& m : spec.materials) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

std::optional<SpecProblem> check_material(const StackSpec& spec, std::size_t i) {
    const MaterialSpec& m = spec.materials[i];
    if (m.name.empty()) return material_problem(i, "name", "`name` must not be empty");
    if (find_builtin_material(m.name) || find_film_type(m.name)) {
        return material_problem(
            i, "name", fmt::format("`name` {} is a built-in material; choose another name", debug(m.name)));
    }
    for (std::size_t k = 0; k < i; ++k) {
        if (spec.materials[k].name == m.name) {
            return material_problem(i, "name", fmt::format("material {} is defined twice", debug(m.name)));
        }
    }
    if (!m.density_g_cm3) return material_problem(i, "", "missing `density_g_cm3`");
    if (!positive_finite(*m.density_g_cm3)) {
        return material_problem(
            i, "density_g_cm3",
            fmt::format("`density_g_cm3` must be positive (got {})", debug(*m.density_g_cm3)));
    }
    if (*m.density_g_cm3 > kMaxDensityGCm3) {
        return material_problem(i, "density_g_cm3",
                                fmt::format("`density_g_cm3` = {} is denser than any solid (at most {})",
                                            debug(*m.density_g_cm3), display(kMaxDensityGCm3)));
    }
    const std::string composition_key = m.composition_by_mass ? "mass_fractions" : "composition";
    if (!m.table && m.composition.empty()) {
        return material_problem(i, "",
                                "give either `composition` (atoms per formula unit), `mass_fractions` or "
                                "a stopping `table` file");
    }
    if (!m.composition.empty()) {
        auto c = m.composition_by_mass ? constituents_from_mass_fractions(m.composition)
                                       : constituents_from_atoms(m.composition);
        if (!c)
            return material_problem(i, composition_key,
                                    fmt::format("`{}`: {}", composition_key, c.error().message()));
    }
    if (m.table && m.table->empty()) return material_problem(i, "table", "`table` must name a file");
    if (m.I_eV) {
        if (m.table) {
            return material_problem(i, "I_eV",
                                    "`I_eV` has no effect on a material given by a stopping `table`");
        }
        if (!std::isfinite(*m.I_eV) || *m.I_eV < kMinMeanExcitationEv || *m.I_eV > kMaxMeanExcitationEv) {
            return material_problem(
                i, "I_eV",
                fmt::format("`I_eV` must lie between {} and {} eV (got {})", display(kMinMeanExcitationEv),
                            display(kMaxMeanExcitationEv), debug(*m.I_eV)));
        }
    }
    return std::nullopt;
}

std::optional<SpecProblem> check_layer(const StackSpec& spec, std::size_t i) {
    const LayerSpec& l = spec.layers[i];
    const FilmType* film = find_film_type(l.material);
    if (!find_builtin_material(l.material) && !film && !deck_material(spec, l.material)) {
        std::vector<std::string_view> own;
        for (const MaterialSpec& m : spec.materials) own.push_back(m.name);
        std::string message = fmt::format("unknown material {}", debug(l.material));
        if (auto near = nearest_builtin_name(l.material, own))
            message += fmt::format(" (did you mean `{}`?)", *near);
        message += "; the built-in materials are " + builtin_list();
        if (!own.empty()) {
            std::string names;
            for (std::string_view n : own) names += (names.empty() ? "" : ", ") + std::string(n);
            message += "; this deck defines " + names;
        }
        return layer_problem(i, "material", message);
    }
    if (film) {
        if (l.thickness_um && std::abs(*l.thickness_um - film->thickness_um()) > 1e-9) {
            return layer_problem(
                i, "thickness_um",
                fmt::format("`thickness_um` = {} does not match {}, which is {} µm thick ({}); "
                            "leave `thickness_um` out",
                            debug(*l.thickness_um), film->name, display(film->thickness_um()),
                            film->description));
        }
    } else {
        if (!l.thickness_um) return layer_problem(i, "", "missing `thickness_um`");
        if (!positive_finite(*l.thickness_um)) {
            return layer_problem(
                i, "thickness_um",
                fmt::format("`thickness_um` must be positive (got {})", debug(*l.thickness_um)));
        }
        if (*l.thickness_um > kMaxLayerThicknessUm) {
            return layer_problem(i, "thickness_um",
                                 fmt::format("`thickness_um` = {} is more than a metre (at most {})",
                                             debug(*l.thickness_um), display(kMaxLayerThicknessUm)));
        }
        if (l.reversed)
            return layer_problem(i, "reversed", "`reversed` applies only to the film types (hdv2, ebt3)");
    }
    if (l.kind && *l.kind != "dose" && *l.kind != "cr39") {
        return layer_problem(i, "kind",
                             fmt::format("unknown `kind` {}; expected \"dose\" or \"cr39\"", debug(*l.kind)));
    }
    const bool cr39 = l.kind ? *l.kind == "cr39" : l.material == "cr39";
    if (cr39 && l.record && !*l.record) {
        return layer_problem(i, "record",
                             "a CR-39 piece (`kind` = \"cr39\") records: drop `record = false` or "
                             "set `kind` = \"dose\"");
    }
    if (cr39 && film) return layer_problem(i, "kind", "a film type cannot be a CR-39 piece");
    if (l.window_MeV) {
        if (!cr39)
            return layer_problem(i, "window_MeV", "`window_MeV` applies only to CR-39 (`kind` = \"cr39\")");
        const auto [lo, hi] = *l.window_MeV;
        if (!std::isfinite(lo) || !std::isfinite(hi) || lo < 0.0 || !(lo < hi)) {
            return layer_problem(
                i, "window_MeV",
                fmt::format("`window_MeV` must be [min, max] with 0 ≤ min < max (got [{}, {}])", debug(lo),
                            debug(hi)));
        }
    }
    return std::nullopt;
}

}  // namespace

std::string SpecProblem::text(const StackSpec& spec) const {
    if (entry == Entry::layer) return fmt::format("layer {}: {}", index + 1, message);
    const std::string& name = index < spec.materials.size() ? spec.materials[index].name : std::string();
    if (name.empty()) return fmt::format("material {}: {}", index + 1, message);
    return fmt::format("material {} (`{}`): {}", index + 1, name, message);
}

std::optional<SpecProblem> check_stack_spec(const StackSpec& spec) {
    for (std::size_t i = 0; i < spec.materials.size(); ++i) {
        if (auto p = check_material(spec, i)) return p;
    }
    for (std::size_t i = 0; i < spec.layers.size(); ++i) {
        if (auto p = check_layer(spec, i)) return p;
    }
    return std::nullopt;
}

}  // namespace tarvosk::matter
