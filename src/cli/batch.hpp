// The headless batch run behind `run`, `demo --batch` and `--batch`: the run
// start-up of `run` and the batch driver.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "run_dir/recorder.hpp"

namespace tarvosk::cli {

using run_dir::run_name;

// `run` only, right after the arguments are parsed: the recorder of the run
// directory, which opens it (refusing a non-empty one before anything is
// written), starts copying the log into its log.txt, and writes metadata.json
// with status "running".
Result<std::unique_ptr<run_dir::RunRecorder>> start_run(const CliArgs& args,
                                                        const std::vector<std::string>& argv);

// The batch driver: the deck read, a push engine without a window, the
// simulation loaded and pushed to completion by an engine::Run, then written
// into the run directory by its recorder when there is one, else as a hit CSV
// and a timestamped radiograph into the output directory. An error ends the run
// (logged as "Batch run failed: {}"); the metadata then reads "running",
// "interrupted" after a stop signal, or "failed" when an export failed.
Result<void> run_batch_headless(const CliArgs& args, std::unique_ptr<run_dir::RunRecorder> recorder);

// The label of the exports of a batch run without a run directory: the file stem
// of the configuration path, or "output" when there is none.
std::string export_label(const std::optional<std::string>& config_path);

}  // namespace tarvosk::cli
