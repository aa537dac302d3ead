#include "run_dir/metadata.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/build_info.hpp"
#include "common/clock.hpp"
#include "common/json_read.hpp"
#include "common/file_io.hpp"
#include "run_dir/provenance.hpp"

namespace tarvosk::run_dir {

CountsBinarySpec CountsBinarySpec::raw_counts() {
    return {"uint32", "little", {1024, 1024}, "row-major", "detector_z", "detector_y", "proton counts"};
}

CountsBinarySpec CountsBinarySpec::processed_counts() {
    return {"float32",
            "little",
            {1024, 1024},
            "row-major",
            "detector_z",
            "detector_y",
            "detector-response-adjusted counts"};
}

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
    if (build.commit) m.code.git_commit = std::string(*build.commit);
    m.code.git_dirty = build.modified;
    m.hardware.hostname = hostname();
    m.input_files.deck_path = std::move(deck_path);
    return m;
}

// ---------------------------------------------------------------------------
// Writing: members in field order, absent optionals omitted.

namespace {

void add_optional(json::Object& o, const char* key, const std::optional<std::string>& value) {
    if (value) o.add(key, *value);
}

json::Value strings(const std::vector<std::string>& values) {
    json::Array a;
    for (const auto& v : values) a.emplace_back(v);
    return a;
}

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

json::Value RunMetadata::to_json() const {
    json::Object o;
    o.add("metadata_schema_version", metadata_schema_version);

    json::Object r;
    r.add("run_name", run.run_name).add("status", run.status).add("argv", strings(run.argv));
    r.add("started_at", run.started_at);
    add_optional(r, "completed_at", run.completed_at);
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
    o.add("outputs", std::move(out));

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
    o.add("warnings", strings(warnings));
    if (cli_overrides) {
        json::Array a;
        for (const auto& ov : *cli_overrides)
            a.emplace_back(json::Object{}.add("key", ov.key).add("value", ov.value));
        o.add("cli_overrides", std::move(a));
    }
    if (numerics) {
        o.add("numerics", json::Object{}
                              .add("dt_s", numerics->dt_s)
                              .add("max_steps", numerics->max_steps)
                              .add("straight_flight", numerics->straight_flight));
    }
    if (seed_used) o.add("seed_used", *seed_used);
    if (outcomes) {
        o.add("outcomes", json::Object{}
                              .add("on_detector", outcomes->on_detector)
                              .add("off_detector", outcomes->off_detector)
                              .add("left_domain", outcomes->left_domain)
                              .add("out_of_steps", outcomes->out_of_steps));
    }
    if (merged_from) {
        json::Array a;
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
// Reading.

namespace {

using nlohmann::json;

struct ReadError {
    std::string message;
};

std::string type_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float:
            return "floating point";
        case json::value_t::string:
            return fmt::format("string {}", v.dump());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// The document being read, so that an error can name where its value sits.
thread_local const json* t_document = nullptr;

// The path of `target` inside `node` ("diagnostics.n_hits", "run.argv[2]"), found
// by address: only ever needed for an error message.
bool find_path(const json& node, const json* target, std::string& path) {
    if (&node == target) return true;
    const std::size_t mark = path.size();
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            path += (mark == 0 ? "" : ".") + it.key();
            if (find_path(*it, target, path)) return true;
            path.resize(mark);
        }
    } else if (node.is_array()) {
        for (std::size_t i = 0; i < node.size(); ++i) {
            path += fmt::format("[{}]", i);
            if (find_path(node[i], target, path)) return true;
            path.resize(mark);
        }
    }
    return false;
}

[[noreturn]] void invalid(const json& v, std::string_view expected) {
    std::string path;
    if (t_document != nullptr && find_path(*t_document, &v, path) && !path.empty()) {
        throw ReadError{fmt::format("invalid type: {}, expected {} for field `{}`", type_name(v), expected, path)};
    }
    throw ReadError{fmt::format("invalid type: {}, expected {}", type_name(v), expected)};
}

const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const json& required(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v == nullptr) throw ReadError{fmt::format("missing field `{}`", key)};
    return *v;
}

const json& as_object(const json& v, std::string_view what) {
    if (!v.is_object()) invalid(v, what);
    return v;
}

std::string as_string(const json& v) {
    if (!v.is_string()) invalid(v, "a string");
    return v.get<std::string>();
}

bool as_bool(const json& v) {
    if (!v.is_boolean()) invalid(v, "a boolean");
    return v.get<bool>();
}

std::uint64_t as_unsigned(const json& v, std::uint64_t max, std::string_view what) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max) {
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    invalid(v, what);
}

// A non-finite float is written as null, so null reads back as NaN.
double as_f64(const json& v) {
    if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (!v.is_number()) invalid(v, "f64");
    return v.get<double>();
}

std::vector<std::string> as_strings(const json& v) {
    if (!v.is_array()) invalid(v, "a sequence");
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(as_string(e));
    return out;
}

std::string req_string(const json& o, const char* key) { return as_string(required(o, key)); }

std::optional<std::string> opt_string(const json& o, const char* key) {
    const json* v = member(o, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return as_string(*v);
}

double req_f64(const json& o, const char* key) { return as_f64(required(o, key)); }

CountsBinarySpec read_counts_spec(const json& v) {
    const json& o = as_object(v, "struct CountsBinarySpec");
    CountsBinarySpec s;
    s.dtype = req_string(o, "dtype");
    s.endianness = req_string(o, "endianness");
    const json& shape = required(o, "shape");
    if (!shape.is_array()) invalid(shape, "an array of length 2");
    if (shape.size() != 2)
        throw ReadError{fmt::format("invalid length {}, expected an array of length 2", shape.size())};
    for (std::size_t i = 0; i < 2; ++i)
        s.shape[i] = static_cast<std::uint32_t>(as_unsigned(shape[i], UINT32_MAX, "u32"));
    s.layout = req_string(o, "layout");
    s.row_axis = req_string(o, "row_axis");
    s.col_axis = req_string(o, "col_axis");
    s.units = req_string(o, "units");
    return s;
}

RunMetadata read_metadata(const json& doc) {
    const json& root = as_object(doc, "struct RunMetadata");
    RunMetadata m;
    m.metadata_schema_version =
        static_cast<std::uint32_t>(as_unsigned(required(root, "metadata_schema_version"), UINT32_MAX, "u32"));

    const json& run = as_object(required(root, "run"), "struct RunRecord");
    m.run.run_name = req_string(run, "run_name");
    m.run.status = req_string(run, "status");
    m.run.argv = as_strings(required(run, "argv"));
    m.run.started_at = req_string(run, "started_at");
    m.run.completed_at = opt_string(run, "completed_at");

    const json& code = as_object(required(root, "code"), "struct CodeInfo");
    m.code.name = req_string(code, "name");
    m.code.version = req_string(code, "version");
    m.code.git_commit = opt_string(code, "git_commit");
    m.code.git_dirty = as_bool(required(code, "git_dirty"));
    m.code.build_profile = req_string(code, "build_profile");

    const json& hw = as_object(required(root, "hardware"), "struct HardwareInfo");
    m.hardware.hostname = req_string(hw, "hostname");
    m.hardware.os = req_string(hw, "os");
    m.hardware.gpu = opt_string(hw, "gpu");
    m.hardware.vulkan_api_version = opt_string(hw, "vulkan_api_version");
    m.hardware.backend = req_string(hw, "backend");
    m.hardware.cpu = opt_string(hw, "cpu");
    m.hardware.instruction_set = opt_string(hw, "instruction_set");
    if (const json* t = member(hw, "threads"); t && !t->is_null()) {
        m.hardware.threads = static_cast<std::uint32_t>(as_unsigned(*t, UINT32_MAX, "u32"));
    }

    const json& in = as_object(required(root, "input_files"), "struct InputFiles");
    m.input_files.deck_path = req_string(in, "deck_path");
    m.input_files.field_path = opt_string(in, "field_path");
    m.input_files.field_sha256 = opt_string(in, "field_sha256");
    m.input_files.e_field_path = opt_string(in, "e_field_path");
    m.input_files.e_field_sha256 = opt_string(in, "e_field_sha256");

    const json& out = as_object(required(root, "outputs"), "struct OutputFiles");
    m.outputs.resolved_config = req_string(out, "resolved_config");
    m.outputs.log = req_string(out, "log");
    m.outputs.input_deck = opt_string(out, "input_deck");
    m.outputs.raw_counts = opt_string(out, "raw_counts");
    m.outputs.processed_counts = opt_string(out, "processed_counts");
    m.outputs.radiograph_png = opt_string(out, "radiograph_png");
    m.outputs.hits_csv = opt_string(out, "hits_csv");
    m.outputs.radiograph_h5 = opt_string(out, "radiograph_h5");
    m.outputs.radiograph_figure_png = opt_string(out, "radiograph_figure_png");

    if (const json* v = member(root, "counts_format"); v && !v->is_null()) {
        const json& o = as_object(*v, "struct CountsFormat");
        m.counts_format =
            CountsFormat{read_counts_spec(required(o, "raw")), read_counts_spec(required(o, "processed"))};
    }
    if (const json* v = member(root, "render"); v && !v->is_null()) {
        const json& o = as_object(*v, "struct RenderProvenance");
        m.render = RenderProvenance{req_string(o, "source"), req_string(o, "scale"),
                                    req_string(o, "colormap"), static_cast<float>(req_f64(o, "gamma")),
                                    static_cast<float>(req_f64(o, "exposure"))};
    }
    if (const json* v = member(root, "diagnostics"); v && !v->is_null()) {
        const json& o = as_object(*v, "struct RunDiagnostics");
        RunDiagnostics d;
        d.n_particles = as_unsigned(required(o, "n_particles"), UINT64_MAX, "u64");
        d.n_hits = as_unsigned(required(o, "n_hits"), UINT64_MAX, "u64");
        d.hit_fraction = req_f64(o, "hit_fraction");
        d.mean_y_m = req_f64(o, "mean_y_m");
        d.std_y_m = req_f64(o, "std_y_m");
        d.mean_z_m = req_f64(o, "mean_z_m");
        d.std_z_m = req_f64(o, "std_z_m");
        m.diagnostics = d;
    }
    if (const json* v = member(root, "performance"); v && !v->is_null()) {
        const json& o = as_object(*v, "struct PerfInfo");
        m.performance = PerfInfo{req_f64(o, "total_runtime_s")};
    }
    m.warnings = as_strings(required(root, "warnings"));
    if (const json* v = member(root, "cli_overrides"); v && !v->is_null()) {
        if (!v->is_array()) invalid(*v, "a sequence");
        std::vector<CliOverrideRecord> records;
        for (const auto& e : *v) {
            const json& o = as_object(e, "struct CliOverrideRecord");
            records.push_back({req_string(o, "key"), req_string(o, "value")});
        }
        m.cli_overrides = std::move(records);
    }
    if (const json* v = member(root, "numerics"); v && !v->is_null()) {
        const json& o = as_object(*v, "struct NumericsInfo");
        m.numerics = NumericsInfo{
            req_f64(o, "dt_s"),
            static_cast<std::uint32_t>(as_unsigned(required(o, "max_steps"), 0xffffffffu, "u32")),
            as_bool(required(o, "straight_flight"))};
    }
    if (const json* v = member(root, "seed_used"); v && !v->is_null()) {
        m.seed_used = as_unsigned(*v, UINT64_MAX, "u64");
    }
    if (const json* v = member(root, "outcomes"); v && !v->is_null()) {
        const json& o = as_object(*v, "struct ProtonOutcomes");
        auto count = [&](const char* key) { return as_unsigned(required(o, key), UINT64_MAX, "u64"); };
        m.outcomes = ProtonOutcomes{count("on_detector"), count("off_detector"), count("left_domain"),
                                    count("out_of_steps")};
    }
    if (const json* v = member(root, "merged_from"); v && !v->is_null()) {
        if (!v->is_array()) invalid(*v, "a sequence");
        std::vector<MergedPart> parts;
        for (const auto& e : *v) {
            const json& o = as_object(e, "struct MergedPart");
            MergedPart part;
            part.run_dir = req_string(o, "run_dir");
            part.run_name = req_string(o, "run_name");
            if (const json* seed = member(o, "seed"); seed && !seed->is_null()) {
                part.seed = as_unsigned(*seed, UINT64_MAX, "u64");
            }
            part.n_particles = as_unsigned(required(o, "n_particles"), UINT64_MAX, "u64");
            part.raw_counts_sha256 = req_string(o, "raw_counts_sha256");
            part.hits_csv_sha256 = opt_string(o, "hits_csv_sha256");
            parts.push_back(std::move(part));
        }
        m.merged_from = std::move(parts);
    }
    return m;
}

}  // namespace

Result<RunMetadata> RunMetadata::parse(std::string_view text) {
    auto doc = ::tarvosk::json::parse_rejecting_duplicates(text);
    if (!doc) return fail(std::move(doc.error()));
    t_document = &*doc;
    try {
        auto m = read_metadata(*doc);
        t_document = nullptr;
        return m;
    } catch (const ReadError& e) {
        t_document = nullptr;
        return fail(e.message);
    }
}

Result<RunMetadata> RunMetadata::read(const std::filesystem::path& path) {
    auto text = read_regular_file(path, kMaxJsonBytes);
    if (!text) return fail(std::move(text.error()));
    return parse(*text);
}

}  // namespace tarvosk::run_dir
