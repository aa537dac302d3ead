// The headless batch run behind `run`, `demo --batch` and `--batch`: the run
// start-up of `run`, the batch driver and the end-of-run export into a run
// directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "engine/push_engine.hpp"
#include "imaging/exports.hpp"
#include "imaging/output_prefs.hpp"
#include "imaging/render_settings.hpp"
#include "run_dir/metadata.hpp"
#include "run_dir/run_dir.hpp"

namespace tarvosk::cli {

// The run directory of a `run` and its metadata as first written.
struct RunStart {
    run_dir::RunDir dir;
    run_dir::RunMetadata metadata;
};

using run_dir::run_name;

// `run` only, right after the arguments are parsed: opens the run directory
// (refusing a non-empty one before anything is written), starts copying the log
// into its log.txt, and writes metadata.json with status "running".
Result<RunStart> start_run(const CliArgs& args, const std::vector<std::string>& argv);

// The batch driver: a push engine without a window, the simulation loaded and
// pushed to completion, then exported into the run directory when there is one,
// else as a hit CSV and a timestamped radiograph into the output directory. An
// error ends the run (logged as "Batch run failed: {}"); the metadata then reads
// "running", or "failed" when an export failed.
Result<void> run_batch_headless(const CliArgs& args, std::optional<RunStart> run,
                                const std::vector<std::string>& argv);

// The end-of-run stage: count files and radiograph, the hit table, radiograph.h5
// and the figure as `prefs` asks, hit diagnostics, run time, render provenance
// and status "complete" into metadata.json. A file that cannot be written fails
// the run: the metadata then records status "failed" (when it can still be
// written) and the error is returned.
Result<void> finalize_run_dir_export(engine::PushEngine& engine, const imaging::RunExportInfo& info,
                                     const run_dir::RunDir& dir, run_dir::RunMetadata& metadata,
                                     const imaging::RenderSettings& settings, double elapsed_s,
                                     const imaging::OutputPrefs& prefs = {});

// The label of the exports of a batch run without a run directory: the file stem
// of the configuration path, or "output" when there is none.
std::string export_label(const std::optional<std::string>& config_path);

}  // namespace tarvosk::cli
