// Fluence and contrast of a radiograph, formed as `render --quantity` forms them:
// the proton counts (binned when asked), the undeflected fluence I₀ of the run's
// source on the same grid, a pixel's area in the chosen plane, and
// imaging::quantity_values. A run made in Python reads its source and field box
// from memory; a run directory from its files, through the same functions as
// `render` and `analyze`.
#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "imaging/count_files.hpp"
#include "imaging/exports.hpp"
#include "inspect/inspect.hpp"
#include "python/bindings.hpp"
#include "run_dir/layout.hpp"

namespace tarvosk::python {

namespace {

// A float32 (rows, cols) array that owns the vector's storage (no copy).
py::array owned_image(std::vector<float>&& values, std::uint32_t rows, std::uint32_t cols) {
    auto* data = new std::vector<float>(std::move(values));
    py::capsule owner(data, [](void* p) { delete static_cast<std::vector<float>*>(p); });
    const auto r = static_cast<py::ssize_t>(rows), c = static_cast<py::ssize_t>(cols);
    return py::array(py::dtype::of<float>(), {r, c}, {c * py::ssize_t(4), py::ssize_t(4)}, data->data(),
                     owner);
}

}  // namespace

py::dict quantity_image(const QuantityRequest& request, std::vector<float> counts, std::uint32_t rows,
                        std::uint32_t cols, const inspect::RunPicture& picture,
                        const std::function<Result<imaging::ObjectPlane>()>& object_plane) {
    const imaging::Quantity quantity = value_or_raise(imaging::parse_quantity(request.quantity));
    imaging::AxesPlane axes = picture.axes.value_or(imaging::AxesPlane::Detector);
    if (request.axes) axes = value_or_raise(imaging::parse_axes(std::string_view(*request.axes)));

    std::vector<float> values = std::move(counts);
    if (request.bin > 1) {
        values = value_or_raise(imaging::bin_counts(values, cols, rows, request.bin));
        rows /= request.bin;
        cols /= request.bin;
    }
    imaging::ObjectPlane object;
    if (axes == imaging::AxesPlane::Object) object = value_or_raise(object_plane());
    std::vector<double> i0;
    if (quantity == imaging::Quantity::Contrast)
        i0 = value_or_raise(inspect::run_undeflected(picture, rows, cols));
    const double area =
        imaging::pixel_area_mm2(axes, object, picture.width_mm, picture.height_mm, cols, rows);
    values = value_or_raise(imaging::quantity_values(quantity, values, i0, area));

    std::optional<double> limit;
    if (quantity == imaging::Quantity::Contrast) limit = imaging::contrast_limit(values);
    const imaging::PlaneFrame frame = imaging::plane_frame(axes, object, picture.width_mm, picture.height_mm);
    py::dict out;
    out["values"] = owned_image(std::move(values), rows, cols);
    out["extent_mm"] = py::make_tuple(frame.y_lo, frame.y_hi, frame.z_lo, frame.z_hi);
    out["axes"] = std::string(imaging::axes_name(axes));
    out["label"] = imaging::quantity_label(quantity, axes);
    out["y_label"] = frame.y_label;
    out["z_label"] = frame.z_label;
    out["magnification"] = object.magnification;
    if (limit) out["limit"] = *limit;
    return out;
}

namespace {

// A run directory's picture, read as `render <run_dir> --quantity Q --axes A --bin N` reads it.
py::dict run_dir_quantity(const std::string& path, const QuantityRequest& request) {
    const std::filesystem::path dir(path);
    auto metadata = value_or_raise(inspect::read_metadata(dir));
    if (!metadata.counts_format) {
        raise_input(Error("metadata.json has no counts_format — was this run completed?"));
    }
    const auto& shape = metadata.counts_format->raw.shape;
    const auto rows = static_cast<std::uint32_t>(shape[0]), cols = static_cast<std::uint32_t>(shape[1]);
    const auto counts =
        value_or_raise(imaging::read_count_file(run_dir::Layout(dir).raw_counts(), rows, cols, false));
    const auto picture = value_or_raise(inspect::read_run_picture(dir, metadata));
    return quantity_image(request, std::vector<float>(counts.begin(), counts.end()), rows, cols, picture,
                          [&] { return inspect::run_object_plane(dir, metadata, picture); });
}

}  // namespace

void bind_picture(py::module_& m) {
    m.def(
        "run_dir_quantity",
        [](const std::string& path, const std::string& quantity, std::optional<std::string> axes,
           std::uint32_t bin) {
            return run_dir_quantity(path, {quantity, std::move(axes), bin});
        },
        py::arg("path"), py::arg("quantity"), py::arg("axes"), py::arg("bin"));
}

}  // namespace tarvosk::python
