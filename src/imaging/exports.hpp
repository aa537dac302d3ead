// The files a run leaves behind, written from plain arrays read back from the
// GPU: the run directory's count files and radiograph, the timestamped
// radiograph export with its sidecars, and the hit table.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "config/detector_response.hpp"
#include "imaging/detector_grid.hpp"
#include "imaging/hit_sample.hpp"
#include "imaging/hitmap.hpp"
#include "imaging/output_prefs.hpp"
#include "imaging/quantity.hpp"
#include "imaging/render_settings.hpp"
#include "imaging/undeflected.hpp"
#include "physics/layouts.hpp"

namespace tarvosk::imaging {

// What the exports record about the run that made the counts: the push
// parameters (detector placement and extent, particle count), the source and the
// detector response settings.
struct RunExportInfo {
    physics::SimParams sim_params;
    float energy_MeV = 0.0f;
    std::string source_type;  // the source label, e.g. "parallel"
    config::DetectorResponseConfig detector_response;
    std::uint32_t width_px = kGridSizePx;   // the count grid: columns (along y)
    std::uint32_t height_px = kGridSizePx;  // and rows (along z)
    // The source and detector, for the undeflected counts I₀ (absent: not known).
    std::optional<BeamSetup> beam;
    ObjectPlane object;  // detector → object plane (through the field box's centre)
    // I₀ per pixel on the count grid (fill_undeflected); empty when the source
    // spreads no fluence (a pencil beam) or no beam is known.
    std::vector<double> undeflected;

    // From the half-width and half-height of `sim_params.detector_extent` and the grid size.
    DetectorGrid grid() const {
        return DetectorGrid::from_half_extent(sim_params.detector_extent.x, sim_params.detector_extent.y,
                                              width_px, height_px);
    }
};

// Fills info.undeflected from info.beam for info.sim_params.n_particles protons
// on the count grid; a source without a fluence (a pencil beam) leaves it empty,
// with a debug note.
void fill_undeflected(RunExportInfo& info);

// The values a run's radiograph and figure show: the processed counts for
// counts; fluence and contrast of the raw proton counts (before the detector
// response). Contrast without I₀ falls back to counts, with a warning.
// `settings.quantity` is set to what the values are.
std::vector<float> picture_values(std::span<const std::uint32_t> raw, std::span<const float> processed,
                                  const RunExportInfo& info, RenderSettings& settings);

// Where a run directory's files go (the run directory's layout names them).
struct RunFilePaths {
    std::filesystem::path raw_counts;        // counts/raw_counts.bin
    std::filesystem::path processed_counts;  // counts/processed_counts.bin
    std::filesystem::path radiograph_png;    // images/radiograph.png
    std::filesystem::path hits_csv;          // tables/hits.csv
    std::filesystem::path radiograph_h5;     // radiograph.h5
    std::filesystem::path figure_png;        // images/radiograph_figure.png
    std::filesystem::path stack_figure_png;  // images/stack_figure.png
};

// The raw counts, the processed counts (after the detector response) and the
// radiograph of the processed counts, in that order, each unless `prefs` turns
// it off; no sidecars (metadata.json describes the files). Returns the processed
// array. raw: the info's width_px x height_px grid.
Result<std::vector<float>> export_run_counts(const RunFilePaths& paths, std::span<const std::uint32_t> raw,
                                             const RunExportInfo& info, const RenderSettings& settings,
                                             const OutputPrefs& prefs = {});

// Nearest-neighbour resampling of a grid_width x grid_height array to width x
// height: output (y, x) takes grid (min(y * gh / h, gh - 1), min(x * gw / w, gw - 1)).
std::vector<float> resample_nearest(std::span<const float> grid, std::uint32_t grid_width,
                                    std::uint32_t grid_height, std::uint32_t width, std::uint32_t height);

// Sums of factor x factor blocks of a width x height grid (row-major), the
// coarser grid (width / factor) x (height / factor): every count is kept, so a
// grid that `factor` does not divide is refused.
Result<std::vector<float>> bin_counts(std::span<const float> grid, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t factor);

// The timestamped export into `out_dir` (created with its parents): base =
// "radiograph_" + local "%Y%m%d_%H%M%S" of `when`; writes {base}_raw_counts.bin,
// {base}_raw_counts_meta.json, {base}_processed_counts.bin,
// {base}_processed_counts_meta.json, {base}.png and, when settings ask for it,
// {base}_meta.json. Returns the PNG's path.
Result<std::filesystem::path> export_radiograph(const std::filesystem::path& out_dir,
                                                std::span<const std::uint32_t> raw, const RunExportInfo& info,
                                                const RenderSettings& settings,
                                                clock::SystemTime when = clock::now());

// The hit table: a CSV "y_mm,z_mm,ke_MeV,particle_id,on_detector" with one line
// per crossing of the detector plane that `sample` keeps, in particle-id order,
// streamed from the protons' records chunk by chunk, and its sidecar
// "{stem}_meta.json" beside it: n_crossings (protons that crossed the plane),
// n_hits (of them, on the detector: the count image's total), n_rows (lines of
// the table) and sampling_fraction (n_rows / n_crossings). With no rows nothing
// is written (a warning is logged).
Result<void> export_hit_table(const std::filesystem::path& csv_path, const physics::CrossingSource& crossings,
                              const HitSample& sample, const RunExportInfo& info);

// The hit table of a run without a run directory: "{name}_{unix seconds}.csv"
// in `output_dir`, created with its parents when missing ("Created output
// directory: {}"). Returns the CSV's path.
Result<std::filesystem::path> export_hit_table_to(const std::filesystem::path& output_dir,
                                                  std::string_view name,
                                                  const physics::CrossingSource& crossings,
                                                  const HitSample& sample, const RunExportInfo& info);

// "{stem}_meta.json" in the CSV's directory; the stem is "output" when the file
// name has none or it is not UTF-8.
std::filesystem::path hit_table_sidecar_path(const std::filesystem::path& csv_path);

}  // namespace tarvosk::imaging
