#include "sweep/manifest.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "common/format.hpp"
#include "common/json_read.hpp"
#include "common/json_writer.hpp"

namespace tarvosk::sweep {

namespace {

json::Value to_value(const SweepManifest& m) {
    json::Array params;
    for (const auto& p : m.params) {
        json::Array values(p.values.begin(), p.values.end());
        params.emplace_back(json::Object{}.add("key", p.key).add("values", std::move(values)));
    }
    json::Array runs;
    for (const auto& r : m.runs) {
        json::Array ovs;
        for (const auto& o : r.overrides)
            ovs.emplace_back(json::Object{}.add("key", o.key).add("value", o.value));
        json::Object run;
        run.add("label", r.label).add("run_dir", r.run_dir).add("overrides", std::move(ovs)).add("status", r.status);
        if (r.slurm_job) run.add("slurm_job", *r.slurm_job);
        runs.emplace_back(std::move(run));
    }
    json::Object root;
    root.add("sweep_schema_version", m.sweep_schema_version)
        .add("deck", m.deck)
        .add("params", std::move(params))
        .add("runs", std::move(runs))
        .add("started_at", m.started_at);
    if (m.completed_at) root.add("completed_at", *m.completed_at);
    if (m.status) root.add("status", *m.status);
    if (m.combine) root.add("combine", *m.combine);
    if (m.replicas) root.add("replicas", *m.replicas);
    if (m.executor) root.add("executor", *m.executor);
    if (!m.run_args.empty()) {
        json::Array args;
        for (const auto& a : m.run_args) args.emplace_back(a);
        root.add("run_args", std::move(args));
    }
    if (!m.slurm_jobs.empty()) {
        json::Array jobs;
        for (const auto& j : m.slurm_jobs) {
            jobs.emplace_back(json::Object{}
                                  .add("job_id", j.job_id)
                                  .add("point_list", j.point_list)
                                  .add("n_points", j.n_points)
                                  .add("submitted_at", j.submitted_at));
        }
        root.add("slurm_jobs", std::move(jobs));
    }
    return root;
}

using Json = nlohmann::json;

struct FieldError {
    std::string message;
};

const Json& require(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw FieldError{fmt::format("missing field `{}`", key)};
    return *it;
}

const Json& require_object(const Json& v, const char* what) {
    if (!v.is_object()) throw FieldError{fmt::format("invalid type for `{}`: expected an object", what)};
    return v;
}

std::string get_string(const Json& obj, const char* key) {
    const Json& v = require(obj, key);
    if (!v.is_string()) throw FieldError{fmt::format("invalid type for field `{}`: expected a string", key)};
    return v.get<std::string>();
}

std::optional<std::string> opt_string(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (!it->is_string()) throw FieldError{fmt::format("invalid type for field `{}`: expected a string", key)};
    return it->get<std::string>();
}

std::uint64_t get_u64(const Json& obj, const char* key, std::uint64_t max) {
    const Json& v = require(obj, key);
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
        throw FieldError{fmt::format("invalid type for field `{}`: expected an unsigned integer", key)};
    }
    return v.get<std::uint64_t>();
}

const Json& get_array(const Json& obj, const char* key) {
    const Json& v = require(obj, key);
    if (!v.is_array()) throw FieldError{fmt::format("invalid type for field `{}`: expected an array", key)};
    return v;
}

SweepManifest from_json(const Json& root) {
    require_object(root, "sweep manifest");
    SweepManifest m;
    const Json& version = require(root, "sweep_schema_version");
    if (!version.is_number_unsigned() ||
        version.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        throw FieldError{
            "invalid type for field `sweep_schema_version`: expected an unsigned 32-bit integer"};
    }
    m.sweep_schema_version = version.get<std::uint32_t>();
    m.deck = get_string(root, "deck");
    for (const Json& p : get_array(root, "params")) {
        require_object(p, "params");
        ManifestParam param;
        param.key = get_string(p, "key");
        for (const Json& v : get_array(p, "values")) {
            if (!v.is_string()) throw FieldError{"invalid type for field `values`: expected strings"};
            param.values.push_back(v.get<std::string>());
        }
        m.params.push_back(std::move(param));
    }
    for (const Json& r : get_array(root, "runs")) {
        require_object(r, "runs");
        ManifestRun run;
        run.label = get_string(r, "label");
        run.run_dir = get_string(r, "run_dir");
        for (const Json& o : get_array(r, "overrides")) {
            require_object(o, "overrides");
            run.overrides.push_back({get_string(o, "key"), get_string(o, "value")});
        }
        run.status = get_string(r, "status");
        run.slurm_job = opt_string(r, "slurm_job");
        m.runs.push_back(std::move(run));
    }
    m.started_at = get_string(root, "started_at");
    m.completed_at = opt_string(root, "completed_at");
    m.status = opt_string(root, "status");
    m.combine = opt_string(root, "combine");
    if (root.contains("replicas")) {
        m.replicas = static_cast<std::uint32_t>(
            get_u64(root, "replicas", std::numeric_limits<std::uint32_t>::max()));
    }
    m.executor = opt_string(root, "executor");
    if (root.contains("run_args")) {
        for (const Json& a : get_array(root, "run_args")) {
            if (!a.is_string()) throw FieldError{"invalid type for field `run_args`: expected a string"};
            m.run_args.push_back(a.get<std::string>());
        }
    }
    if (root.contains("slurm_jobs")) {
        for (const Json& j : get_array(root, "slurm_jobs")) {
            require_object(j, "slurm_jobs");
            m.slurm_jobs.push_back({get_string(j, "job_id"), get_string(j, "point_list"),
                                    get_u64(j, "n_points", std::numeric_limits<std::uint64_t>::max()),
                                    get_string(j, "submitted_at")});
        }
    }
    return m;
}

}  // namespace

std::string manifest_to_json(const SweepManifest& manifest) { return json::to_pretty(to_value(manifest)); }

Result<void> write_manifest(const std::filesystem::path& sweep_dir, const SweepManifest& manifest) {
    auto written = json::replace_file(sweep_dir / kManifestFileName, manifest_to_json(manifest));
    if (!written) return fail(std::move(written.error()).context("Failed to write sweep_manifest.json"));
    return {};
}

Result<SweepManifest> parse_manifest(std::string_view text) {
    try {
        auto doc = ::tarvosk::json::parse_rejecting_duplicates(text);
        if (!doc) return fail(std::move(doc.error()));
        return from_json(*doc);
    } catch (const FieldError& e) {
        return fail(e.message);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace tarvosk::sweep
