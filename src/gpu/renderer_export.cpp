// The renderer's exports: the count image and the hit list leave the GPU and go
// through the imaging writers (count files, radiograph PNG, hit table).
#include "gpu/renderer.hpp"
#include "imaging/exports.hpp"
#include "run_dir/run_dir.hpp"

namespace tarvosk::gpu::renderer {

namespace fs = std::filesystem;

// Gathers what every export records about the run: the simulation parameters, source_value as the
// energy in MeV, source_label as the source type, and the detector response copied at load. It is
// rebuilt on each export call, so it reflects the fields as they stand at that moment.
imaging::RunExportInfo Renderer::export_info() const {
    imaging::RunExportInfo info;
    info.sim_params = sim_params;
    info.energy_MeV = source_value;
    info.source_type = source_label;
    info.detector_response = detector_response;
    return info;
}

// Counts are read back from the GPU before anything is written. A failed readback or a failed
// write is passed up unchanged. On success the raw counts are moved into the result next to the
// processed array that the writer returns.
Result<RunDirCounts> Renderer::export_to_run_dir(const run_dir::RunDir& dir,
                                                 const imaging::RenderSettings& settings,
                                                 const imaging::OutputPrefs& prefs) {
    auto raw = read_detector_counts_from_gpu();
    if (!raw) return fail(std::move(raw.error()));
    auto processed = imaging::export_counts_to_run_dir(dir, *raw, export_info(), settings, prefs);
    if (!processed) return fail(std::move(processed.error()));
    return RunDirCounts{std::move(*raw), std::move(*processed)};
}

// The hit list is read back on each call, and the table goes out only when that readback succeeds.
Result<void> Renderer::export_detector_data(const fs::path& csv_path) const {
    auto hits = read_detector_hits();
    if (!hits) return fail(std::move(hits.error()));
    return imaging::export_hit_table(csv_path, *hits, export_info());
}

// Counts are read back again here rather than reused from an earlier export.
Result<fs::path> Renderer::export_detector_png(const fs::path& out_dir,
                                               const imaging::RenderSettings& settings) {
    auto raw = read_detector_counts_from_gpu();
    if (!raw) return fail(std::move(raw.error()));
    return imaging::export_radiograph(out_dir, *raw, export_info(), settings);
}

}  // namespace tarvosk::gpu::renderer
