// Reading an openPMD field's data: hyperslabs of the samples the chosen nodes
// need, one slab at a time, each staggered component interpolated onto the nodes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "common/format.hpp"
#include "common/h5.hpp"
#include "common/log.hpp"
#include "common/system_memory.hpp"
#include "loaders/field/openpmd.hpp"

namespace tarvosk::loaders::field::openpmd {

namespace {

// Log target for the debug line read_field writes after a successful read.
constexpr std::string_view kTarget = "tarvosk::loaders::field";
// What one slab of samples may take while it is read (the samples as f64).
constexpr std::uint64_t kSlabBytes = std::uint64_t{32} << 20;
// A field file holds fewer than 2^32 values per block (3 per node).
constexpr std::uint64_t kMaxValuesPerBlock = std::uint64_t{1} << 32;

// Indexed by axis (0 x, 1 y, 2 z), not by dataset dimension, when error messages name an axis.
constexpr std::string_view kAxisNames[3] = {"x", "y", "z"};

// How one dataset dimension maps the chosen nodes to samples. Node n (the n-th
// chosen node, node index first + n·stride) takes the sample below it, `lo(n)`,
// with weight 1 − w, and for a staggered component also the one above, with
// weight w = 1 − position: linear interpolation between samples at
// i − 1 + position and i + position to the node at i.
struct DimMap {
    int axis = 0;                // 0 x, 1 y, 2 z
    std::uint64_t first_lo = 0;  // sample below the first chosen node
    std::uint64_t stride = 1;    // node stride
    bool staggered = false;
    // Example: position 0.25 puts the samples at i − 0.75 and i + 0.25, so w = 0.75 and the node
    // leans toward the nearer upper sample; position 0.5 gives w = 0.5.
    double w = 0.0;  // weight of the sample above
    // Read as one run of samples (stride 1 or not staggered), or as pairs
    // (staggered with a stride): pitch 2 in the buffer.
    std::uint64_t pitch() const { return staggered && stride > 1 ? 2 : 1; }
    // Samples in the buffer for m nodes.
    std::uint64_t extent(std::uint64_t m) const {
        // Consecutive staggered nodes share samples, so 4 nodes at stride 1 need samples 0..4 (5
        // of them); at stride 3 each node needs its own pair, 8 samples.
        if (!staggered) return m;
        return stride == 1 ? m + 1 : 2 * m;
    }
};

// Builds one map per dataset dimension (slowest first), taking the axis from the record's
// axis_of_dim; a component is staggered along an axis whenever its in-cell position there is above
// 0.
std::array<DimMap, 3> dim_maps(const Component& c, const Record& r, const std::array<AxisNodes, 3>& nodes) {
    std::array<DimMap, 3> maps;
    for (int d = 0; d < 3; ++d) {
        DimMap& m = maps[d];
        m.axis = r.axis_of_dim[d];
        const AxisNodes& n = nodes[m.axis];
        m.stride = n.stride;
        m.staggered = c.position[m.axis] > 0.0;
        m.w = m.staggered ? 1.0 - c.position[m.axis] : 0.0;
        // Along a staggered axis the plan's first node must be at least 1, so that a sample exists
        // below it.
        m.first_lo = n.first - (m.staggered ? 1 : 0);
    }
    return maps;
}

// Nodes along the slowest dimension per slab, so that a slab's samples stay
// within kSlabBytes (at least one node).
std::uint64_t slab_nodes(const std::array<DimMap, 3>& maps, const std::array<AxisNodes, 3>& nodes) {
    // Bytes of buffer per node along the slowest dimension: the full rows of dimensions 1 and 2 as
    // doubles, doubled when dimension 0 is read in pairs. Example: 500 × 400 unstaggered nodes
    // give 1,600,000 bytes, so 32 MiB / 1.6 MB = 20 nodes per slab.
    const std::uint64_t row = maps[1].extent(nodes[maps[1].axis].count) *
                              maps[2].extent(nodes[maps[2].axis].count) * sizeof(double) * maps[0].pitch();
    return std::max<std::uint64_t>(1, kSlabBytes / std::max<std::uint64_t>(row, 1));
}

std::uint64_t slab_bytes(const std::array<DimMap, 3>& maps, const std::array<AxisNodes, 3>& nodes) {
    // The buffer one slab of this component takes, with the slab capped at the nodes actually
    // chosen along the slowest dimension; check_fits adds this to the field's own bytes.
    const std::uint64_t m0 = std::min(slab_nodes(maps, nodes), nodes[maps[0].axis].count);
    return maps[0].extent(m0) * maps[1].extent(nodes[maps[1].axis].count) *
           maps[2].extent(nodes[maps[2].axis].count) * sizeof(double);
}

// Each ComponentReader frees its buffer when its read ends, so the peak is the largest single slab
// over the non-constant components of B and, when present, E.
std::uint64_t read_buffer_bytes(const FieldPlan& plan) {
    std::uint64_t most = 0;
    for (const Record* r : {&plan.b, plan.e ? &*plan.e : nullptr}) {
        if (r == nullptr) continue;
        for (const auto& c : r->components) {
            if (!c.constant) most = std::max(most, slab_bytes(dim_maps(c, *r, plan.nodes), plan.nodes));
        }
    }
    return most;
}

// Appended to every refusal so the message offers a smaller import.
std::string read_less_hint(const FieldPlan& plan) {
    return fmt::format(
        "read less of it once: tarvosk field import {} -o field.bfld --subvolume x0:x1,y0:y1,z0:z1 "
        "(millimetres) or --stride k (every k-th node along each axis)",
        plan.file.string());
}

// out[3·node + component] for every chosen node.
class ComponentReader {
public:
    // The output is interleaved (x, y, z per node) with x fastest: index = component + 3·(ix +
    // nx·(iy + ny·iz)). Example: nx = 4, ny = 5, node (1, 2, 3), component 2 gives 2 + 3·69 = 209.
    // The plan, record and output are held by reference and must outlive the reader.
    ComponentReader(const FieldPlan& plan, const Record& record, int component, std::vector<float>& out)
        : plan_(plan), record_(record), c_(record.components[component]), component_(component), out_(out) {
        for (int a = 0; a < 3; ++a) counts_[a] = plan.nodes[a].count;
        const std::uint64_t node_stride[3] = {1, counts_[0], counts_[0] * counts_[1]};
        for (int a = 0; a < 3; ++a) out_stride_[a] = 3 * node_stride[a];
    }

    // Reads the dataset in slabs along its slowest dimension, reading dimensions 1 and 2 whole
    // each time; one buffer is reused across slabs.
    Result<void> read(hid_t file) {
        if (c_.constant) return fill_constant();
        h5::Handle set(H5Dopen2(file, c_.where.c_str(), H5P_DEFAULT), H5Dclose);
        if (!set.ok()) return fail(h5::error(fmt::format("{}: cannot open it", c_.where)));
        h5::Handle space(H5Dget_space(set.get()), H5Sclose);
        if (!space.ok()) return fail(h5::error(fmt::format("{}: cannot read its extent", c_.where)));
        const auto maps = dim_maps(c_, record_, plan_.nodes);
        // The last sample any node needs must lie inside the dataset.
        for (int d = 0; d < 3; ++d) {
            const auto& m = maps[d];
            // Example: first_lo 0 (first node 1, staggered), 10 nodes at stride 2: the last sample
            // is 0 + 9·2 + 1 = 19, so the dimension needs at least 20 samples.
            const std::uint64_t last = m.first_lo + (counts_[m.axis] - 1) * m.stride + (m.staggered ? 1 : 0);
            if (last >= c_.dims[d]) {
                return fail(fmt::format("{}: {} samples along {}, but the nodes need sample {}", c_.where,
                                        c_.dims[d], kAxisNames[m.axis], last));
            }
        }
        const std::uint64_t per_slab = slab_nodes(maps, plan_.nodes);
        const std::uint64_t total = counts_[maps[0].axis];
        std::vector<double> buffer;
        for (std::uint64_t n0 = 0; n0 < total; n0 += per_slab) {
            const std::uint64_t m0 = std::min(per_slab, total - n0);
            if (auto r = read_slab(set.get(), space.get(), maps, n0, m0, buffer); !r) return r;
        }
        return {};
    }

private:
    Result<void> fill_constant() {
        // The check follows the float cast, so a finite product too large for single precision is
        // refused as well.
        const auto value = static_cast<float>(c_.constant_value * c_.unit_si);
        if (!std::isfinite(value)) {
            return fail(
                fmt::format("{}: the constant {} times unitSI {} is not a finite single-precision number",
                            c_.where, display(c_.constant_value), display(c_.unit_si)));
        }
        // Writes every third value from this component's slot, leaving the other two components
        // untouched.
        for (std::size_t i = component_; i < out_.size(); i += 3) out_[i] = value;
        return {};
    }

    Result<void> read_slab(hid_t set, hid_t space, const std::array<DimMap, 3>& maps, std::uint64_t n0,
                           std::uint64_t m0, std::vector<double>& buffer) {
        // Each dimension uses one of three hyperslab shapes: one sample per node at the node
        // stride; a single run of nodes + 1 samples for stride-1 staggering; or blocks of 2 at the
        // node stride. Each shape's count × block equals the extent, so the memory space receives
        // them densely.
        hsize_t start[3], stride[3], count[3], block[3], extent[3];
        for (int d = 0; d < 3; ++d) {
            const DimMap& m = maps[d];
            const std::uint64_t from = d == 0 ? n0 : 0;
            const std::uint64_t nodes = d == 0 ? m0 : counts_[m.axis];
            start[d] = m.first_lo + from * m.stride;
            extent[d] = m.extent(nodes);
            if (!m.staggered) {
                stride[d] = m.stride, count[d] = nodes, block[d] = 1;
            } else if (m.stride == 1) {
                stride[d] = 1, count[d] = nodes + 1, block[d] = 1;
            } else {
                stride[d] = m.stride, count[d] = nodes, block[d] = 2;
            }
            // With a single block the stride does not change what is selected, so it is raised to
            // at least the block size, which HDF5 requires of a stride.
            if (count[d] == 1) stride[d] = std::max(stride[d], block[d]);
        }
        const std::uint64_t samples = extent[0] * extent[1] * extent[2];
        try {
            buffer.resize(samples);
        } catch (const std::bad_alloc&) {
            return fail(
                fmt::format("{}: cannot allocate {} bytes to read it", c_.where, samples * sizeof(double)));
        }
        h5::Handle memory(H5Screate_simple(3, extent, nullptr), H5Sclose);
        // Reading as H5T_NATIVE_DOUBLE lets HDF5 convert whatever the file stores (float32, int16,
        // ...) to double.
        if (!memory.ok() || H5Sselect_hyperslab(space, H5S_SELECT_SET, start, stride, count, block) < 0 ||
            H5Dread(set, H5T_NATIVE_DOUBLE, memory.get(), space, H5P_DEFAULT, buffer.data()) < 0) {
            return fail(h5::error(fmt::format("{}: cannot read its samples", c_.where)));
        }

        // Per dimension and node: the buffer index of the sample below.
        std::array<std::vector<std::uint64_t>, 3> lo;
        // A node's lower sample sits at n·pitch: for stride-1 staggering node n uses samples n and
        // n + 1; for pairs it uses 2n and 2n + 1.
        for (int d = 0; d < 3; ++d) {
            const std::uint64_t nodes = d == 0 ? m0 : counts_[maps[d].axis];
            lo[d].resize(nodes);
            for (std::uint64_t n = 0; n < nodes; ++n) lo[d][n] = n * maps[d].pitch();
        }
        const std::uint64_t e1 = extent[1], e2 = extent[2];
        // The buffer is C-ordered over the selection's extents, dimension 0 slowest.
        const auto at = [&](std::uint64_t b0, std::uint64_t b1, std::uint64_t b2) {
            return buffer[(b0 * e1 + b1) * e2 + b2];
        };
        // Linear interpolation along each staggered dimension (nothing along the others).
        const auto along2 = [&](std::uint64_t b0, std::uint64_t b1, std::uint64_t n2) {
            const std::uint64_t b2 = lo[2][n2];
            const double v = at(b0, b1, b2);
            return maps[2].staggered ? v + maps[2].w * (at(b0, b1, b2 + 1) - v) : v;
        };
        // Nested with along2 and the step on dimension 0, this blends up to eight neighbouring
        // samples when all three dimensions are staggered, and it reads the single sample when
        // none is.
        const auto along1 = [&](std::uint64_t b0, std::uint64_t n1, std::uint64_t n2) {
            const std::uint64_t b1 = lo[1][n1];
            const double v = along2(b0, b1, n2);
            return maps[1].staggered ? v + maps[1].w * (along2(b0, b1 + 1, n2) - v) : v;
        };
        const std::uint64_t count1 = counts_[maps[1].axis], count2 = counts_[maps[2].axis];
        for (std::uint64_t n = 0; n < m0; ++n) {
            const std::uint64_t b0 = lo[0][n];
            for (std::uint64_t n1 = 0; n1 < count1; ++n1) {
                for (std::uint64_t n2 = 0; n2 < count2; ++n2) {
                    double v = along1(b0, n1, n2);
                    if (maps[0].staggered) v += maps[0].w * (along1(b0 + 1, n1, n2) - v);
                    // unitSI is applied after interpolation, and the value is then narrowed to the
                    // FieldData's float.
                    const auto value = static_cast<float>(v * c_.unit_si);
                    const std::uint64_t node[3] = {n0 + n, n1, n2};
                    std::uint64_t index = component_;
                    // Output strides are indexed by axis, so a record whose dataset dimensions run
                    // z, y, x (or in any other order) still lands in x-fastest order.
                    for (int d = 0; d < 3; ++d) index += node[d] * out_stride_[maps[d].axis];
                    if (!std::isfinite(value)) return not_finite(maps, node, v);
                    out_[index] = value;
                }
            }
        }
        return {};
    }

    // Turns the chosen-node indices back into x, y, z order, then into absolute nodes first +
    // n·stride and positions offset + i·spacing in millimetres, so the error points at a place in
    // space.
    std::unexpected<Error> not_finite(const std::array<DimMap, 3>& maps, const std::uint64_t node[3],
                                      double v) {
        std::array<std::uint64_t, 3> xyz{};
        for (int d = 0; d < 3; ++d) xyz[maps[d].axis] = node[d];
        std::array<double, 3> mm{};
        for (int a = 0; a < 3; ++a) {
            const std::uint64_t i = plan_.nodes[a].first + xyz[a] * plan_.nodes[a].stride;
            mm[a] = (record_.offset_m[a] + static_cast<double>(i) * record_.spacing_m[a]) * 1000.0;
        }
        // A finite v means the sample was finite but overflowed once scaled by unitSI and narrowed
        // to float; a non-finite v came from the samples themselves.
        const std::string what = std::isfinite(v) ? fmt::format("{} (unitSI {}) exceeds single precision",
                                                                sci(v), display(c_.unit_si))
                                                  : std::string("is not a finite number");
        return fail(fmt::format("{}: the value at x = {} y = {} z = {} mm {}", c_.where, fixed(mm[0], 3),
                                fixed(mm[1], 3), fixed(mm[2], 3), what));
    }

    const FieldPlan& plan_;
    const Record& record_;
    const Component& c_;
    int component_;
    std::vector<float>& out_;
    std::array<std::uint64_t, 3> counts_{};
    std::array<std::uint64_t, 3> out_stride_{};
};

}  // namespace

Result<void> check_fits(const FieldPlan& plan) {
    const auto& n = plan.nodes;
    // A 128-bit product, so three 64-bit counts cannot overflow before the comparison.
    const unsigned __int128 nodes = static_cast<unsigned __int128>(n[0].count) * n[1].count * n[2].count;
    // Example: 1024³ nodes give 3·2³⁰ ≈ 3.22e9 values, which fits below 2³² ≈ 4.29e9; 1200³ gives
    // ≈ 5.18e9 and is refused.
    if (3 * nodes >= kMaxValuesPerBlock) {
        return fail(
            fmt::format("the field would have {} × {} × {} nodes, more than a field holds (3 values per "
                        "node, fewer than 2^32 in all); {}",
                        n[0].count, n[1].count, n[2].count, read_less_hint(plan)));
    }
    // The finished field and the largest slab buffer exist at the same time; when
    // available_memory_bytes gives no figure, the memory check is skipped.
    const std::uint64_t need = plan.field_bytes + read_buffer_bytes(plan);
    if (const auto available = available_memory_bytes(); available && need > *available) {
        return fail(
            fmt::format("the field needs {} bytes of memory ({} on {} × {} × {} nodes, and the samples "
                        "read one slab at a time), more than the {} bytes available; {}",
                        need, plan.e ? "B and E" : "B", n[0].count, n[1].count, n[2].count, *available,
                        read_less_hint(plan)));
    }
    return {};
}

Result<FieldData> read_field(const FieldPlan& plan) {
    // Checked again here, so a caller that skipped check_fits cannot allocate an oversized field
    // or truncate the 32-bit node counts below.
    if (auto fits = check_fits(plan); !fits) return fail(std::move(fits.error()));
    FieldData f;
    f.nx = static_cast<std::uint32_t>(plan.nodes[0].count);
    f.ny = static_cast<std::uint32_t>(plan.nodes[1].count);
    f.nz = static_cast<std::uint32_t>(plan.nodes[2].count);
    for (int i = 0; i < 6; ++i) f.bounds[i] = static_cast<float>(plan.bounds_m[i]);
    // Version 2 marks a file that carries an embedded E field alongside B.
    f.version = plan.e ? 2 : 1;
    f.e_source = plan.e ? EFieldSource::Embedded : EFieldSource::NotSupplied;
    try {
        f.b_field.assign(f.element_count(), 0.0f);
        if (plan.e) f.e_field.assign(f.element_count(), 0.0f);
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("cannot allocate the {} bytes the field needs; {}", plan.field_bytes,
                                read_less_hint(plan)));
    }
    auto file = h5::open_read_only(plan.file);
    if (!file) return fail(std::move(file.error()));
    // Components are read one at a time, each opening its own dataset, so only one slab buffer is
    // alive at once.
    for (int c = 0; c < 3; ++c) {
        if (auto r = ComponentReader(plan, plan.b, c, f.b_field).read(file->get()); !r)
            return fail(std::move(r.error()));
        if (plan.e) {
            if (auto r = ComponentReader(plan, *plan.e, c, f.e_field).read(file->get()); !r) {
                return fail(std::move(r.error()));
            }
        }
    }
    // Reports staggering of B only.
    log::debug(kTarget, "Read openPMD iteration {} of {}: {}x{}x{} nodes{}", plan.iteration,
               plan.file.string(), f.nx, f.ny, f.nz,
               plan.b.staggered() ? " (staggered B interpolated to the nodes)" : "");
    return f;
}

}  // namespace tarvosk::loaders::field::openpmd
