// sweep_manifest.json: the parameters, every point and its live status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvosk::sweep {

inline constexpr std::uint32_t kSweepSchemaVersion = 1;
inline constexpr const char* kManifestFileName = "sweep_manifest.json";

struct ManifestOverride {
    std::string key;
    std::string value;
};

struct ManifestParam {
    std::string key;
    std::vector<std::string> values;
};

struct ManifestRun {
    std::string label;
    std::string run_dir;  // relative to the sweep directory; equal to the label
    std::vector<ManifestOverride> overrides;
    // "pending", "running", "complete", "failed", "cancelled" or "interrupted"
    std::string status;
    // The Slurm array task that runs the point, "JOBID_TASK" (Slurm executor only).
    std::optional<std::string> slurm_job{};
    // Why the point failed when no run of it could say so (its submission or
    // launch failed); omitted otherwise.
    std::optional<std::string> error{};
};

// One job array submitted for the sweep (the first, then one per resume).
struct SlurmSubmission {
    std::string job_id;
    std::string point_list;  // the file of point indices, relative to the sweep directory
    std::uint64_t n_points = 0;
    std::string submitted_at;
};

struct SweepManifest {
    std::uint32_t sweep_schema_version = kSweepSchemaVersion;
    std::string deck;
    std::vector<ManifestParam> params;
    std::vector<ManifestRun> runs;
    std::string started_at;
    std::optional<std::string> completed_at;
    // The sweep as a whole: "running", "submitted", "complete", "failed" or
    // "interrupted" (absent in manifests of older sweeps).
    std::optional<std::string> status;
    std::optional<std::string> combine;  // "zip" or "grid"
    std::optional<std::uint32_t> replicas;
    std::optional<std::string> executor;  // "local" or "slurm"
    std::vector<SlurmSubmission> slurm_jobs;  // omitted when empty
    // Arguments every point's `run` gets (--backend, --threads); omitted when empty.
    std::vector<std::string> run_args;
};

// The pretty JSON text of the manifest (fields in record order).
std::string manifest_to_json(const SweepManifest& manifest);

// Replaces SWEEP_DIR/sweep_manifest.json in one write.
Result<void> write_manifest(const std::filesystem::path& sweep_dir, const SweepManifest& manifest);

// Parses manifest text; required fields missing give "missing field `x`",
// unknown keys are ignored.
Result<SweepManifest> parse_manifest(std::string_view text);

}  // namespace tarvosk::sweep
