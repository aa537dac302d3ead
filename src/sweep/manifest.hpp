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
    std::string status;  // "pending", "running", "complete" or "failed"
};

struct SweepManifest {
    std::uint32_t sweep_schema_version = kSweepSchemaVersion;
    std::string deck;
    std::vector<ManifestParam> params;
    std::vector<ManifestRun> runs;
    std::string started_at;
    std::optional<std::string> completed_at;
};

// The pretty JSON text of the manifest (fields in record order).
std::string manifest_to_json(const SweepManifest& manifest);

// Replaces SWEEP_DIR/sweep_manifest.json in one write.
Result<void> write_manifest(const std::filesystem::path& sweep_dir, const SweepManifest& manifest);

// Parses manifest text; required fields missing give "missing field `x`",
// unknown keys are ignored.
Result<SweepManifest> parse_manifest(std::string_view text);

}  // namespace tarvosk::sweep
