// RunRecorder: the observer that writes a run directory. `run`, the sweep's
// points (which are `run` processes) and a run started from the viewer's panel
// all make one the same way, so hardware, seed, outcomes, warnings and outputs
// are recorded identically: metadata.json in stages ("running" when opened, the
// push engine, the inputs and settings once the simulation is configured,
// "complete" with the results), the deck copy, resolved_config.json, the count
// files, the radiograph, radiograph.h5, the figure and the hit table.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "engine/push_engine.hpp"
#include "engine/run.hpp"
#include "imaging/exports.hpp"
#include "imaging/output_prefs.hpp"
#include "imaging/render_settings.hpp"
#include "imaging/run_extras.hpp"
#include "overrides/overrides.hpp"
#include "run_dir/metadata.hpp"
#include "run_dir/run_dir.hpp"

namespace tarvosk::run_dir {

// How every proton of a run ended, into the log and metadata.json's outcomes
// (`binned` the protons counted in the image), with a warning for protons that
// ran out of steps and for more than 1 % missing the detector. A run's end and a
// merge of runs record them this way.
void record_outcomes(const imaging::ProtonTally& tally, std::uint64_t binned, RunMetadata& metadata);

// How a recorder starts its run directory.
struct RecorderStart {
    std::filesystem::path root;
    bool overwrite = false;
    bool resume = false;
    std::string run_name;
    std::string deck_path;  // as given; empty when none
    std::vector<std::string> argv;
    std::vector<overrides::ConfigOverride> overrides;  // recorded as cli_overrides when there are any
    // A batch run ends when the log tee cannot start or the first metadata.json
    // cannot be written, and logs "Run directory: {}". A panel run warns "Failed
    // to attach log tee: {}" and goes on (and first ends the tee of an earlier run).
    bool batch = true;
};

class RunRecorder final : public engine::RunObserver {
public:
    // Opens the run directory (refusing a non-empty one before anything is
    // written, unless asked to overwrite or resume), starts copying the log into
    // its log.txt and writes metadata.json with status "running".
    static Result<std::unique_ptr<RunRecorder>> open(const RecorderStart& start);

    // The push engine (hardware of metadata.json), written at once; a failed write is ignored.
    void record_engine(const engine::EngineDescription& engine);
    // Which files the end of the run writes and how the radiograph looks.
    void set_outputs(imaging::OutputPrefs prefs, imaging::RenderSettings settings);

    const RunDir& dir() const { return dir_; }
    const RunMetadata& metadata() const { return metadata_; }

    // The inputs' paths and digests, the deck copy, resolved_config.json, the
    // warnings, the seed and the numerics. A deck copy or resolved_config.json
    // that cannot be written fails the run (status "failed").
    Result<void> on_loaded(const setup::LoadedSimulation& simulation) override;
    // The end-of-run files and status "complete" ("Wrote metadata.json    → {}").
    // A file that cannot be written fails the run: status "failed" (when the
    // metadata can still be written) and the error returned.
    Result<void> on_end(const engine::RunResult& result) override;
    // An interrupted run records "interrupted" and the reason among the warnings;
    // a failed step or results that could not be read back record "failed".
    void on_failed(const engine::RunFailure& failure) override;

    // A run that ends without its results is never left "running": "failed" or
    // "interrupted", the cause in `run.error`. A run that already has its final
    // status keeps it.
    void record_failed(const Error& error);
    void record_interrupted(const Error& reason);
    // A recorder let go while its run is still "running" records it
    // "interrupted" ("The run ended before it finished").
    ~RunRecorder() override;
    RunRecorder(const RunRecorder&) = delete;
    RunRecorder& operator=(const RunRecorder&) = delete;

private:
    RunRecorder(RunDir dir, RunMetadata metadata) : dir_(std::move(dir)), metadata_(std::move(metadata)) {}
    void write_quietly() const;
    Result<void> failed(Error error);
    bool ended() const { return metadata_.run.status != "running"; }

    RunDir dir_;
    RunMetadata metadata_;
    imaging::OutputPrefs prefs_;
    imaging::RenderSettings settings_;
    std::optional<imaging::RunExportInfo> export_info_;
    std::shared_ptr<const matter::Stack> stack_;  // the run's detector stack, when it has one
};

}  // namespace tarvosk::run_dir
