// The `tarvosk` Python module (pybind11): fields from numpy, decks, runs on
// engine::Run and their radiographs. Errors reach Python as tarvosk.Error (a
// ValueError) with the command line's message, and failures of a run as
// tarvosk.RunError (also a RuntimeError).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "inspect/run_picture.hpp"
#include "loaders/field/field_data.hpp"
#include "overrides/overrides.hpp"

namespace tarvosk::python {

namespace py = pybind11;

// Raised as tarvosk.Error: bad input (a deck, a field, an override).
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Raised as tarvosk.RunError: a run that failed after it started.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The chain as the command line prints it after "Error: ".
[[noreturn]] inline void raise_input(const Error& error) { throw InputError(error.report()); }

template <typename T>
T value_or_raise(Result<T> result) {
    if (!result) raise_input(result.error());
    return std::move(*result);
}
inline void value_or_raise(Result<void> result) {
    if (!result) raise_input(result.error());
}

// A field: B (and E) on a grid, shared read-only with the runs that use it.
struct Field {
    std::shared_ptr<const loaders::field::FieldData> data;
};

// A deck: its path (which names its directory, where its files are found), its
// text when it was made in Python, and the overrides set on it, each as `--set`.
struct Deck {
    std::filesystem::path path;
    std::optional<std::string> text;
    std::vector<overrides::ConfigOverride> overrides;
    bool strict = false;
};

// What a fluence or contrast image is asked for: "counts", "fluence" or
// "contrast"; the plane of its millimetres ("detector", "object"; absent: the
// deck's [render] axes, else the detector); the side of the pixel blocks summed
// first (1: none).
struct QuantityRequest {
    std::string quantity;
    std::optional<std::string> axes;
    std::uint32_t bin = 1;
};

// A lineout as `analyze --lineout` takes it: the profile runs `along` "y" or "z"
// through the band centred on the other coordinate at_mm (in the plane of
// `axes`), width_mm wide (absent: one pixel).
struct LineoutArgs {
    std::string along;
    double at_mm = 0.0;
    std::optional<double> width_mm;
    std::string quantity;
    std::optional<std::string> axes;
};

// A run's proton counts (rows × cols, row 0 at the most negative z) with its
// source and detector; object_plane is asked only for object-plane axes.
struct PictureInput {
    std::vector<float> counts;
    std::uint32_t rows = 0, cols = 0;
    inspect::RunPicture picture;
    std::function<Result<imaging::ObjectPlane>()> object_plane;
    std::string name;  // the run directory, quoted, as messages name it (empty: a run in memory)
};

// The quantity as `render --quantity` forms it. A dict: "values" (float32
// [rows, cols]), "extent_mm" (y_lo, y_hi, z_lo, z_hi in the chosen plane),
// "axes", "label", "y_label", "z_label", "magnification" and, for contrast,
// "limit" (the half-range of a contrast colour scale, as the figures choose it).
py::dict quantity_image(const QuantityRequest& request, PictureInput input);

// The lineout of `analyze --lineout`: a dict of float64 arrays "position_mm",
// "value", "sigma" (Poisson, 1σ), "protons", "undeflected" (NaN without I₀) and
// "band_lo_mm", "band_hi_mm", "band_pixels", "label", "x_label".
py::dict lineout_profile(const LineoutArgs& args, const PictureInput& input);

void bind_field(py::module_& m);
void bind_deck(py::module_& m);
void bind_run(py::module_& m);
void bind_picture(py::module_& m);

}  // namespace tarvosk::python
