/*
 * Defines the run metadata record and its JSON form. new_running fills the fields known when a run
 * starts, and to_json writes every section in a fixed key order. parse and read rebuild a
 * RunMetadata through one read_record overload per nested struct. Writer and reader are kept in
 * step by hand: keys to_json writes only when set are bound with optional(), and keys it always
 * writes with required(). Reading runs in two stages, text to tree and tree to struct, both in the
 * Record dialect.
 */
#include "run_dir/metadata.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "common/build_info.hpp"
#include "common/clock.hpp"
#include "common/file_io.hpp"
#include "common/json_read.hpp"
#include "run_dir/provenance.hpp"

namespace tarvosk::run_dir {

// Shape is {rows, columns} = {height, width}, with rows along detector_z and columns along
// detector_y. A 640 by 480 detector gives shape {480, 640}: 307,200 little-endian uint32 values,
// 1,228,800 bytes.
CountsBinarySpec CountsBinarySpec::raw_counts(std::uint32_t width, std::uint32_t height) {
    return {"uint32", "little", {height, width}, "row-major", "detector_z", "detector_y", "proton counts"};
}

// Same geometry and axes as raw_counts; only the element type and units differ. float32 is also 4
// bytes, so for equal width and height both files have the same byte size.
CountsBinarySpec CountsBinarySpec::processed_counts(std::uint32_t width, std::uint32_t height) {
    return {"float32",
            "little",
            {height, width},
            "row-major",
            "detector_z",
            "detector_y",
            "detector-response-adjusted counts"};
}

// Status starts as "running" with completed_at and error absent; started_at uses
// clock::rfc3339_utc on the current time. Fields not set here, such as hardware.os or outputs,
// keep whatever a default-constructed RunMetadata holds.
RunMetadata RunMetadata::new_running(std::string run_name, std::string deck_path,
                                     std::vector<std::string> argv) {
    RunMetadata m;
    m.run.run_name = std::move(run_name);
    m.run.status = "running";
    m.run.argv = std::move(argv);
    m.run.started_at = clock::rfc3339_utc(clock::now());
    // The executable's own version and the commit it was built from.
    const BuildInfo& build = build_info();
    m.code.version = std::string(build.version);
    // git_commit stays absent, and is then omitted from the JSON, when the build has no commit.
    if (build.commit) m.code.git_commit = std::string(*build.commit);
    m.code.git_dirty = build.modified;
    m.hardware.hostname = hostname();
    m.input_files.deck_path = std::move(deck_path);
    return m;
}

// ---------------------------------------------------------------------------
// Writing: members in field order, absent optionals omitted.

namespace {

// An absent value leaves the key out entirely rather than writing null; the matching optional()
// binding on the read side accepts a missing key.
void add_optional(json::Object& o, const char* key, const std::optional<std::string>& value) {
    if (value) o.add(key, *value);
}

// Keeps the vector's order; an empty vector becomes [].
json::Value strings(const std::vector<std::string>& values) {
    json::Array a;
    for (const auto& v : values) a.emplace_back(v);
    return a;
}

// shape goes out as a two-element array, shape[0] (height) then shape[1] (width), which the reader
// binds back into s.shape.
json::Value to_json(const CountsBinarySpec& s) {
    return json::Object{}
        .add("dtype", s.dtype)
        .add("endianness", s.endianness)
        .add("shape", json::Array{s.shape[0], s.shape[1]})
        .add("layout", s.layout)
        .add("row_axis", s.row_axis)
        .add("col_axis", s.col_axis)
        .add("units", s.units);
}

}  // namespace

// Sections are added in field order. run, code, hardware, input_files, outputs and warnings are
// always written; the rest only when their optional is set.
json::Value RunMetadata::to_json() const {
    json::Object o;
    o.add("metadata_schema_version", metadata_schema_version);

    json::Object r;
    r.add("run_name", run.run_name).add("status", run.status).add("argv", strings(run.argv));
    r.add("started_at", run.started_at);
    add_optional(r, "completed_at", run.completed_at);
    add_optional(r, "error", run.error);
    o.add("run", std::move(r));

    json::Object c;
    c.add("name", code.name).add("version", code.version);
    add_optional(c, "git_commit", code.git_commit);
    c.add("git_dirty", code.git_dirty).add("build_profile", code.build_profile);
    o.add("code", std::move(c));

    json::Object h;
    h.add("hostname", hardware.hostname).add("os", hardware.os);
    add_optional(h, "gpu", hardware.gpu);
    add_optional(h, "vulkan_api_version", hardware.vulkan_api_version);
    h.add("backend", hardware.backend);
    add_optional(h, "cpu", hardware.cpu);
    add_optional(h, "instruction_set", hardware.instruction_set);
    // threads is added by hand rather than through add_optional, whose parameter is an optional
    // string.
    if (hardware.threads) h.add("threads", *hardware.threads);
    o.add("hardware", std::move(h));

    json::Object in;
    in.add("deck_path", input_files.deck_path);
    add_optional(in, "field_path", input_files.field_path);
    add_optional(in, "field_sha256", input_files.field_sha256);
    add_optional(in, "e_field_path", input_files.e_field_path);
    add_optional(in, "e_field_sha256", input_files.e_field_sha256);
    o.add("input_files", std::move(in));

    json::Object out;
    out.add("resolved_config", outputs.resolved_config).add("log", outputs.log);
    add_optional(out, "input_deck", outputs.input_deck);
    add_optional(out, "raw_counts", outputs.raw_counts);
    add_optional(out, "processed_counts", outputs.processed_counts);
    add_optional(out, "radiograph_png", outputs.radiograph_png);
    add_optional(out, "hits_csv", outputs.hits_csv);
    add_optional(out, "radiograph_h5", outputs.radiograph_h5);
    add_optional(out, "radiograph_figure_png", outputs.radiograph_figure_png);
    add_optional(out, "stack_figure_png", outputs.stack_figure_png);
    o.add("outputs", std::move(out));

    // counts_format, render, diagnostics and performance are written as whole objects or not at
    // all. Inside them every member is written, matching their all-required readers.
    if (counts_format) {
        o.add("counts_format", json::Object{}
                                   .add("raw", run_dir::to_json(counts_format->raw))
                                   .add("processed", run_dir::to_json(counts_format->processed)));
    }
    if (render) {
        o.add("render", json::Object{}
                            .add("source", render->source)
                            .add("scale", render->scale)
                            .add("colormap", render->colormap)
                            .add("gamma", render->gamma)
                            .add("exposure", render->exposure));
    }
    if (diagnostics) {
        o.add("diagnostics", json::Object{}
                                 .add("n_particles", diagnostics->n_particles)
                                 .add("n_hits", diagnostics->n_hits)
                                 .add("hit_fraction", diagnostics->hit_fraction)
                                 .add("mean_y_m", diagnostics->mean_y_m)
                                 .add("std_y_m", diagnostics->std_y_m)
                                 .add("mean_z_m", diagnostics->mean_z_m)
                                 .add("std_z_m", diagnostics->std_z_m));
    }
    if (performance) {
        o.add("performance", json::Object{}.add("total_runtime_s", performance->total_runtime_s));
    }
    // warnings is written even when empty, because read_record binds it as required.
    o.add("warnings", strings(warnings));
    // An absent cli_overrides omits the key, while a present but empty list writes
    // "cli_overrides": [], so the two states survive a round trip.
    if (cli_overrides) {
        json::Array a;
        for (const auto& ov : *cli_overrides)
            a.emplace_back(json::Object{}.add("key", ov.key).add("value", ov.value));
        o.add("cli_overrides", std::move(a));
    }
    if (numerics) {
        json::Object n;
        n.add("dt_s", numerics->dt_s)
            .add("max_steps", numerics->max_steps)
            .add("straight_flight", numerics->straight_flight);
        // Each optional numerics member is added only when set, pairing with optional() in the
        // NumericsInfo reader.
        if (numerics->accuracy_m) n.add("accuracy_m", *numerics->accuracy_m);
        if (numerics->estimated_error_m) n.add("estimated_error_m", *numerics->estimated_error_m);
        if (numerics->estimated_max_error_m) n.add("estimated_max_error_m", *numerics->estimated_max_error_m);
        if (numerics->total_steps) n.add("total_steps", *numerics->total_steps);
        if (numerics->steps_per_second) n.add("steps_per_second", *numerics->steps_per_second);
        o.add("numerics", std::move(n));
    }
    // seed_used is a top-level key, omitted when no seed was recorded.
    if (seed_used) o.add("seed_used", *seed_used);
    if (outcomes) {
        o.add("outcomes", json::Object{}
                              .add("on_detector", outcomes->on_detector)
                              .add("off_detector", outcomes->off_detector)
                              .add("left_domain", outcomes->left_domain)
                              .add("out_of_steps", outcomes->out_of_steps));
    }
    if (hit_table) {
        json::Object t;
        t.add("rows", hit_table->rows)
            .add("crossings", hit_table->crossings)
            .add("sampling_fraction", hit_table->sampling_fraction);
        if (hit_table->max_hits) t.add("max_hits", *hit_table->max_hits);
        o.add("hit_table", std::move(t));
    }
    if (merged_from) {
        json::Array a;
        // One object per merged part, in vector order; seed and hits_csv_sha256 are left out of a
        // part when absent.
        for (const auto& part : *merged_from) {
            json::Object p;
            p.add("run_dir", part.run_dir).add("run_name", part.run_name);
            if (part.seed) p.add("seed", *part.seed);
            p.add("n_particles", part.n_particles).add("raw_counts_sha256", part.raw_counts_sha256);
            if (part.hits_csv_sha256) p.add("hits_csv_sha256", *part.hits_csv_sha256);
            a.emplace_back(std::move(p));
        }
        o.add("merged_from", std::move(a));
    }
    return o;
}

// ---------------------------------------------------------------------------
// Reading, through the JSON binder: required keys are "missing field `x`",
// problems with a value name its field ("… for field `code.git_dirty`").

using json::optional;
using json::required;

// Each overload binds one JSON object into one struct and names the struct in its error messages.
// The key list must match what to_json writes: completed_at and error are optional here because
// add_optional may leave them out.
Result<void> read_record(json::Binder& b, const json::Node& n, RunRecord& r) {
    return b.object(n, "struct RunRecord",
                    {required("run_name", r.run_name), required("status", r.status), required("argv", r.argv),
                     required("started_at", r.started_at), optional("completed_at", r.completed_at),
                     optional("error", r.error)});
}

// git_dirty is required, matching to_json, which always writes it, even as false.
Result<void> read_record(json::Binder& b, const json::Node& n, CodeInfo& c) {
    return b.object(
        n, "struct CodeInfo",
        {required("name", c.name), required("version", c.version), optional("git_commit", c.git_commit),
         required("git_dirty", c.git_dirty), required("build_profile", c.build_profile)});
}

// threads is optional here to pair with the conditional write in to_json.
Result<void> read_record(json::Binder& b, const json::Node& n, HardwareInfo& h) {
    return b.object(n, "struct HardwareInfo",
                    {required("hostname", h.hostname), required("os", h.os), optional("gpu", h.gpu),
                     optional("vulkan_api_version", h.vulkan_api_version), required("backend", h.backend),
                     optional("cpu", h.cpu), optional("instruction_set", h.instruction_set),
                     optional("threads", h.threads)});
}

Result<void> read_record(json::Binder& b, const json::Node& n, InputFiles& f) {
    return b.object(n, "struct InputFiles",
                    {required("deck_path", f.deck_path), optional("field_path", f.field_path),
                     optional("field_sha256", f.field_sha256), optional("e_field_path", f.e_field_path),
                     optional("e_field_sha256", f.e_field_sha256)});
}

// resolved_config and log are the only required outputs; every other output path may be missing
// from a record.
Result<void> read_record(json::Binder& b, const json::Node& n, OutputFiles& o) {
    return b.object(
        n, "struct OutputFiles",
        {required("resolved_config", o.resolved_config), required("log", o.log),
         optional("input_deck", o.input_deck), optional("raw_counts", o.raw_counts),
         optional("processed_counts", o.processed_counts), optional("radiograph_png", o.radiograph_png),
         optional("hits_csv", o.hits_csv), optional("radiograph_h5", o.radiograph_h5),
         optional("radiograph_figure_png", o.radiograph_figure_png),
         optional("stack_figure_png", o.stack_figure_png)});
}

// Every member is required: to_json writes all seven whenever counts_format is present.
Result<void> read_record(json::Binder& b, const json::Node& n, CountsBinarySpec& s) {
    return b.object(
        n, "struct CountsBinarySpec",
        {required("dtype", s.dtype), required("endianness", s.endianness), required("shape", s.shape),
         required("layout", s.layout), required("row_axis", s.row_axis), required("col_axis", s.col_axis),
         required("units", s.units)});
}

// raw and processed are read through the CountsBinarySpec overload, so an error inside either
// names its field.
Result<void> read_record(json::Binder& b, const json::Node& n, CountsFormat& c) {
    return b.object(n, "struct CountsFormat", {required("raw", c.raw), required("processed", c.processed)});
}

// All five render settings are required once the render object itself is present.
Result<void> read_record(json::Binder& b, const json::Node& n, RenderProvenance& r) {
    return b.object(
        n, "struct RenderProvenance",
        {required("source", r.source), required("scale", r.scale), required("colormap", r.colormap),
         required("gamma", r.gamma), required("exposure", r.exposure)});
}

// All seven diagnostics values are required once the diagnostics object is present.
Result<void> read_record(json::Binder& b, const json::Node& n, RunDiagnostics& d) {
    return b.object(
        n, "struct RunDiagnostics",
        {required("n_particles", d.n_particles), required("n_hits", d.n_hits),
         required("hit_fraction", d.hit_fraction), required("mean_y_m", d.mean_y_m),
         required("std_y_m", d.std_y_m), required("mean_z_m", d.mean_z_m), required("std_z_m", d.std_z_m)});
}

Result<void> read_record(json::Binder& b, const json::Node& n, PerfInfo& p) {
    return b.object(n, "struct PerfInfo", {required("total_runtime_s", p.total_runtime_s)});
}

Result<void> read_record(json::Binder& b, const json::Node& n, CliOverrideRecord& o) {
    return b.object(n, "struct CliOverrideRecord", {required("key", o.key), required("value", o.value)});
}

// The five members after straight_flight are optional, matching the checks in to_json.
Result<void> read_record(json::Binder& b, const json::Node& n, NumericsInfo& x) {
    return b.object(
        n, "struct NumericsInfo",
        {required("dt_s", x.dt_s), required("max_steps", x.max_steps),
         required("straight_flight", x.straight_flight), optional("accuracy_m", x.accuracy_m),
         optional("estimated_error_m", x.estimated_error_m),
         optional("estimated_max_error_m", x.estimated_max_error_m), optional("total_steps", x.total_steps),
         optional("steps_per_second", x.steps_per_second)});
}

Result<void> read_record(json::Binder& b, const json::Node& n, ProtonOutcomes& o) {
    return b.object(n, "struct ProtonOutcomes",
                    {required("on_detector", o.on_detector), required("off_detector", o.off_detector),
                     required("left_domain", o.left_domain), required("out_of_steps", o.out_of_steps)});
}

// max_hits alone is optional, written by to_json only when set.
Result<void> read_record(json::Binder& b, const json::Node& n, HitTableInfo& t) {
    return b.object(n, "struct HitTableInfo",
                    {required("rows", t.rows), required("crossings", t.crossings),
                     required("sampling_fraction", t.sampling_fraction), optional("max_hits", t.max_hits)});
}

// run_dir, run_name, n_particles and raw_counts_sha256 are required per part; seed and
// hits_csv_sha256 may be absent.
Result<void> read_record(json::Binder& b, const json::Node& n, MergedPart& p) {
    return b.object(
        n, "struct MergedPart",
        {required("run_dir", p.run_dir), required("run_name", p.run_name), optional("seed", p.seed),
         required("n_particles", p.n_particles), required("raw_counts_sha256", p.raw_counts_sha256),
         optional("hits_csv_sha256", p.hits_csv_sha256)});
}

// The seven required keys are exactly the sections to_json always writes. Nested structs are
// decoded by the overloads above, chosen by each member's type.
Result<void> read_record(json::Binder& b, const json::Node& n, RunMetadata& m) {
    return b.object(
        n, "struct RunMetadata",
        {required("metadata_schema_version", m.metadata_schema_version), required("run", m.run),
         required("code", m.code), required("hardware", m.hardware), required("input_files", m.input_files),
         required("outputs", m.outputs), optional("counts_format", m.counts_format),
         optional("render", m.render), optional("diagnostics", m.diagnostics),
         optional("performance", m.performance), required("warnings", m.warnings),
         optional("cli_overrides", m.cli_overrides), optional("numerics", m.numerics),
         optional("seed_used", m.seed_used), optional("outcomes", m.outcomes),
         optional("hit_table", m.hit_table), optional("merged_from", m.merged_from)});
}

Result<RunMetadata> RunMetadata::parse(std::string_view text) {
    // First stage: text to a JSON tree; a syntax error is returned before any field is bound.
    auto doc = json::parse_tree(text, json::Dialect::Record);
    if (!doc) return fail(std::move(doc.error()));
    // m starts default-constructed, so any optional key missing from the text leaves its member at
    // that default.
    RunMetadata m;
    json::Binder binder(json::Dialect::Record);
    // Second stage: the binder walks the tree into m, failing on a missing required key or a value
    // of the wrong type.
    if (auto r = binder.decode(*doc, m); !r) return fail(std::move(r.error()));
    return m;
}

Result<RunMetadata> RunMetadata::read(const std::filesystem::path& path) {
    // The file is read with kMaxJsonBytes as its size cap; any error from read_regular_file is
    // returned before parsing starts.
    auto text = read_regular_file(path, kMaxJsonBytes);
    if (!text) return fail(std::move(text.error()));
    return parse(*text);
}

}  // namespace tarvosk::run_dir
