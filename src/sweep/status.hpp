// The live state of a sweep, refreshed from what its points left behind: each
// run directory's metadata.json and, for points on Slurm, the job queue
// (squeue) and accounting (sacct) when those commands are available.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "run_dir/metadata.hpp"
#include "sweep/manifest.hpp"

namespace tarvosk::sweep {

// SWEEP_DIR/sweep_manifest.json: "Cannot read {path:?}" over the system error or
// "Failed to parse sweep_manifest.json" over the parse error.
Result<SweepManifest> read_manifest(const std::filesystem::path& sweep_dir);

struct RefreshedSweep {
    SweepManifest manifest;  // with refreshed point statuses
    // Each point's metadata.json when it can be read (same order as runs).
    std::vector<std::optional<run_dir::RunMetadata>> metadata;
    bool changed = false;  // a status (or the sweep's end) differs from the file
};

// Reads the manifest and every point's run directory; asks Slurm about points
// that were submitted to it. Never writes.
Result<RefreshedSweep> refresh_sweep(const std::filesystem::path& sweep_dir);

// Writes the refreshed manifest back when it changed, unless a local sweep
// process still owns the file (its status is "running") or another process
// holds the sweep directory's lock.
Result<void> store_refreshed(const std::filesystem::path& sweep_dir, const RefreshedSweep& refreshed);

// A point status that will not change any more.
bool is_final_status(std::string_view status);

}  // namespace tarvosk::sweep
