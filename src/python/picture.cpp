// Fluence, contrast and lineouts of a radiograph, formed as `render --quantity`
// and `analyze --lineout` form them: the proton counts (binned when asked), the
// undeflected fluence I₀ of the run's source on the same grid, a pixel's area in
// the chosen plane, then imaging::quantity_values or inspect::lineout. A run made
// in Python reads its source and field box from memory; a run directory from
// its files, through the same functions as `render` and `analyze`.
#include <fmt/format.h>

#include <cmath>
#include <string_view>
#include <utility>

#include "common/format.hpp"
#include "imaging/count_files.hpp"
#include "imaging/exports.hpp"
#include "inspect/inspect.hpp"
#include "inspect/lineout.hpp"
#include "python/bindings.hpp"
#include "run_dir/layout.hpp"

namespace tarvosk::python {

namespace {

// A float32 (rows, cols) array that owns the vector's storage (no copy).
py::array owned_image(std::vector<float>&& values, std::uint32_t rows, std::uint32_t cols) {
    // The vector moves to the heap and the capsule frees it together with the array. Strides are
    // in bytes and row-major: with 512 columns a row is 2048 bytes and a column step is 4.
    auto* data = new std::vector<float>(std::move(values));
    py::capsule owner(data, [](void* p) { delete static_cast<std::vector<float>*>(p); });
    const auto r = static_cast<py::ssize_t>(rows), c = static_cast<py::ssize_t>(cols);
    return py::array(py::dtype::of<float>(), {r, c}, {c * py::ssize_t(4), py::ssize_t(4)}, data->data(),
                     owner);
}

// An explicit axes string wins, and a bad one raises an input error. Otherwise the picture's own
// plane is used, or Detector when the picture has none.
imaging::AxesPlane chosen_axes(const std::optional<std::string>& axes, const inspect::RunPicture& picture) {
    if (axes) return value_or_raise(imaging::parse_axes(std::string_view(*axes)));
    return picture.axes.value_or(imaging::AxesPlane::Detector);
}

}  // namespace

// Counts are binned first, so I₀ and the pixel area are made for the binned grid and match the
// values pixel for pixel.
py::dict quantity_image(const QuantityRequest& request, PictureInput input) {
    const imaging::Quantity quantity = value_or_raise(imaging::parse_quantity(request.quantity));
    const imaging::AxesPlane axes = chosen_axes(request.axes, input.picture);
    const inspect::RunPicture& picture = input.picture;

    std::vector<float> values = std::move(input.counts);
    std::uint32_t rows = input.rows, cols = input.cols;
    // A bin of 0 or 1 leaves the grid as it is. The new size is the integer quotient: 1000 × 1000
    // binned by 3 becomes 333 × 333.
    if (request.bin > 1) {
        values = value_or_raise(imaging::bin_counts(values, cols, rows, request.bin));
        rows /= request.bin;
        cols /= request.bin;
    }
    imaging::ObjectPlane object;
    // The object plane is computed only for object-plane axes. Otherwise the default ObjectPlane
    // stands, and its magnification is what the result reports.
    if (axes == imaging::AxesPlane::Object) object = value_or_raise(input.object_plane());
    std::vector<double> i0;
    if (quantity == imaging::Quantity::Contrast) {
        // Only contrast needs I₀, so other quantities never ask the source model for it and cannot
        // fail on it.
        i0 = value_or_raise(inspect::run_undeflected(picture, rows, cols));
    }
    // The area is computed from the binned cols and rows, not the original grid.
    const double area =
        imaging::pixel_area_mm2(axes, object, picture.width_mm, picture.height_mm, cols, rows);
    values = value_or_raise(imaging::quantity_values(quantity, values, i0, area));
    std::optional<double> limit;
    // The limit key is present in the result only for contrast.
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

py::dict lineout_profile(const LineoutArgs& args, const PictureInput& input) {
    // along names the axis the line runs along. The other axis is held fixed at at_mm, so along
    // "y" fixes z.
    if (args.along != "y" && args.along != "z") {
        raise_input(Error(fmt::format("axis must be \"y\" or \"z\", got {}", debug(args.along))));
    }
    inspect::LineoutRequest request;
    request.fixed = args.along == "y" ? inspect::ImageAxis::Z : inspect::ImageAxis::Y;
    request.at_mm = args.at_mm;
    if (args.width_mm) {
        // !(w > 0) catches zero, negative values and NaN, and isfinite catches infinity.
        if (!(*args.width_mm > 0.0) || !std::isfinite(*args.width_mm)) {
            raise_input(Error(fmt::format("width_mm expects a width greater than 0 (mm), got {}",
                                          display(*args.width_mm))));
        }
        request.width_mm = *args.width_mm;
    }
    request.quantity = value_or_raise(imaging::parse_quantity(args.quantity));
    request.axes = chosen_axes(args.axes, input.picture);

    // As `analyze`: I₀ when the source has one (a contrast lineout needs it).
    std::vector<double> i0;
    // Unlike quantity_image, I₀ is requested whatever the quantity, on the unbinned grid. When the
    // source gives none, the failure is dropped and the lineout gets an empty I₀.
    if (auto model = inspect::run_undeflected(input.picture, input.rows, input.cols)) i0 = std::move(*model);
    inspect::LineoutImage image{
        input.counts, i0, input.rows, input.cols, input.picture.width_mm, input.picture.height_mm, {}};
    if (request.axes == imaging::AxesPlane::Object) image.object = value_or_raise(input.object_plane());
    auto made = inspect::lineout(image, request);
    // Only a run read from a directory carries a name. An in-memory run raises the lineout's error
    // without this context.
    if (!made && !input.name.empty()) {
        raise_input(
            std::move(made.error()).context(fmt::format("Cannot take the lineout of {}", input.name)));
    }
    const inspect::Lineout line = value_or_raise(std::move(made));

    const imaging::PlaneFrame frame =
        imaging::plane_frame(request.axes, image.object, image.width_mm, image.height_mm);
    const auto array = [](const std::vector<double>& v) { return py::array_t<double>(v.size(), v.data()); };
    py::dict out;
    out["position_mm"] = array(line.position_mm);
    out["value"] = array(line.value);
    out["sigma"] = array(line.sigma);
    out["protons"] = array(line.protons);
    out["undeflected"] = array(line.undeflected);
    out["band_lo_mm"] = line.band_lo_mm;
    out["band_hi_mm"] = line.band_hi_mm;
    out["band_pixels"] = line.band_pixels;
    out["label"] = imaging::quantity_label(request.quantity, request.axes);
    // The axis label follows the axis the line runs along.
    out["x_label"] = line.along == inspect::ImageAxis::Z ? frame.z_label : frame.y_label;
    return out;
}

namespace {

// A run directory's proton counts and picture, read as `render` and `analyze` read them.
PictureInput read_picture_input(const std::string& path) {
    // A run whose metadata has no counts_format has no counts file to read, so it is refused
    // before anything else is opened.
    const std::filesystem::path dir(path);
    auto metadata = value_or_raise(inspect::read_metadata(dir));
    if (!metadata.counts_format) {
        raise_input(Error("metadata.json has no counts_format — was this run completed?"));
    }
    const auto& shape = metadata.counts_format->raw.shape;
    PictureInput in;
    // The recorded shape is read as (rows, cols).
    in.rows = static_cast<std::uint32_t>(shape[0]);
    in.cols = static_cast<std::uint32_t>(shape[1]);
    const auto counts =
        value_or_raise(imaging::read_count_file(run_dir::Layout(dir).raw_counts(), in.rows, in.cols, false));
    // The counts are converted to float, whatever type the file held.
    in.counts.assign(counts.begin(), counts.end());
    in.picture = value_or_raise(inspect::read_run_picture(dir, metadata));
    in.name = debug(dir);
    // The object plane is deferred. The lambda keeps its own copies of dir, metadata and picture,
    // and runs only when object-plane axes are requested.
    in.object_plane = [dir, metadata, picture = in.picture] {
        return inspect::run_object_plane(dir, metadata, picture);
    };
    return in;
}

}  // namespace

void bind_picture(py::module_& m) {
    m.def(
        "run_dir_grid",
        [](const std::string& path) {
            // This also reads the whole counts file, through the same path used by the quantity
            // and lineout calls.
            const PictureInput in = read_picture_input(path);
            py::dict out;
            out["rows"] = in.rows;
            out["cols"] = in.cols;
            out["width_mm"] = in.picture.width_mm;
            out["height_mm"] = in.picture.height_mm;
            return out;
        },
        py::arg("path"));
    m.def(
        "run_dir_quantity",
        [](const std::string& path, const std::string& quantity, std::optional<std::string> axes,
           std::uint32_t bin) {
            // Each call rereads the run directory; nothing is cached between calls.
            return quantity_image({quantity, std::move(axes), bin}, read_picture_input(path));
        },
        py::arg("path"), py::arg("quantity"), py::arg("axes"), py::arg("bin"));
    m.def(
        "run_dir_lineout",
        [](const std::string& path, const std::string& along, double at_mm, std::optional<double> width_mm,
           const std::string& quantity, std::optional<std::string> axes) {
            return lineout_profile({along, at_mm, width_mm, quantity, std::move(axes)},
                                   read_picture_input(path));
        },
        py::arg("path"), py::arg("along"), py::arg("at_mm"), py::arg("width_mm"), py::arg("quantity"),
        py::arg("axes"));
}

}  // namespace tarvosk::python
