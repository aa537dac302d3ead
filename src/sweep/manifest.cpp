/*
 * Converts a sweep manifest to and from JSON text and stores it in the sweep directory. On the way
 * out, to_value builds a JSON tree from a SweepManifest, manifest_to_json pretty-prints it, and
 * write_manifest hands the text to json::replace_file under kManifestFileName. On the way in,
 * parse_manifest parses a Record-dialect tree, and a Binder fills the struct through the
 * read_record overloads, one for each record type, each listing its required and optional keys.
 * Optional fields are written only when set, and the two list fields only when non-empty, so an
 * absent key reads back as an empty optional or an empty list.
 */
#include "sweep/manifest.hpp"

#include <fmt/format.h>

#include "common/format.hpp"
#include "common/json_read.hpp"
#include "common/json_writer.hpp"

namespace tarvosk::sweep {

namespace {

// Each run object and the root get their required keys first and their optional keys after, so the
// written key order stays stable from one write to the next.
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
        // slurm_job is set only for points handed to Slurm; when it is unset the key is left out,
        // and the reader's optional binding restores an empty value.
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
    // An empty run_args, and likewise an empty slurm_jobs, is omitted; the reader binds both with
    // json::defaulted, so a missing key becomes an empty vector again.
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

}  // namespace

std::string manifest_to_json(const SweepManifest& manifest) { return json::to_pretty(to_value(manifest)); }

Result<void> write_manifest(const std::filesystem::path& sweep_dir, const SweepManifest& manifest) {
    // The whole text is built before the file is touched; a failure from replace_file comes back
    // with the manifest's file name added as context.
    auto written = json::replace_file(sweep_dir / kManifestFileName, manifest_to_json(manifest));
    if (!written) return fail(std::move(written.error()).context("Failed to write sweep_manifest.json"));
    return {};
}

// Read through the JSON binder: "missing field `x`" for a required key, problems
// with a value naming its field ("… for field `runs[2].status`").

using json::optional;
using json::required;

// Each overload passes its struct name for error messages and binds each key to a field; a missing
// required key fails the whole decode, while a missing optional one leaves the field unset.
Result<void> read_record(json::Binder& b, const json::Node& n, ManifestOverride& o) {
    return b.object(n, "struct ManifestOverride", {required("key", o.key), required("value", o.value)});
}

Result<void> read_record(json::Binder& b, const json::Node& n, ManifestParam& p) {
    return b.object(n, "struct ManifestParam", {required("key", p.key), required("values", p.values)});
}

// slurm_job is optional because manifests of local sweeps never contain it.
Result<void> read_record(json::Binder& b, const json::Node& n, ManifestRun& r) {
    return b.object(
        n, "struct ManifestRun",
        {required("label", r.label), required("run_dir", r.run_dir), required("overrides", r.overrides),
         required("status", r.status), optional("slurm_job", r.slurm_job)});
}

Result<void> read_record(json::Binder& b, const json::Node& n, SlurmSubmission& s) {
    return b.object(n, "struct SlurmSubmission",
                    {required("job_id", s.job_id), required("point_list", s.point_list),
                     required("n_points", s.n_points), required("submitted_at", s.submitted_at)});
}

// The first five keys must be present, so a manifest lacking, for example, started_at is refused;
// completed_at through executor may be absent, and run_args and slurm_jobs fall back to empty
// lists.
Result<void> read_record(json::Binder& b, const json::Node& n, SweepManifest& m) {
    return b.object(
        n, "struct SweepManifest",
        {required("sweep_schema_version", m.sweep_schema_version), required("deck", m.deck),
         required("params", m.params), required("runs", m.runs), required("started_at", m.started_at),
         optional("completed_at", m.completed_at), optional("status", m.status),
         optional("combine", m.combine), optional("replicas", m.replicas), optional("executor", m.executor),
         json::defaulted("run_args", m.run_args), json::defaulted("slurm_jobs", m.slurm_jobs)});
}

// Works in two stages, text to tree and then tree to struct, and returns either stage's error
// unchanged; the same Record dialect is used for both stages.
Result<SweepManifest> parse_manifest(std::string_view text) {
    auto doc = json::parse_tree(text, json::Dialect::Record);
    if (!doc) return fail(std::move(doc.error()));
    SweepManifest m;
    json::Binder binder(json::Dialect::Record);
    if (auto r = binder.decode(*doc, m); !r) return fail(std::move(r.error()));
    return m;
}

}  // namespace tarvosk::sweep
