// The extension module tarvosk._core; the package tarvosk (python/tarvosk) is its
// face. Errors become tarvosk.Error (a ValueError) and tarvosk.RunError (a
// tarvosk.Error and a RuntimeError).
#include <string>

#include "common/build_info.hpp"
#include "python/bindings.hpp"
#include "run_dir/logger.hpp"

PYBIND11_MODULE(_core, m) {
    namespace py = pybind11;
    using namespace tarvosk::python;
    m.doc() = "tarvosk's engine for Python: fields, decks, runs and radiographs";

    static py::handle error = PyErr_NewException("tarvosk.Error", PyExc_ValueError, nullptr);
    static py::handle run_error = PyErr_NewException(
        "tarvosk.RunError", py::make_tuple(error, py::handle(PyExc_RuntimeError)).release().ptr(), nullptr);
    m.attr("Error") = error;
    m.attr("RunError") = run_error;
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const RunError& e) {
            PyErr_SetString(run_error.ptr(), e.what());
        } catch (const InputError& e) {
            PyErr_SetString(error.ptr(), e.what());
        }
    });

    // The process's logger: the console on standard error as TARVOSK_LOG says,
    // copied into the log.txt of a run that records a directory.
    if (auto r = tarvosk::run_dir::init_global_logger(); !r) throw InputError(r.error().report());
    m.attr("__version__") = std::string(tarvosk::build_info().version);

    bind_field(m);
    bind_deck(m);
    bind_run(m);
    bind_picture(m);
}
