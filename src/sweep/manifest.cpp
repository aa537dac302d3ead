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
        runs.emplace_back(json::Object{}
                              .add("label", r.label)
                              .add("run_dir", r.run_dir)
                              .add("overrides", std::move(ovs))
                              .add("status", r.status));
    }
    json::Object root;
    root.add("sweep_schema_version", m.sweep_schema_version)
        .add("deck", m.deck)
        .add("params", std::move(params))
        .add("runs", std::move(runs))
        .add("started_at", m.started_at);
    if (m.completed_at) root.add("completed_at", *m.completed_at);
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
        m.runs.push_back(std::move(run));
    }
    m.started_at = get_string(root, "started_at");
    if (auto it = root.find("completed_at"); it != root.end()) {
        if (!it->is_string()) {
            throw FieldError{"invalid type for field `completed_at`: expected a string"};
        }
        m.completed_at = it->get<std::string>();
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
