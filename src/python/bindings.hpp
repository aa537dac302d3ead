// The `tarvosk` Python module (pybind11): fields from numpy, decks, runs on
// engine::Run and their radiographs. Errors reach Python as tarvosk.Error (a
// ValueError) with the command line's message, and failures of a run as
// tarvosk.RunError (also a RuntimeError).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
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

void bind_field(py::module_& m);
void bind_deck(py::module_& m);
void bind_run(py::module_& m);

}  // namespace tarvosk::python
