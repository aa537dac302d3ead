// tarvosk.Field: B and E from numpy arrays of shape (nx, ny, nz, 3), with the
// checks of a field file (a non-empty grid below 2^32 values per block, finite
// bounds with min < max, every sample finite), read from and written to field
// files, or sampled from the analytic models of `field make`.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "common/system_memory.hpp"
#include "inversion/line_integral.hpp"
#include "loaders/field/field_source.hpp"
#include "loaders/field/field_writer.hpp"
#include "loaders/field/models.hpp"
#include "python/bindings.hpp"
#include "setup/memory.hpp"

namespace tarvosk::python {

namespace {

using loaders::field::FieldData;

// Field files keep lengths in metres while the Python side speaks millimetres, so bounds cross by
// this factor: divided on the way in by bounds_from_mm and multiplied on the way out by the
// bounds_mm property.
constexpr double kMmPerM = 1000.0;

// Builds the Python-style text of an array's shape for error messages. A one-element shape keeps
// the trailing comma Python gives it: a 4×4×4×3 array gives "(4, 4, 4, 3)" and a 5-element vector
// gives "(5,)".
std::string shape_text(const py::array& a) {
    std::string out = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (d) out += ", ";
        out += std::to_string(a.shape(d));
    }
    return out + (a.ndim() == 1 ? ",)" : ")");
}

// Whether an array holds native floats of `bytes` bytes.
bool native_float(const py::dtype& dt, py::ssize_t bytes) {
    // The array must have a floating kind, this exact item size and native byte order. A
    // byte-swapped array or a float16 array is refused, so the typed reads in to_field_order only
    // ever see host-order float or double.
    return dt.kind() == 'f' && dt.itemsize() == bytes && dt.attr("isnative").cast<bool>();
}

// Checks a vector block's dtype and shape; `name` is "B" or "E".
void check_block(const py::array& a, const char* name) {
    // The dtype is checked before the shape, so an array that is wrong on both counts reports its
    // dtype. An axis of length zero passes here and is left to the grid checks later in
    // make_field.
    const py::dtype dt = a.dtype();
    if (!native_float(dt, 4) && !native_float(dt, 8)) {
        throw InputError(fmt::format("{} must be an array of float32 or float64, got {}", name,
                                     dt.attr("name").cast<std::string>()));
    }
    if (a.ndim() != 4 || a.shape(3) != 3) {
        throw InputError(fmt::format("{} must have shape (nx, ny, nz, 3), got {}", name, shape_text(a)));
    }
}

// (i, j, k, c) of the array into the field file's order: x fastest, then y, then
// z, three components per sample. Any strides; one pass.
template <typename T>
std::vector<float> to_field_order(const py::array& a) {
    // unchecked<T, 4> reads without bounds checks. It relies on check_block having fixed four
    // dimensions with a last axis of 3, and on convert picking T from the item size. Sample (i, j,
    // k) starts at ((k*ny + j)*nx + i)*3: with nx = ny = 2, sample (1, 0, 1) starts at 15. float64
    // input is narrowed to float.
    const auto view = a.unchecked<T, 4>();
    const auto nx = view.shape(0), ny = view.shape(1), nz = view.shape(2);
    std::vector<float> out(static_cast<std::size_t>(nx * ny * nz * 3));
    std::size_t n = 0;
    for (py::ssize_t k = 0; k < nz; ++k)
        for (py::ssize_t j = 0; j < ny; ++j)
            for (py::ssize_t i = 0; i < nx; ++i)
                for (py::ssize_t c = 0; c < 3; ++c) out[n++] = static_cast<float>(view(i, j, k, c));
    return out;
}

std::vector<float> convert(const py::array& a) {
    // After check_block only float32 and float64 reach this point, so an item size of 4 means
    // float and anything else means double.
    return a.dtype().itemsize() == 4 ? to_field_order<float>(a) : to_field_order<double>(a);
}

// The header checks of a field file, on the grid and bounds given.
void check_grid(std::uint32_t version, const std::array<std::size_t, 3>& n,
                const std::array<float, 6>& bounds) {
    // Each axis is tested on its own against the largest count a 32-bit header word can hold, so
    // the casts to uint32 below cannot truncate. The remaining header rules are left to
    // parse_field_header.
    for (std::size_t d = 0; d < 3; ++d) {
        if (n[d] > 0xffffffffu) {
            throw InputError(
                fmt::format("Field grid {}x{}x{} is too large: 3*nx*ny*nz must stay below 2^32 (4294967296) "
                            "values per block",
                            n[0], n[1], n[2]));
        }
    }
    // Lays out the bytes a field file would begin with: the magic in bytes 0 to 3, then version,
    // nx, ny and nz as four 32-bit words in bytes 4 to 19, then the six float bounds from byte 20.
    // It then runs the loader's own header parser on them, so a Field built from arrays meets the
    // same grid and bounds rules as one read from disk.
    std::array<std::uint8_t, loaders::field::kHeaderBytes> header{};
    std::memcpy(header.data(), loaders::field::kMagic.data(), 4);
    const std::array<std::uint32_t, 4> words{version, static_cast<std::uint32_t>(n[0]),
                                             static_cast<std::uint32_t>(n[1]),
                                             static_cast<std::uint32_t>(n[2])};
    std::memcpy(header.data() + 4, words.data(), sizeof(words));  // little-endian hosts only (x86-64, arm64)
    std::memcpy(header.data() + 20, bounds.data(), sizeof(bounds));
    value_or_raise(loaders::field::parse_field_header(header));
}

std::array<float, 6> bounds_from_mm(const py::object& bounds_mm) {
    using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
    // ensure with forcecast turns any numeric sequence into a C-ordered double array, and gives a
    // null array when it cannot, which the test below reports. Only the element count is tested,
    // so a 2×3 array also passes and is read in C order.
    const Doubles b = Doubles::ensure(bounds_mm);
    if (!b || b.size() != 6) {
        throw InputError(
            "bounds_mm must hold six numbers: (x_min, x_max, y_min, y_max, z_min, z_max) in millimetres");
    }
    std::array<float, 6> out{};
    // Converts millimetres to metres and narrows to float, as the file header stores them: 250 mm
    // becomes 0.25.
    for (py::ssize_t i = 0; i < 6; ++i) out[i] = static_cast<float>(b.data()[i] / kMmPerM);
    return out;
}

// The order matters. Shapes, bounds and header rules are checked on the arrays alone, then memory
// is checked, and only after that are the blocks copied. A refused Field therefore allocates no
// sample storage.
Field make_field(const py::array& b, const std::optional<py::array>& e, const py::object& bounds_mm) {
    check_block(b, "B");
    if (e) {
        check_block(*e, "E");
        // All four axes must agree. The last is already 3 in both arrays, so in effect this
        // compares the sample grid.
        for (int d = 0; d < 4; ++d) {
            if (e->shape(d) != b.shape(d)) {
                throw InputError(fmt::format("E has shape {} but B has {}: both sample the same grid",
                                             shape_text(*e), shape_text(b)));
            }
        }
    }
    FieldData f;
    f.bounds = bounds_from_mm(bounds_mm);
    // Version 2 marks a field that carries E beside B. Both the header check and the memory
    // estimate take it into account.
    f.version = e ? 2 : 1;
    check_grid(f.version, {std::size_t(b.shape(0)), std::size_t(b.shape(1)), std::size_t(b.shape(2))},
               f.bounds);
    // These casts stay in range because check_grid has already refused any axis above the 32-bit
    // limit.
    f.nx = static_cast<std::uint32_t>(b.shape(0));
    f.ny = static_cast<std::uint32_t>(b.shape(1));
    f.nz = static_cast<std::uint32_t>(b.shape(2));
    // As for a field file: refused before anything is allocated when it cannot fit.
    value_or_raise(setup::check_memory(setup::field_memory(std::uint64_t{f.nx} * f.ny * f.nz, f.version),
                                       available_memory_bytes(), "Field"));
    f.b_field = convert(b);
    if (e) {
        f.e_field = convert(*e);
        f.e_source = loaders::field::EFieldSource::Embedded;
    }
    // Runs after conversion, on the float values the Field will actually hold, so a NaN or
    // infinity in either B or E is refused.
    value_or_raise(loaders::field::check_finite_samples(f, "Field"));
    // The data is held as shared and const, so copies of this Field share one set of samples. The
    // views made by block_view point straight into it.
    return Field{std::make_shared<const FieldData>(std::move(f))};
}

// A read-only (nx, ny, nz, 3) view of a block, kept alive by the Field object.
py::object block_view(const py::object& self, const std::vector<float>& block) {
    // Strides are in bytes and follow the field order: 4 per component, 12 per x step, 12*nx per y
    // step and 12*nx*ny per z step. With nx = 10 and ny = 20 the strides are (12, 120, 2400, 4).
    const Field& field = self.cast<const Field&>();
    // A Field without E has an empty e_field, so its E property returns None.
    if (block.empty()) return py::none();
    const FieldData& f = *field.data;
    const auto s = static_cast<py::ssize_t>(sizeof(float));
    // Passing self as the base makes numpy hold a reference to the Python Field, which holds the
    // shared data. The view therefore stays valid after the caller drops the Field.
    py::array view(py::dtype::of<float>(),
                   {py::ssize_t(f.nx), py::ssize_t(f.ny), py::ssize_t(f.nz), py::ssize_t(3)},
                   {3 * s, 3 * s * f.nx, 3 * s * f.nx * f.ny, s}, block.data(), self);
    // The writeable flag is cleared because the samples are const and may be shared with other
    // Field objects; numpy then refuses any write through the view.
    py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return view;
}

// A (rows, cols) float64 array that owns `values` (moved, not copied).
py::array_t<double> owned_image(std::vector<double>&& values, std::uint32_t rows, std::uint32_t cols) {
    // The vector moves to the heap and the capsule deletes it when numpy frees the array. The
    // values are never copied and live exactly as long as the array does.
    auto* held = new std::vector<double>(std::move(values));
    py::capsule owner(held, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>({py::ssize_t(rows), py::ssize_t(cols)}, held->data(), owner);
}

// ∫B⊥ dl along straight rays, as `tarvosk field line-integral` writes it:
// int_B_y, int_B_z, int_B_magnitude (T·mm, [z, y]) and the axes y_mm, z_mm.
py::dict line_integral(const Field& self, const std::optional<std::string>& source,
                       const std::optional<std::string>& like,
                       const std::optional<std::array<double, 3>>& center_mm,
                       const std::optional<std::array<double, 3>>& normal,
                       const std::optional<std::array<double, 3>>& up,
                       const std::optional<std::array<double, 2>>& extent_mm, std::uint32_t bins_y,
                       std::uint32_t bins_z, const std::optional<double>& scale_b) {
    // Rays come from exactly one place: either a source with optional geometry arguments, or like,
    // which refuses the geometry arguments alongside it.
    if (!source && !like)
        throw InputError("line_integral needs a source (point:X,Y,Z or parallel:DX,DY,DZ) or like=");
    if (like && (source || center_mm || normal || up || extent_mm)) {
        throw InputError(
            "like takes the rays and the grid from the inversion; it cannot be combined with source, "
            "center_mm, "
            "normal, up, extent_mm or bins");
    }
    inversion::RayGrid rays;
    if (like) {
        rays = value_or_raise(inversion::rays_like(*like));
    } else {
        inversion::RaySetup setup;
        setup.source = *source;
        setup.center_mm = center_mm;
        setup.normal = normal;
        setup.up = up;
        setup.extent_mm = extent_mm;
        setup.bins_y = bins_y;
        setup.bins_z = bins_z;
        rays = value_or_raise(inversion::rays_for(*self.data, setup));
    }
    // scale_B replaces the ray set's own scale only when given, and NaN or infinity is refused. It
    // may be combined with like.
    if (scale_b) {
        if (!std::isfinite(*scale_b)) throw InputError("scale_B must be finite");
        rays.scale_b = *scale_b;
    }
    inversion::LineIntegralMap map;
    {
        // The integration touches only the const field data and the rays, never a Python object,
        // so other Python threads may run meanwhile. The caller's reference keeps self alive for
        // the call.
        py::gil_scoped_release release;
        map = inversion::line_integral_map(*self.data, rays);
    }
    const inversion::Grid& g = rays.grid;
    // Images are [z, y]: rows step along z and columns along y. The y axis therefore has one value
    // per column and the z axis one per row.
    std::vector<double> y(g.cols), z(g.rows);
    for (std::uint32_t c = 0; c < g.cols; ++c) y[c] = g.y(c);
    for (std::uint32_t r = 0; r < g.rows; ++r) z[r] = g.z(r);
    py::dict out;
    // The three images take over the map's vectors without copying them. The two axis arrays below
    // are built without a base, so numpy copies them and the local vectors can be freed.
    out["int_B_y"] = owned_image(std::move(map.integrals.int_b_y), g.rows, g.cols);
    out["int_B_z"] = owned_image(std::move(map.integrals.int_b_z), g.rows, g.cols);
    out["int_B_magnitude"] = owned_image(std::move(map.magnitude), g.rows, g.cols);
    out["y_mm"] = py::array_t<double>(py::ssize_t(y.size()), y.data());
    out["z_mm"] = py::array_t<double>(py::ssize_t(z.size()), z.data());
    out["rays"] = rays.described;
    // Reports the scale actually used, whether it was given here or left as rays_like or rays_for
    // set it.
    out["scale_B"] = rays.scale_b;
    return out;
}

}  // namespace

void bind_field(py::module_& m) {
    py::class_<Field>(m, "Field")
        .def(py::init(&make_field), py::arg("B"), py::arg("E") = py::none(), py::kw_only(),
             py::arg("bounds_mm"))
        .def_static(
            "load",
            [](const std::string& path) {
                // A default FieldSource is passed. A load failure is raised as an input error
                // carrying the loader's message.
                auto file = loaders::field::load_field_file(path, loaders::field::FieldSource{});
                if (!file) raise_input(file.error());
                return Field{std::make_shared<const FieldData>(std::move(file->field))};
            },
            py::arg("path"))
        .def(
            "save",
            [](const Field& self, const std::string& path) {
                // A write error keeps the writer's cause and gains the file path as context.
                if (auto r = loaders::field::write_field_file(path, *self.data); !r) {
                    raise_input(std::move(r.error()).context(
                        fmt::format("Failed to write field file {}", debug(path))));
                }
            },
            py::arg("path"))
        .def("line_integral", &line_integral, py::arg("source"), py::kw_only(), py::arg("like"),
             py::arg("center_mm"), py::arg("normal"), py::arg("up"), py::arg("extent_mm"), py::arg("bins_y"),
             py::arg("bins_z"), py::arg("scale_B"))
        .def_property_readonly(
            "B",
            [](const py::object& self) { return block_view(self, self.cast<const Field&>().data->b_field); })
        .def_property_readonly(
            "E",
            [](const py::object& self) { return block_view(self, self.cast<const Field&>().data->e_field); })
        .def_property_readonly(
            "shape",
            [](const Field& self) { return py::make_tuple(self.data->nx, self.data->ny, self.data->nz); })
        .def_property_readonly("bounds_mm",
                               [](const Field& self) {
                                   // Bounds are stored in metres as float, and multiplying back
                                   // widens them to double. A bound given as 0.1 mm therefore
                                   // reads back close to, but not exactly, 0.1.
                                   const auto& b = self.data->bounds;
                                   return py::make_tuple(b[0] * kMmPerM, b[1] * kMmPerM, b[2] * kMmPerM,
                                                         b[3] * kMmPerM, b[4] * kMmPerM, b[5] * kMmPerM);
                               })
        .def_property_readonly("B_range_T",
                               [](const Field& self) {
                                   // b_magnitude_range returns the lowest and highest |B| as a
                                   // pair, handed to Python as the tuple (lo, hi).
                                   const auto [lo, hi] = self.data->b_magnitude_range();
                                   return py::make_tuple(lo, hi);
                               })
        .def("__repr__", [](const Field& self) {
            const FieldData& f = *self.data;
            // The E part of the text appears only when the field holds an E block.
            return fmt::format(
                "Field({}x{}x{}, |B| up to {} T{})", f.nx, f.ny, f.nz, f.b_magnitude_range().second,
                f.e_field.empty() ? "" : fmt::format(", |E| up to {} V/m", f.e_magnitude_range().second));
        });

    m.def(
        "make_field",
        [](const std::string& model, const std::vector<std::pair<std::string, std::string>>& params) {
            // params is a list of (name, value) string pairs, passed as they stand to
            // make_model_field. Any error it returns is raised as an input error.
            return Field{std::make_shared<const FieldData>(
                value_or_raise(loaders::field::make_model_field(model, params)))};
        },
        py::arg("model"), py::arg("params"));
    m.def("field_models", [] {
        py::list out;
        for (const auto& model : loaders::field::field_models()) {
            py::dict params;
            // Grid parameters are written first and the model's own after them. A model parameter
            // with the same name as a grid parameter therefore overrides its value in the dict.
            for (const auto& p : loaders::field::grid_params())
                params[py::str(std::string(p.name))] = p.value;
            for (const auto& p : model.params) params[py::str(std::string(p.name))] = p.value;
            // Each entry is a tuple (name, summary, params), where params maps each parameter name
            // to its value.
            out.append(py::make_tuple(std::string(model.name), std::string(model.summary), params));
        }
        return out;
    });
}

}  // namespace tarvosk::python
