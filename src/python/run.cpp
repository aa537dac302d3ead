// tarvosk.run: one run of a deck on engine::Run, as `tarvosk run` drives it (the
// deck read, the engine made, the simulation loaded and pushed to the end, a run
// directory recorded when asked), with the GIL released while it loads and
// pushes. Between steps the run asks Python for a pending signal: Ctrl-C ends
// the push, the engine and its threads are gone, then KeyboardInterrupt is raised.
#include "engine/run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/build_info.hpp"
#include "engine/create.hpp"
#include "imaging/detector_grid.hpp"
#include "imaging/detector_response.hpp"
#include "imaging/hit_rows.hpp"
#include "imaging/run_extras.hpp"
#include "inversion/geometry.hpp"
#include "python/bindings.hpp"
#include "run_dir/logger.hpp"
#include "run_dir/outputs.hpp"
#include "run_dir/recorder.hpp"
#include "run_dir/run_dir.hpp"
#include "setup/simulation.hpp"

namespace tarvosk::python {

namespace {

namespace fs = std::filesystem;

// A Python error raised inside the run (a signal's KeyboardInterrupt, a
// progress callback's exception), kept until the run is over.
struct Pending {
    // Set either by the progress bridge when the callback raises, or by the stop token when a
    // signal handler raises. Once it is set, the callback is no longer called and the run is asked
    // to stop.
    std::optional<py::error_already_set> error;
};

// The progress callback, called at most every 0.1 s and once at the end, with
// (ended protons, total, elapsed seconds, done).
class ProgressBridge final : public engine::RunObserver {
public:
    ProgressBridge(py::object callback, Pending& pending)
        : callback_(std::move(callback)), pending_(pending) {}

    void on_progress(const engine::RunProgress& p) override {
        // Skipped when there is no callback or an error is already pending. Otherwise calls are
        // limited to one per 100 ms, except the final call, which always goes through. last_call_
        // starts at the clock's epoch, so the first report always passes.
        if (callback_.is_none() || pending_.error) return;
        const auto now = std::chrono::steady_clock::now();
        const bool last = p.done || p.stopped;
        if (!last && now - last_call_ < std::chrono::milliseconds(100)) return;
        last_call_ = now;
        // The engine calls this with the GIL released, so the GIL is taken only for calls that
        // pass the throttle.
        py::gil_scoped_acquire gil;
        try {
            // On a stopped run, the final call passes done as false.
            callback_(p.counters.finished(), p.total, p.elapsed_s, p.done);
        } catch (py::error_already_set& e) {
            // The exception is kept rather than rethrown so that it does not leave the callback
            // while the engine is running. The stop token sees it and ends the run.
            pending_.error = std::move(e);
        }
    }

private:
    py::object callback_;
    Pending& pending_;
    std::chrono::steady_clock::time_point last_call_{};
};

// What a finished run keeps: the simulation without its field samples and
// protons (enough to record a run directory later), the results and the engine.
struct RunOutput {
    setup::LoadedSimulation sim;
    engine::RunResult result;
    engine::EngineDescription engine;
    imaging::OutputPrefs prefs;
    imaging::RenderSettings settings;
    std::optional<std::string> run_dir;
    // The counts with the detector response applied, made on first access by processed_view.
    std::optional<std::vector<float>> processed;
    // Every crossing of the detector plane in particle-id order, read before the engine ends.
    std::vector<physics::PlaneCrossing> crossings;
    // The structured numpy array cached by hits_array after its first access.
    py::object hits;
};

// Copies the loaded simulation without its samples. options.field is reset so the Python Field's
// data is no longer held. The field keeps only its header values (bounds, grid sizes, version and
// E source), and its sample blocks stay empty.
setup::LoadedSimulation without_samples(const setup::LoadedSimulation& s) {
    setup::LoadedSimulation out;
    out.deck_path = s.deck_path;
    out.overrides = s.overrides;
    out.options = s.options;
    out.options.field.reset();
    out.stage = s.stage;
    out.deck = s.deck;
    out.legacy = s.legacy;
    out.outputs = s.outputs;
    out.config = s.config;
    out.warnings = s.warnings;
    out.field.bounds = s.field.bounds;
    out.field.nx = s.field.nx;
    out.field.ny = s.field.ny;
    out.field.nz = s.field.nz;
    out.field.version = s.field.version;
    out.field.e_source = s.field.e_source;
    out.field_path = s.field_path;
    out.e_field_path = s.e_field_path;
    out.source_position = s.source_position;
    out.detector_center = s.detector_center;
    out.dt = s.dt;
    out.summary = s.summary;
    return out;
}

// A run that cannot start: its directory, when it records one, reads "failed"
// with the cause (as the command line records it), and Python hears of it as E.
template <typename E>
[[noreturn]] void refuse(run_dir::RunRecorder* recorder, const Error& error) {
    // The failure is recorded before throwing, so the run directory shows it even though the
    // exception then unwinds the recorder.
    if (recorder) recorder->record_failed(error);
    throw E(error.report());
}

run_dir::RecorderStart recorder_start(const std::string& root, const Deck& deck,
                                      const std::vector<std::string>& argv,
                                      const std::vector<overrides::ConfigOverride>& list, bool overwrite) {
    run_dir::RecorderStart start;
    start.root = root;
    start.overwrite = overwrite;
    start.run_name = run_dir::run_name(root);
    start.deck_path = deck.path.string();
    start.argv = argv;
    start.overrides = list;
    return start;
}

RunOutput run(const Deck& deck, const Field* field, const std::optional<std::string>& backend,
              std::optional<int> threads, py::object progress, const std::optional<std::string>& out,
              bool overwrite, const std::vector<std::string>& argv) {
    setup::LoadOptions options;
    options.backend = backend;
    // Threads are passed as text, as they would be on the command line.
    if (threads) options.threads = std::to_string(*threads);
    options.strict = deck.strict;
    options.deck_text = deck.text;
    // The Field's shared data is handed over, not copied.
    if (field) options.field = field->data;

    RunOutput output;
    Pending pending;
    ProgressBridge bridge(std::move(progress), pending);
    std::optional<Error> failure;
    bool failed_in_run = false;
    {
        // Everything in this block runs without the GIL. Only the progress bridge and the stop
        // token take it back, and only briefly.
        py::gil_scoped_release release;
        std::unique_ptr<run_dir::RunRecorder> recorder;
        if (out) {
            auto opened =
                run_dir::RunRecorder::open(recorder_start(*out, deck, argv, deck.overrides, overwrite));
            // When opening fails there is no recorder to mark as failed, so the error is thrown
            // directly.
            if (!opened) throw InputError(opened.error().report());
            recorder = std::move(*opened);
        }
        // Whatever happens next, later log records stay out of this run's log.txt.
        struct DetachTee {
            // Declared after the recorder and before the driver. On any exit the driver is
            // destroyed first, then the tee is detached, then the recorder closes.
            ~DetachTee() { run_dir::detach_log_tee(); }
        } detach;
        // Only the Read stage happens here; the driver does the loading itself in load below.
        auto read = setup::load(deck.path, deck.overrides, options, setup::Stage::Read);
        if (!read) refuse<InputError>(recorder.get(), read.error());
        // A bad deck or engine choice is an input error, while an engine that fails to start is a
        // run error.
        auto choice = setup::engine_choice(*read);
        if (!choice) refuse<InputError>(recorder.get(), choice.error());
        auto made = engine::create_engine(*choice);
        if (!made) refuse<RunError>(recorder.get(), made.error());

        engine::Run driver(std::move(*made));
        output.engine = driver.engine().describe();
        if (recorder) {
            recorder->record_engine(output.engine);
            driver.add_observer(*recorder);
        }
        driver.add_observer(bridge);
        // load takes the read simulation by move. Afterwards driver.simulation() gives the loaded
        // simulation.
        if (auto loaded = driver.load(std::move(*read)); !loaded)
            refuse<InputError>(recorder.get(), loaded.error());
        auto prefs = run_dir::output_prefs(*driver.simulation());
        if (!prefs) refuse<InputError>(recorder.get(), prefs.error());
        output.prefs = *prefs;
        // Render settings start from their defaults and then take the deck's output preferences.
        output.settings = prefs->apply(imaging::RenderSettings{});
        if (recorder) recorder->set_outputs(output.prefs, output.settings);

        const engine::StopToken stop([&pending]() -> std::optional<std::string> {
            py::gil_scoped_acquire gil;
            // Signals are checked only while nothing is pending. PyErr_CheckSignals runs Python's
            // handlers and returns nonzero when one of them raised; emplace then captures that
            // exception as the current Python error.
            if (!pending.error && PyErr_CheckSignals() != 0) pending.error.emplace();
            if (pending.error) {
                // A non-empty string asks the run to stop and gives the reason: "SIGINT" for
                // KeyboardInterrupt, and a generic reason for any other exception from a callback
                // or handler.
                if (pending.error->matches(PyExc_KeyboardInterrupt)) return std::string("SIGINT");
                return std::string("an exception in Python");
            }
            return std::nullopt;
        });
        auto result = driver.run_to_end(stop);
        if (result) {
            // The crossings are copied out while the engine still exists. A failed read ends the
            // call with a run error.
            auto read = result->crossings.for_each([&](const physics::PlaneCrossing& c) -> Result<void> {
                output.crossings.push_back(c);
                return {};
            });
            if (!read) throw RunError(read.error().report());
            // Emptied after the copy; save rebuilds the crossings from output.crossings.
            result->crossings = {};
            output.result = std::move(*result);
            // The kept simulation drops its samples so that the RunOutput does not hold the
            // field's sample blocks.
            output.sim = without_samples(*driver.simulation());
            if (recorder) output.run_dir = recorder->dir().root().string();
        } else {
            failure = std::move(result.error());
            failed_in_run = true;
        }
        // The run (its engine and the engine's threads) ends here, before Python hears of it.
    }
    if (pending.error) {
        // A pending Python error wins over any run failure. It is put back as the current Python
        // exception and rethrown, so Python sees the KeyboardInterrupt or the callback's own
        // exception, and only after the engine is gone.
        pending.error->restore();
        throw py::error_already_set();
    }
    if (failure && failed_in_run) throw RunError(failure->report());
    return output;
}

// The count grid's rows (along z) and columns (along y): the deck's detector pixels.
std::pair<std::uint32_t, std::uint32_t> grid_shape(const RunOutput& o) {
    // pixels[0] counts columns and pixels[1] counts rows. With pixels (400, 300) the run must
    // return 120000 counts, and the shape is (300, 400). A mismatch raises a run error on every
    // access.
    const auto& px = o.sim.config.detector.pixels;
    if (o.result.counts.size() != std::size_t{px[0]} * px[1]) {
        throw RunError(fmt::format("The run returned {} counts for a {} × {} detector grid",
                                   o.result.counts.size(), px[0], px[1]));
    }
    return {px[1], px[0]};
}

// A read-only (rows, cols) view of 4-byte values owned by `self`.
template <typename T>
py::array read_only_view(const py::object& self, const T* data,
                         std::pair<std::uint32_t, std::uint32_t> shape) {
    // Uses row-major byte strides. self as the base keeps the RunOutput alive while the view
    // exists, and the cleared writeable flag makes numpy refuse writes.
    const auto rows = static_cast<py::ssize_t>(shape.first), cols = static_cast<py::ssize_t>(shape.second);
    py::array view(py::dtype::of<T>(), {rows, cols}, {cols * py::ssize_t(sizeof(T)), py::ssize_t(sizeof(T))},
                   data, self);
    py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return view;
}

py::array counts_view(const py::object& self) {
    RunOutput& o = self.cast<RunOutput&>();
    return read_only_view(self, o.result.counts.data(), grid_shape(o));
}

imaging::RunExportInfo export_info(const RunOutput& o) {
    return run_dir::export_info(o.sim, o.result.n_particles);
}

py::array processed_view(const py::object& self) {
    RunOutput& o = self.cast<RunOutput&>();
    // Made once on first access and cached in the RunOutput, so later accesses reuse it.
    if (!o.processed) {
        const imaging::RunExportInfo info = export_info(o);
        const imaging::DetectorGrid grid = info.grid();
        // The counts are converted to float before the detector response is applied.
        const std::vector<float> counts(o.result.counts.begin(), o.result.counts.end());
        auto processed = imaging::apply_detector_response(counts, static_cast<std::uint32_t>(grid.width_px),
                                                          static_cast<std::uint32_t>(grid.height_px), grid,
                                                          info.detector_response);
        if (!processed) throw RunError(processed.error().report());
        o.processed = std::move(*processed);
    }
    return read_only_view(self, o.processed->data(), grid_shape(o));
}

// The run's proton counts and picture, as `render` and `analyze` read them from
// its run directory: the source and detector of its resolved configuration, the
// object plane through the centre of its field box.
PictureInput picture_input(const RunOutput& o) {
    const auto [rows, cols] = grid_shape(o);
    const auto& render = o.sim.outputs.render;
    // name stays empty, so lineout errors for an in-memory run carry no run-name context.
    PictureInput in;
    in.counts.assign(o.result.counts.begin(), o.result.counts.end());
    in.rows = rows;
    in.cols = cols;
    // The picture is built from the resolved configuration's JSON together with the deck's render
    // quantity and axes.
    in.picture =
        value_or_raise(inspect::run_picture(o.sim.config.to_json_text(), render.quantity, render.axes));
    // Deferred as in the run-directory case, capturing the beam and the field bounds by value.
    in.object_plane = [beam = in.picture.beam, bounds = o.sim.field.bounds] {
        return inversion::object_plane(beam, inversion::box_centre(bounds));
    };
    return in;
}

// Every crossing of the detector plane in the hit tables' units: a structured
// array (id, y_mm, z_mm, energy_MeV, on_detector, direction: the unit vector of
// flight at the crossing), in id order, made once.
py::object hits_array(const py::object& self) {
    RunOutput& o = self.cast<RunOutput&>();
    // Built once and cached in the RunOutput; later accesses return the same array.
    if (o.hits) return o.hits;
    py::module_ np = py::module_::import("numpy");
    py::list fields;
    fields.append(py::make_tuple("id", "<u4"));
    fields.append(py::make_tuple("y_mm", "<f8"));
    fields.append(py::make_tuple("z_mm", "<f8"));
    fields.append(py::make_tuple("energy_MeV", "<f8"));
    fields.append(py::make_tuple("on_detector", "?"));
    fields.append(py::make_tuple("direction", "<f8", py::make_tuple(3)));
    // numpy lays out a list-of-tuples dtype packed, with no padding, so each record is 53 bytes:
    // id at 0, y at 4, z at 12, energy at 20, the flag at 28 and the three direction doubles from
    // 29. With no crossings the array is simply empty.
    py::array out = np.attr("empty")(o.crossings.size(), np.attr("dtype")(fields));
    auto* bytes = static_cast<char*>(out.mutable_data());
    constexpr std::size_t kRecord = 4 + 3 * 8 + 1 + 3 * 8;
    for (std::size_t i = 0; i < o.crossings.size(); ++i) {
        const imaging::HitRow row = imaging::hit_row(o.crossings[i]);
        char* r = bytes + i * kRecord;
        // memcpy is used because the packed fields sit at unaligned offsets.
        std::memcpy(r, &row.particle_id, 4);
        std::memcpy(r + 4, &row.y_mm, 8);
        std::memcpy(r + 12, &row.z_mm, 8);
        std::memcpy(r + 20, &row.ke_MeV, 8);
        // The bool is stored as a single byte, 0 or 1.
        r[28] = static_cast<char>(row.on_detector);
        const double direction[3] = {row.dir_x, row.dir_y, row.dir_z};
        std::memcpy(r + 29, direction, sizeof direction);
    }
    o.hits = out;
    return out;
}

py::dict metadata(const RunOutput& o) {
    py::dict m;
    const auto& c = o.sim.config;
    m["tarvosk_version"] = std::string(build_info().version);
    m["deck_path"] = o.sim.deck_path.string();
    m["field_path"] = o.sim.field_path.string();
    py::dict overrides;
    for (const auto& ov : o.sim.overrides) overrides[py::str(ov.key)] = ov.value;
    m["overrides"] = overrides;
    py::object seed = py::none();
    // seed_used is None when the source recorded no seed.
    if (c.source.seed_used) seed = py::cast(*c.source.seed_used);
    m["seed_used"] = seed;
    m["n_particles"] = o.result.n_particles;
    m["dt_s"] = c.dt_s;
    m["max_steps"] = c.max_steps;
    m["straight_flight"] = c.straight_flight;
    m["backend"] = o.engine.backend;
    m["device"] = o.engine.device;
    m["instruction_set"] = o.engine.instruction_set;
    m["threads"] = o.engine.threads;
    m["elapsed_s"] = o.result.elapsed_s;
    m["warnings"] = o.sim.warnings;
    m["resolved_config"] = c.to_json_text();
    return m;
}

}  // namespace

void bind_run(py::module_& m) {
    py::class_<RunOutput>(m, "RunOutput")
        .def_property_readonly("counts", &counts_view)
        .def_property_readonly("processed", &processed_view)
        .def_property_readonly("hits", &hits_array)
        .def_property_readonly(
            "outcomes",
            [](const RunOutput& o) {
                imaging::ProtonTally tally;
                // The tally is built from the run's counters, and proton_outcomes derives the
                // named outcomes from it and the counts.
                tally.n_particles = o.result.n_particles;
                tally.plane_crossings = o.result.counters.hits;
                tally.exits = o.result.counters.exits;
                tally.out_of_steps = o.result.counters.out_of_steps;
                py::dict d;
                d["protons"] = o.result.n_particles;
                for (const auto& [name, n] : imaging::proton_outcomes(tally, o.result.counts))
                    d[py::str(name)] = n;
                // Counts every crossing copied from the engine, whether or not it landed on the
                // detector.
                d["hits_recorded"] = o.crossings.size();
                return d;
            })
        .def_property_readonly("warnings", [](const RunOutput& o) { return o.sim.warnings; })
        .def_property_readonly("metadata", &metadata)
        .def_property_readonly("summary", [](const RunOutput& o) { return o.sim.summary; })
        .def_property_readonly("run_dir", [](const RunOutput& o) { return o.run_dir; })
        .def(
            "quantity",
            [](const RunOutput& o, const std::string& quantity, std::optional<std::string> axes,
               std::uint32_t bin) {
                return quantity_image({quantity, std::move(axes), bin}, picture_input(o));
            },
            py::arg("quantity"), py::arg("axes"), py::arg("bin"))
        .def(
            "lineout",
            [](const RunOutput& o, const std::string& along, double at_mm, std::optional<double> width_mm,
               const std::string& quantity, std::optional<std::string> axes) {
                return lineout_profile({along, at_mm, width_mm, quantity, std::move(axes)}, picture_input(o));
            },
            py::arg("along"), py::arg("at_mm"), py::arg("width_mm"), py::arg("quantity"), py::arg("axes"))
        .def_property_readonly("extent_mm",
                               [](const RunOutput& o) {
                                   const physics::SimParams p = setup::push_params(o.sim);
                                   // The tuple is symmetric about 0, so detector_extent serves as
                                   // half-widths in metres: 0.05 becomes (-50, 50).
                                   const double w = double(p.detector_extent.x) * 1000.0;
                                   const double h = double(p.detector_extent.y) * 1000.0;
                                   return py::make_tuple(-w, w, -h, h);
                               })
        .def(
            "save",
            [](const RunOutput& o, const std::string& root, bool overwrite,
               const std::vector<std::string>& argv) {
                // The whole save runs without the GIL, reading only C++ data held by the
                // RunOutput.
                py::gil_scoped_release release;
                Deck deck;
                // A Deck carrying only the path is enough to start the recorder.
                deck.path = o.sim.deck_path;
                auto recorder =
                    run_dir::RunRecorder::open(recorder_start(root, deck, argv, o.sim.overrides, overwrite));
                if (!recorder) throw InputError(recorder.error().report());
                struct DetachTee {
                    ~DetachTee() { run_dir::detach_log_tee(); }
                } detach;
                (*recorder)->record_engine(o.engine);
                (*recorder)->on_loaded(o.sim);
                (*recorder)->set_outputs(o.prefs, o.settings);
                // Copied so the stored result stays unchanged; its crossings are rebuilt from the
                // list kept at run time.
                engine::RunResult result = o.result;
                result.crossings = physics::crossings_from(o.crossings, result.n_particles);
                // on_end writes the run's outputs, and a failure there is raised as a run error.
                if (auto r = (*recorder)->on_end(result); !r) throw RunError(r.error().report());
                return (*recorder)->dir().root().string();
            },
            py::arg("root"), py::arg("overwrite") = false, py::arg("argv") = std::vector<std::string>{});

    // Every argument is required at this level, with no defaults.
    m.def("run", &run, py::arg("deck"), py::arg("field"), py::arg("backend"), py::arg("threads"),
          py::arg("progress"), py::arg("out"), py::arg("overwrite"), py::arg("argv"));
}

}  // namespace tarvosk::python
