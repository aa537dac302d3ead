// A detector stack ready to use: its layers and slabs front to back, the materials'
// range tables, the flat single-precision data of the per-proton kernel, and the
// normal-incidence analysis experimenters draw before a shot (which incident
// energies stop in which layer, where the Bragg peak falls, what a CR-39 window
// admits, the energy-deposit response of each recording layer).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "matter/material.hpp"
#include "matter/range_table.hpp"
#include "matter/stack_kernel.hpp"
#include "matter/stack_spec.hpp"

namespace tarvosk::matter {

enum class LayerKind {
    filter,  // records nothing
    dose,    // records the energy deposited in its active part (an image in Gy)
    cr39,    // counts protons whose energy at the piece lies in its window
};

// A uniform slice of one material: a plain layer is one slab, a film one slab per part.
struct StackSlab {
    std::size_t layer;
    std::size_t material;  // index into Stack::materials()
    double thickness_um;
    double areal_g_cm2;  // ρ × thickness
    bool active;         // the recording part of a dose layer
};

struct StackLayer {
    std::string material;  // the name the deck gave
    std::string description;
    LayerKind kind = LayerKind::filter;
    double thickness_um = 0.0;
    std::size_t first_slab = 0;
    std::size_t slab_count = 0;
    std::optional<std::size_t> record;  // index among the recording layers, front first
    // Dose layers: the active part (the whole layer for a plain material).
    std::size_t active_slab = 0;
    double active_thickness_um = 0.0;
    double active_density_g_cm3 = 0.0;
    // CR-39 pieces: the sensitive window at the piece, MeV.
    std::array<double, 2> window_mev{};
};

// An interval of incident energy, MeV: [low, high).
struct EnergyBand {
    double low;
    double high;
};

// One point of a recording layer's response: incident energy and the energy the
// active part receives, MeV (normal incidence).
struct ResponsePoint {
    double incident_mev;
    double deposited_mev;
};

class Stack {
public:
    const std::vector<StackLayer>& layers() const { return layers_; }
    const std::vector<StackSlab>& slabs() const { return slabs_; }
    const std::vector<Material>& materials() const { return materials_; }
    const RangeTable& table(std::size_t material) const { return tables_[material]; }
    bool straggling() const { return straggling_; }
    // Indices of the recording layers (dose and CR-39), front first.
    const std::vector<std::size_t>& recording_layers() const { return recording_; }

    // The view the per-proton kernel reads (valid while the stack lives).
    StackView view() const;

    // Normal incidence, double precision, no straggling.
    // The energy left after the slabs before `slab`, for incident energy e.
    double energy_at_slab(std::size_t slab, double incident_mev) const;
    // The incident energy whose residual range is exactly `depth_g_cm2` of slab
    // `slab`'s material past the slab's front face: the proton stops there.
    double incident_to_stop_at(std::size_t slab, double depth_g_cm2) const;
    // The incident energy that arrives at the front of slab `slab` with `energy_mev`.
    double incident_for_energy_at(std::size_t slab, double energy_mev) const;
    // Incident energies of the protons that stop inside the layer.
    EnergyBand stopping_band(std::size_t layer) const;
    // Incident energies of the protons that stop inside the layer's active part.
    EnergyBand active_band(std::size_t layer) const;
    // The incident energy whose Bragg peak lies at the middle of the active part.
    double bragg_peak_energy(std::size_t layer) const;
    // CR-39: incident energies that reach the piece with energy inside its window.
    EnergyBand window_band(std::size_t layer) const;
    // Energy deposited in the layer's active part by one proton of energy e, MeV.
    double deposited(std::size_t layer, double incident_mev) const;
    std::vector<ResponsePoint> response_curve(std::size_t layer, std::span<const double> incident_mev) const;

    // Dose per deposited MeV in one pixel of the layer's active part, Gy/MeV:
    // (J per MeV) / (ρ_active × pixel area × active thickness).
    double gray_per_mev(std::size_t layer, double pixel_area_m2) const;

private:
    friend Result<Stack> build_stack(const StackSpec& spec, const std::filesystem::path& base_dir);

    std::vector<StackLayer> layers_;
    std::vector<StackSlab> slabs_;
    std::vector<Material> materials_;
    std::vector<RangeTable> tables_;
    std::vector<std::size_t> recording_;
    bool straggling_ = false;
    // The kernel's data.
    std::vector<KernelSlab> kernel_slabs_;
    std::vector<FlatRangeTable> flat_tables_;
    std::vector<float> flat_data_;
};

// Builds a stack: checks the layer list (check_stack_spec), makes the deck's materials
// (reading table files relative to `base_dir`, the deck's directory), tabulates each
// material once. Failures read "layer 2: …" / "material 1 (`foil`): …".
Result<Stack> build_stack(const StackSpec& spec, const std::filesystem::path& base_dir);

// The material a built-in name stands for (a film's active layer for a film type), or
// none; with its range table. For `material info`.
std::optional<Material> material_by_name(std::string_view name);

}  // namespace tarvosk::matter
