// The two ways a sweep's points are carried out, behind run_sweep and
// resume_sweep: child processes of this sweep, or one Slurm job array.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "sweep/manifest.hpp"
#include "sweep/sweep.hpp"

namespace tarvosk::sweep {

struct SweepContext {
    std::filesystem::path sweep_dir;
    std::filesystem::path exe;  // this executable
};

// "run DECK -o SWEEP_DIR/RUN_DIR [--overwrite] --set KEY=VALUE ...", argv[0] = exe.
// `--overwrite` replaces what an earlier attempt left in the run directory.
std::vector<std::string> point_run_argv(const SweepContext& context, const SweepManifest& manifest,
                                        const ManifestRun& run);

// Runs the points (indices into manifest.runs) as children, at most
// `max_parallel` at a time, rewriting the manifest after every transition. On
// SIGINT or SIGTERM the running children are stopped and marked "interrupted",
// the sweep too, and the result is an error. Failed points are counted in the
// error at the end.
Result<void> execute_local(const SweepContext& context, SweepManifest& manifest,
                           std::span<const std::size_t> points, std::uint32_t max_parallel);

// Submits the points as Slurm job arrays (sbatch), records the job ids in the
// manifest and returns without waiting.
Result<void> submit_slurm(const SweepContext& context, SweepManifest& manifest,
                          std::span<const std::size_t> points, const ExecutionOptions& options);

// sbatch on PATH, or the error that --executor slurm needs it.
Result<std::filesystem::path> find_sbatch();

// The path of the running executable.
Result<std::filesystem::path> self_exe();

}  // namespace tarvosk::sweep
