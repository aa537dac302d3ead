/*
 * Turns a deck spec into a Stack: the deck's materials are made first, layers are expanded front
 * to back into slabs with each distinct material registered once, then each material gets a
 * RangeTable plus its flat float copy and each slab a KernelSlab. The analysis methods chain range
 * subtraction slab by slab: energy_at_slab walks forward, incident_for_energy_at walks backward,
 * and the band, Bragg-peak and response methods are built from those two.
 */
#include "matter/stack.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/format.hpp"
#include "matter/stack_scoring.hpp"
#include "physics/constants.hpp"

namespace tarvosk::matter {

namespace fs = std::filesystem;

namespace {

// µm of a material of density ρ (g/cm³) as areal density, g/cm².
double areal(double thickness_um, double density_g_cm3) { return thickness_um * 1e-4 * density_g_cm3; }

Result<Material> deck_material(const StackSpec& spec, std::size_t i, const fs::path& base_dir) {
    const MaterialSpec& s = spec.materials[i];
    Material m;
    m.name = s.name;
    m.density_g_cm3 = *s.density_g_cm3;
    if (!s.composition.empty()) {
        auto c = s.composition_by_mass ? constituents_from_mass_fractions(s.composition)
                                       : constituents_from_atoms(s.composition);
        if (!c) return fail(c.error());
        m.constituents = std::move(*c);
    }
    if (s.table) {
        fs::path path(*s.table);
        // Relative table paths are taken from the deck's directory, not the working directory.
        if (path.is_relative()) path = base_dir / path;
        auto table = read_stopping_table(path.string());
        if (!table) {
            return fail(std::move(table.error())
                            .context(SpecProblem{SpecProblem::Entry::material, i, "table",
                                                 fmt::format("`table` {} cannot be used", debug(*s.table))}
                                         .text(spec)));
        }
        m.table = std::move(*table);
        m.description = fmt::format("deck material, stopping table {}", *s.table);
    } else {
        m.description = "deck material";
        if (s.I_eV) {
            m.mean_excitation_ev = *s.I_eV;
            m.mean_excitation_source = "deck";
        } else {
            m.mean_excitation_ev = bragg_mean_excitation_ev(m.constituents);
            m.mean_excitation_source = "Bragg additivity";
        }
    }
    return m;
}

}  // namespace

std::optional<Material> material_by_name(std::string_view name) {
    // Built-in material names are tried before film names; for a film the first active part's
    // material is returned, and a film without one gives none.
    if (const Material* m = find_builtin_material(name)) return *m;
    if (const FilmType* f = find_film_type(name)) {
        for (const FilmPart& p : f->parts) {
            if (p.active) return p.material;
        }
    }
    return std::nullopt;
}

Result<Stack> build_stack(const StackSpec& spec, const fs::path& base_dir) {
    if (auto problem = check_stack_spec(spec)) return fail(problem->text(spec));
    Stack st;
    st.straggling_ = spec.straggling;

    // Every deck material is made (so a bad table file is reported even when no layer
    // uses it yet); the stack keeps those its layers use.
    std::vector<Material> defined;
    for (std::size_t i = 0; i < spec.materials.size(); ++i) {
        auto m = deck_material(spec, i, base_dir);
        if (!m) return fail(m.error());
        defined.push_back(std::move(*m));
    }
    // Each material is tabulated once, however many slabs use it; built-in and film
    // materials are told apart from the deck's by where they come from.
    std::vector<std::string> keys;
    // The returned index into materials_ also indexes tables_ and flat_tables_, built below in the
    // same order. The prefix keeps a deck material and a built-in of the same name apart.
    auto use = [&](const Material& m, bool from_deck) -> std::size_t {
        const std::string key = (from_deck ? "deck:" : "built-in:") + m.name;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (keys[k] == key) return k;
        }
        keys.push_back(key);
        st.materials_.push_back(m);
        return st.materials_.size() - 1;
    };

    for (std::size_t i = 0; i < spec.layers.size(); ++i) {
        const LayerSpec& ls = spec.layers[i];
        StackLayer layer;
        layer.material = ls.material;
        layer.first_slab = st.slabs_.size();
        // An explicit kind decides; without one only a material named cr39 makes a CR-39 piece.
        // Films ignore this flag.
        const bool cr39 = ls.kind ? *ls.kind == "cr39" : ls.material == "cr39";
        if (const FilmType* film = find_film_type(ls.material)) {
            layer.description = film->description;
            std::vector<FilmPart> parts = film->parts;
            // With the parts reversed, active_slab still lands on the active part, at its new
            // position.
            if (ls.reversed) std::reverse(parts.begin(), parts.end());
            for (const FilmPart& p : parts) {
                if (p.active) {
                    layer.active_slab = st.slabs_.size();
                    layer.active_thickness_um = p.thickness_um;
                    layer.active_density_g_cm3 = p.material.density_g_cm3;
                }
                st.slabs_.push_back(StackSlab{i, use(p.material, false), p.thickness_um,
                                              areal(p.thickness_um, p.material.density_g_cm3), p.active});
            }
            layer.thickness_um = film->thickness_um();
            layer.kind = ls.record.value_or(true) ? LayerKind::dose : LayerKind::filter;
        } else {
            const Material* builtin = find_builtin_material(ls.material);
            // Built-in names are looked up first; the find_if result is dereferenced unchecked, so
            // the spec check must have guaranteed the deck name exists.
            const Material& m =
                builtin ? *builtin : *std::find_if(defined.begin(), defined.end(), [&](const Material& d) {
                    return d.name == ls.material;
                });
            layer.description = m.description;
            layer.thickness_um = *ls.thickness_um;
            layer.active_slab = st.slabs_.size();
            layer.active_thickness_um = layer.thickness_um;
            layer.active_density_g_cm3 = m.density_g_cm3;
            if (cr39) {
                layer.kind = LayerKind::cr39;
                layer.window_mev = ls.window_MeV.value_or(kDefaultCr39WindowMeV);
            } else {
                // A plain material records when asked to, by `record` or by naming its `kind`.
                layer.kind = ls.record.value_or(ls.kind.has_value()) ? LayerKind::dose : LayerKind::filter;
            }
            st.slabs_.push_back(StackSlab{i, use(m, builtin == nullptr), layer.thickness_um,
                                          areal(layer.thickness_um, m.density_g_cm3),
                                          layer.kind == LayerKind::dose});
        }
        layer.slab_count = st.slabs_.size() - layer.first_slab;
        // Filters get no record index, so recording indices stay dense, front first.
        if (layer.kind != LayerKind::filter) {
            layer.record = st.recording_.size();
            st.recording_.push_back(i);
        }
        st.layers_.push_back(std::move(layer));
    }

    // The engines carry one proton's slab energies in fixed arrays.
    if (st.slabs_.size() > kMaxStackSlabs) {
        return fail(
            fmt::format("the stack has {} slabs (a film counts one per part); at most {} are supported",
                        st.slabs_.size(), kMaxStackSlabs));
    }

    if (spec.straggling) {
        for (std::size_t i = 0; i < spec.materials.size(); ++i) {
            // Only deck materials some layer uses are checked; a table material may omit its
            // composition, but then its ⟨Z/A⟩ would be 0.
            const bool used =
                std::find(keys.begin(), keys.end(), "deck:" + spec.materials[i].name) != keys.end();
            if (used && defined[i].constituents.empty()) {
                return fail(SpecProblem{SpecProblem::Entry::material, i, "table",
                                        "straggling needs the material's `composition` (or `mass_fractions`) "
                                        "beside its stopping `table`, for ⟨Z/A⟩"}
                                .text(spec));
            }
        }
    }

    for (const Material& m : st.materials_) {
        // flatten appends to the shared flat_data_, so flat_tables_[k] holds offsets into it for
        // material k.
        st.tables_.emplace_back(StoppingPower(m));
        st.flat_tables_.push_back(flatten(st.tables_.back(), st.flat_data_));
    }
    for (const StackSlab& s : st.slabs_) {
        const StackLayer& layer = st.layers_[s.layer];
        KernelSlab k{};
        k.areal_g_cm2 = static_cast<float>(s.areal_g_cm2);
        k.table = static_cast<std::uint32_t>(s.material);
        k.record = layer.record ? static_cast<std::int32_t>(*layer.record) : -1;
        if (s.active && layer.kind == LayerKind::dose) k.flags |= kSlabActive;
        // Only the layer's first slab carries the CR-39 window; a plain layer has just that one
        // slab.
        if (layer.kind == LayerKind::cr39 && &s == &st.slabs_[layer.first_slab]) {
            k.flags |= kSlabCr39;
            k.window_lo_mev = static_cast<float>(layer.window_mev[0]);
            k.window_hi_mev = static_cast<float>(layer.window_mev[1]);
        }
        k.straggling_z_over_a = static_cast<float>(z_over_a(st.materials_[s.material].constituents));
        st.kernel_slabs_.push_back(k);
    }
    return st;
}

StackView Stack::view() const {
    return StackView{kernel_slabs_, flat_tables_, flat_data_.data(),
                     static_cast<std::uint32_t>(recording_.size())};
}

double Stack::energy_at_slab(std::size_t slab, double incident_mev) const {
    double e = incident_mev;
    // Once the proton stops, the loop ends and e stays 0.
    for (std::size_t s = 0; s < slab && e > 0.0; ++s)
        e = tables_[slabs_[s].material].energy_after(e, slabs_[s].areal_g_cm2);
    return e;
}

double Stack::incident_for_energy_at(std::size_t slab, double energy_mev) const {
    double e = energy_mev;
    // Walks the slabs before `slab` back to front, adding each slab's areal density t to the
    // residual range: E_before = E(R(e) + t). With e = 0 one step gives E(t), the energy that just
    // crosses that slab; slab 0 returns energy_mev unchanged.
    for (std::size_t s = slab; s-- > 0;) {
        const RangeTable& t = tables_[slabs_[s].material];
        e = t.energy(t.range(e) + slabs_[s].areal_g_cm2);
    }
    return e;
}

double Stack::incident_to_stop_at(std::size_t slab, double depth_g_cm2) const {
    return incident_for_energy_at(slab, tables_[slabs_[slab].material].energy(depth_g_cm2));
}

EnergyBand Stack::stopping_band(std::size_t layer) const {
    const StackLayer& l = layers_[layer];
    // Low reaches the layer's front with nothing left, high just passes its last slab with nothing
    // left; energies between stop inside.
    return {incident_for_energy_at(l.first_slab, 0.0),
            incident_for_energy_at(l.first_slab + l.slab_count, 0.0)};
}

EnergyBand Stack::active_band(std::size_t layer) const {
    const StackLayer& l = layers_[layer];
    return {incident_for_energy_at(l.active_slab, 0.0), incident_for_energy_at(l.active_slab + 1, 0.0)};
}

double Stack::bragg_peak_energy(std::size_t layer) const {
    const StackLayer& l = layers_[layer];
    // The peak is placed where the proton stops half way through the active slab's areal density.
    return incident_to_stop_at(l.active_slab, 0.5 * slabs_[l.active_slab].areal_g_cm2);
}

EnergyBand Stack::window_band(std::size_t layer) const {
    const StackLayer& l = layers_[layer];
    // The window applies at the layer's first slab, so each bound is walked back through the slabs
    // in front of it.
    return {incident_for_energy_at(l.first_slab, l.window_mev[0]),
            incident_for_energy_at(l.first_slab, l.window_mev[1])};
}

double Stack::deposited(std::size_t layer, double incident_mev) const {
    const StackLayer& l = layers_[layer];
    const double before = energy_at_slab(l.active_slab, incident_mev);
    // A proton stopping earlier gives 0 − 0; one stopping inside the active slab deposits all it
    // brought there.
    const double after = energy_at_slab(l.active_slab + 1, incident_mev);
    return before - after;
}

std::vector<ResponsePoint> Stack::response_curve(std::size_t layer,
                                                 std::span<const double> incident_mev) const {
    std::vector<ResponsePoint> out;
    out.reserve(incident_mev.size());
    for (double e : incident_mev) out.push_back({e, deposited(layer, e)});
    return out;
}

double Stack::gray_per_mev(std::size_t layer, double pixel_area_m2) const {
    const StackLayer& l = layers_[layer];
    // ρ × 1e3 gives kg/m³ and µm × 1e-6 gives m. Example: ρ = 1.2, a 1e-8 m² pixel, 12 µm: 1200 ×
    // 1e-8 × 12e-6 = 1.44e-10 kg.
    const double mass_kg = l.active_density_g_cm3 * 1e3 * pixel_area_m2 * l.active_thickness_um * 1e-6;
    return physics::kJoulesPerMeV / mass_kg;
}

}  // namespace tarvosk::matter
