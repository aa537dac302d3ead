/*
 * Turns a run's raw per-pixel hit counts into the files it leaves behind. export_run_counts writes
 * the raw counts, the processed counts and a radiograph to a run directory's fixed paths.
 * export_radiograph writes the same data under one timestamped base name with JSON sidecars,
 * resampling to an output size when asked. export_hit_table streams plane crossings into a
 * buffered CSV that is committed under its final name only on close, then writes its sidecar. Both
 * count exports get the processed array from processed_counts, and any failing step returns at
 * once with no cleanup of files already written.
 */
#include "imaging/exports.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <numeric>
#include <system_error>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "imaging/count_files.hpp"
#include "imaging/detector_response.hpp"
#include "imaging/hit_rows.hpp"
#include "imaging/png.hpp"
#include "physics/kinematics.hpp"

namespace tarvosk::imaging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarvosk::imaging";
// The exports of a run without a run directory narrate under the program's target.
constexpr std::string_view kRunTarget = "tarvosk";

// Attaches `message` as context to a failed result and passes a success through unchanged; the
// result is taken by value so its error can be moved out.
template <typename T>
Result<T> with_context(Result<T> r, std::string_view message) {
    if (!r) return fail(std::move(r.error()).context(std::string(message)));
    return r;
}

// Each count converts exactly up to 2^24; larger counts round to the nearest float, so the
// processed data may differ slightly from the raw integers.
std::vector<float> to_floats(std::span<const std::uint32_t> raw) {
    return std::vector<float>(raw.begin(), raw.end());
}

// The grid's sizes are narrowed to 32 bits for apply_detector_response, which fails unless `raw`
// holds exactly width × height values. With Poisson noise on and no fixed seed, every call draws a
// different image, so each export computes its own processed array.
Result<std::vector<float>> processed_counts(std::span<const std::uint32_t> raw, const RunExportInfo& info,
                                            const DetectorGrid& grid) {
    const std::vector<float> counts = to_floats(raw);
    return apply_detector_response(counts, static_cast<std::uint32_t>(grid.width_px),
                                   static_cast<std::uint32_t>(grid.height_px), grid, info.detector_response);
}

// Summed in 64 bits: a 32-bit total would wrap after about four billion hits.
std::uint64_t total_hits(std::span<const std::uint32_t> raw) {
    return std::accumulate(raw.begin(), raw.end(), std::uint64_t{0});
}

}  // namespace

Result<std::vector<float>> export_run_counts(const RunFilePaths& paths, std::span<const std::uint32_t> raw,
                                             const RunExportInfo& info, const RenderSettings& settings,
                                             const OutputPrefs& prefs) {
    // Built once from the info so the processed counts and the PNG use the same width and height.
    const DetectorGrid grid = info.grid();

    const fs::path& raw_path = paths.raw_counts;
    // The raw file goes first, so a failure in the detector response or a later write still leaves
    // the raw counts on disk.
    if (prefs.raw_counts) {
        if (auto r = with_context(write_raw_counts(raw_path, raw), "Failed to write raw_counts.bin"); !r) {
            return fail(std::move(r.error()));
        }
        log::info(kTarget, "Wrote raw counts → {}", debug(raw_path));
    }

    // Computed even when the processed file is turned off: the radiograph and the return value
    // both need it.
    auto processed = processed_counts(raw, info, grid);
    if (!processed) return fail(std::move(processed.error()));
    const fs::path& processed_path = paths.processed_counts;
    if (prefs.processed_counts) {
        if (auto r = with_context(write_processed_counts(processed_path, *processed),
                                  "Failed to write processed_counts.bin");
            !r) {
            return fail(std::move(r.error()));
        }
        log::info(kTarget, "Wrote processed counts → {}", debug(processed_path));
    }

    if (prefs.png) {
        // A copy, because picture_values may switch the quantity to counts; the render must see
        // the switched quantity while the caller's settings stay as they were.
        RenderSettings shown = settings;
        const std::vector<float> values = picture_values(raw, *processed, info, shown);
        const RgbImage image = render_quantity(values, static_cast<std::uint32_t>(grid.width_px),
                                               static_cast<std::uint32_t>(grid.height_px), shown);
        const fs::path& png_path = paths.radiograph_png;
        if (auto r = write_png_rgb(png_path, image); !r) {
            // Only the underlying error's message is kept here, unlike the other writes, which add
            // context to the error itself.
            return fail(fmt::format("Failed to save radiograph.png: {}", r.error().message()));
        }
        log::info(kTarget, "Wrote radiograph       → {}", debug(png_path));
    }
    return processed;
}

void fill_undeflected(RunExportInfo& info) {
    // Cleared first so that a missing beam or a failing fluence leaves the vector empty rather
    // than holding counts from an earlier run.
    info.undeflected.clear();
    if (!info.beam) return;
    // Copied so the particle count of this run overrides the beam's own count without changing
    // info.beam.
    BeamSetup setup = *info.beam;
    setup.source.n_particles = info.sim_params.n_particles;
    // Rows come before columns in this call.
    auto i0 = undeflected_fluence(setup, info.height_px, info.width_px);
    if (!i0) {
        log::debug(kTarget, "No undeflected counts: {}", i0.error().message());
        return;
    }
    info.undeflected = std::move(*i0);
}

std::vector<float> picture_values(std::span<const std::uint32_t> raw, std::span<const float> processed,
                                  const RunExportInfo& info, RenderSettings& settings) {
    // Contrast needs one I₀ per raw pixel; any size mismatch, including an empty vector, falls
    // back to counts before anything is computed.
    if (settings.quantity == Quantity::Contrast && info.undeflected.size() != raw.size()) {
        log::warn(kTarget,
                  "The contrast needs the undeflected fluence, which a {} source does not have: the "
                  "radiograph shows counts",
                  info.source_type);
        settings.quantity = Quantity::Counts;
    }
    if (settings.quantity == Quantity::Counts) return {processed.begin(), processed.end()};
    // Fluence and contrast come from the raw proton counts, not from the blurred and noisy
    // processed array.
    const std::vector<float> protons(raw.begin(), raw.end());
    // detector_extent holds half-extents in metres; 2000 = 2 × 1000 mm/m gives the full size in
    // mm, e.g. a half-extent of 0.05 m gives 100 mm.
    const double width_mm = 2000.0 * double(info.sim_params.detector_extent.x);
    const double height_mm = 2000.0 * double(info.sim_params.detector_extent.y);
    const double area =
        pixel_area_mm2(settings.axes, info.object, width_mm, height_mm, info.width_px, info.height_px);
    auto values = quantity_values(settings.quantity, protons, info.undeflected, area);
    // A failing quantity also falls back to counts and records that in `settings`, so the caller
    // labels what is actually shown.
    if (!values) {
        log::warn(kTarget, "Cannot show the {}: {}; the radiograph shows counts",
                  quantity_name(settings.quantity), values.error().message());
        settings.quantity = Quantity::Counts;
        return {processed.begin(), processed.end()};
    }
    return std::move(*values);
}

Result<std::vector<float>> bin_counts(std::span<const float> grid, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t factor) {
    // Zero is tested first so the modulo never divides by zero. A 512 × 512 grid with factor 3 is
    // refused, since 512 % 3 = 2.
    if (factor == 0 || width % factor != 0 || height % factor != 0) {
        return fail(
            fmt::format("A binning of {} does not divide the {} × {} count grid (columns × rows): use a "
                        "factor of both",
                        factor, width, height));
    }
    if (grid.size() != std::size_t{width} * height) {
        return fail(fmt::format("{} counts do not make a {} × {} grid", grid.size(), width, height));
    }
    const std::uint32_t w = width / factor, h = height / factor;
    // Summed in double precision: a float sum of many large counts would round.
    std::vector<double> sum(std::size_t{w} * h, 0.0);
    // Pixel (row, col) adds into block (row / factor, col / factor); with factor 2, pixel (3, 5)
    // lands in block (1, 2).
    for (std::uint32_t row = 0; row < height; ++row) {
        const float* src = grid.data() + std::size_t{row} * width;
        double* dst = sum.data() + std::size_t{row / factor} * w;
        for (std::uint32_t col = 0; col < width; ++col) dst[col / factor] += src[col];
    }
    // Rounded to float once per block, after all its counts are summed.
    return std::vector<float>(sum.begin(), sum.end());
}

std::vector<float> resample_nearest(std::span<const float> grid, std::uint32_t grid_width,
                                    std::uint32_t grid_height, std::uint32_t width, std::uint32_t height) {
    std::vector<float> out(std::size_t{width} * height);
    // An empty source gives a zero-filled output of the requested size; it also keeps grid_width -
    // 1 and grid_height - 1 from wrapping below zero.
    if (grid_width == 0 || grid_height == 0) return out;
    std::vector<std::size_t> columns(width);
    // The column map is the same for every row, so it is built once. Computed in 64 bits so x *
    // grid_width cannot overflow; e.g. grid_width 512, width 100: x = 99 reads column 99 * 512 /
    // 100 = 506.
    for (std::uint32_t x = 0; x < width; ++x) {
        columns[x] = std::min<std::uint64_t>(std::uint64_t{x} * grid_width / width, grid_width - 1);
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint64_t row =
            std::min<std::uint64_t>(std::uint64_t{y} * grid_height / height, grid_height - 1);
        // `row` is 64-bit, so the row offset is computed without 32-bit overflow.
        const float* src = grid.data() + row * grid_width;
        float* dst = out.data() + std::size_t{y} * width;
        for (std::uint32_t x = 0; x < width; ++x) dst[x] = src[columns[x]];
    }
    return out;
}

namespace {

json::Value rgb_json(const Rgb& c) {
    return json::Array{std::uint32_t{c[0]}, std::uint32_t{c[1]}, std::uint32_t{c[2]}};
}

json::Value png_sidecar(const RunExportInfo& info, const DetectorGrid& grid, const RenderSettings& settings,
                        std::uint32_t data_width, std::uint32_t data_height, float max_count,
                        std::uint64_t total) {
    // Half-extents in metres times 1000 give half-sizes in mm; the sidecar records the full size
    // and a range centred on zero.
    const double half_w_mm = static_cast<double>(info.sim_params.detector_extent.x) * 1000.0;
    const double half_h_mm = static_cast<double>(info.sim_params.detector_extent.y) * 1000.0;
    // The colour bar widens the PNG but not its height; the data size is recorded separately so
    // readers can find the data columns.
    const std::uint32_t bar = settings.colorbar ? kColorbarWidthPx : 0;
    return json::Object{}
        .add("detector", json::Object{}
                             .add("axes", grid_axes())
                             .add("height_mm", 2.0 * half_h_mm)
                             .add("pixel_pitch_y_um", grid.pixel_pitch_y_um)
                             .add("pixel_pitch_z_um", grid.pixel_pitch_z_um)
                             .add("width_mm", 2.0 * half_w_mm)
                             .add("y_range_mm", json::Array{-half_w_mm, half_w_mm})
                             .add("z_range_mm", json::Array{-half_h_mm, half_h_mm}))
        .add("detector_response", json::Object{}
                                      .add("background_counts", info.detector_response.background_counts)
                                      .add("blur_sigma_um", info.detector_response.blur_sigma_um)
                                      .add("poisson_noise", info.detector_response.poisson_noise))
        .add("image", json::Object{}
                          .add("colorbar_width_px", bar)
                          .add("data_height_px", data_height)
                          .add("data_width_px", data_width)
                          .add("png_height_px", data_height)
                          .add("png_width_px", data_width + bar))
        .add("render", json::Object{}
                           .add("colorbar", settings.colorbar)
                           .add("colormap", colormap_name(settings.colormap))
                           .add("exposure", settings.exposure)
                           .add("gamma", settings.gamma)
                           .add("max_count", max_count)
                           .add("normalization", "max")
                           .add("render_source", "gpu_detector_texture")
                           .add("scale", scale_name(settings.scale))
                           .add("total_hits", total)
                           .add("zero_count_color", rgb_json(zero_count_color(settings))))
        .add("source", json::Object{}
                           .add("energy_MeV", info.energy_MeV)
                           .add("n_particles", info.sim_params.n_particles)
                           .add("source_type", info.source_type));
}

// Appended to the base as a string, because path's operator/ would start a new path component
// instead.
fs::path with_suffix(const fs::path& dir, const std::string& base, std::string_view suffix) {
    return dir / (base + std::string(suffix));
}

}  // namespace

Result<fs::path> export_radiograph(const fs::path& out_dir, std::span<const std::uint32_t> raw,
                                   const RunExportInfo& info, const RenderSettings& settings,
                                   clock::SystemTime when) {
    std::error_code ec;
    // An existing directory is not an error here; only a real failure sets `ec`.
    fs::create_directories(out_dir, ec);
    if (ec) return fail(os_error(ec.value()).context("Failed to create output directory"));

    // The stamp has one-second resolution, so two exports in the same second into the same
    // directory share a base name.
    const std::string base = "radiograph_" + clock::local_stamp(when);
    const DetectorGrid grid = info.grid();
    const auto grid_w = static_cast<std::uint32_t>(grid.width_px);
    const auto grid_h = static_cast<std::uint32_t>(grid.height_px);

    const fs::path raw_path = with_suffix(out_dir, base, "_raw_counts.bin");
    if (auto r = with_context(write_raw_counts(raw_path, raw), "Failed to write raw_counts.bin"); !r) {
        return fail(std::move(r.error()));
    }
    if (auto r = with_context(
            write_sidecar(with_suffix(out_dir, base, "_raw_counts_meta.json"), raw_counts_sidecar(grid, raw)),
            "Failed to write raw_counts_meta.json");
        !r) {
        return fail(std::move(r.error()));
    }
    log::info(kTarget, "Wrote raw counts → {}", debug(raw_path));

    auto processed = processed_counts(raw, info, grid);
    if (!processed) return fail(std::move(processed.error()));
    const fs::path processed_path = with_suffix(out_dir, base, "_processed_counts.bin");
    if (auto r = with_context(write_processed_counts(processed_path, *processed),
                              "Failed to write processed_counts.bin");
        !r) {
        return fail(std::move(r.error()));
    }
    if (auto r = with_context(
            write_sidecar(with_suffix(out_dir, base, "_processed_counts_meta.json"),
                          processed_counts_sidecar(grid, info.detector_response, raw, *processed)),
            "Failed to write processed_counts_meta.json");
        !r) {
        return fail(std::move(r.error()));
    }
    log::info(kTarget, "Wrote processed counts → {}", debug(processed_path));

    std::uint32_t width = grid_w;
    std::uint32_t height = grid_h;
    std::vector<float> data;
    // Resampled only when an output size is set and differs from the grid; otherwise the processed
    // array is moved, since nothing reads it afterwards.
    if (settings.output_size && *settings.output_size != std::pair{grid_w, grid_h}) {
        std::tie(width, height) = *settings.output_size;
        data = resample_nearest(*processed, grid_w, grid_h, width, height);
    } else {
        data = std::move(*processed);
    }
    // The total comes from the raw counts, while max_count comes from the possibly resampled data,
    // so the sidecar's maximum matches the pixels rendered.
    const std::uint64_t total = total_hits(raw);
    const float max_count = normalization_max(data);

    const fs::path png_path = with_suffix(out_dir, base, ".png");
    if (auto r = with_context(write_png_rgb(png_path, render_hitmap_f32(data, width, height, settings)),
                              "Failed to save PNG");
        !r) {
        return fail(std::move(r.error()));
    }

    // The sidecar comes after the PNG, so a failed PNG write leaves no sidecar describing it.
    if (settings.write_sidecar) {
        const fs::path meta_path = with_suffix(out_dir, base, "_meta.json");
        if (auto r = with_context(
                write_sidecar(meta_path, png_sidecar(info, grid, settings, width, height, max_count, total)),
                "Failed to write PNG metadata sidecar");
            !r) {
            return fail(std::move(r.error()));
        }
        log::info(kTarget, "Wrote PNG sidecar → {}", debug(meta_path));
    }
    log::info(kTarget, "Exported radiograph → {}", debug(png_path));
    return png_path;
}

fs::path hit_table_sidecar_path(const fs::path& csv_path) {
    std::string stem = csv_path.stem().string();
    // An empty or non-UTF-8 stem falls back to "output", so the sidecar name can always be built.
    if (stem.empty() || !is_utf8(stem)) stem = "output";
    return csv_path.parent_path() / (stem + "_meta.json");
}

namespace {

// Writes a new file through a buffer under a temporary name, renamed into
// place by `close`; every write error is the system's.
class BufferedFile {
public:
    // The constructor is private, so a BufferedFile always wraps a file that was created
    // successfully.
    static Result<BufferedFile> create(const fs::path& path) {
        auto file = AtomicFile::create(path);
        if (!file) return fail(std::move(file.error()));
        return BufferedFile(std::move(*file));
    }

    fmt::memory_buffer& buffer() { return buffer_; }

    // Flushes once the buffer reaches 1 << 16 = 65536 bytes, so memory stays bounded however many
    // rows are written; one row may carry the buffer past that before it is flushed.
    Result<void> flush_if_full() { return buffer_.size() >= kFlushBytes ? flush() : Result<void>{}; }

    Result<void> flush() {
        if (auto written = file_.write(std::string_view(buffer_.data(), buffer_.size())); !written) {
            return written;
        }
        buffer_.clear();
        return {};
    }

    // The remaining buffer is written before commit; a caller that returns early without close
    // never reaches commit, so the final name is not produced.
    Result<void> close() {
        if (auto r = flush(); !r) return r;
        return file_.commit();
    }

private:
    static constexpr std::size_t kFlushBytes = 1 << 16;
    explicit BufferedFile(AtomicFile file) : file_(std::move(file)) {}
    AtomicFile file_;
    fmt::memory_buffer buffer_;
};

// Builds a JSON array from single-precision values, so the sidecar records the floats as the
// simulation parameters hold them.
json::Value floats(std::initializer_list<float> values) {
    json::Array a;
    for (float v : values) a.emplace_back(v);
    return a;
}

}  // namespace

Result<void> export_hit_table(const fs::path& csv_path, const physics::CrossingSource& crossings,
                              const HitSample& sample, const RunExportInfo& info) {
    // With no planned rows, success is returned before any file is created.
    if (sample.rows == 0) {
        log::warn(kTarget, "No hits to export");
        return {};
    }
    auto file = with_context(BufferedFile::create(csv_path), "Failed to create export file");
    if (!file) return fail(std::move(file.error()));

    auto out = std::back_inserter(file->buffer());
    fmt::format_to(out, "{}\n", kHitTableHeader);
    std::uint64_t rows = 0;
    // A failing flush inside the callback becomes the result of for_each and is returned as it is.
    auto written = crossings.for_each([&](const physics::PlaneCrossing& c) -> Result<void> {
        // Crossings the sample drops are neither written nor counted.
        if (!sample.keep(c.particle_id)) return {};
        const HitRow row = hit_row(c);
        fmt::format_to(out, "{:.6f},{:.6f},{:.6f},{},{}\n", row.y_mm, row.z_mm, row.ke_MeV, row.particle_id,
                       row.on_detector);
        rows += 1;
        return file->flush_if_full();
    });
    if (!written) return written;
    // The protons' records are read again: the table must hold what the plan counted.
    if (rows != sample.rows) {
        return fail(fmt::format("the hit table holds {} rows where {} were planned", rows, sample.rows));
    }
    // The sidecar is written only after the CSV has been committed.
    if (auto r = file->close(); !r) return r;

    const physics::SimParams& p = info.sim_params;
    const json::Value sidecar =
        json::Object{}
            .add("columns", json::Array{"y_mm", "z_mm", "ke_MeV", "particle_id", "on_detector"})
            .add("detector_extent_m", floats({p.detector_extent.x, p.detector_extent.y}))
            .add("detector_normal", floats({p.detector_normal.x, p.detector_normal.y, p.detector_normal.z}))
            .add("detector_pos_m", floats({p.detector_pos.x, p.detector_pos.y, p.detector_pos.z}))
            .add("energy_units", "MeV")
            .add("n_crossings", sample.crossings)
            .add("n_hits", sample.on_detector)
            .add("n_particles", info.sim_params.n_particles)
            .add("n_rows", rows)
            .add("position_units", "mm  (detector-plane: y_mm along up-axis, z_mm along cross(normal,up))")
            .add("sampling_fraction", sample.fraction());
    if (auto r = with_context(write_sidecar(hit_table_sidecar_path(csv_path), sidecar),
                              "Failed to write metadata sidecar");
        !r) {
        return r;
    }
    log::info(kTarget, "Exported {} hits to {}", rows, debug(csv_path));
    return {};
}

Result<fs::path> export_hit_table_to(const fs::path& output_dir, std::string_view name,
                                     const physics::CrossingSource& crossings, const HitSample& sample,
                                     const RunExportInfo& info) {
    std::error_code ec;
    // A failing existence check reads as "missing", so creation is attempted and reports the real
    // error.
    if (!fs::exists(output_dir, ec)) {
        fs::create_directories(output_dir, ec);
        if (ec) return fail(os_error(ec.value()));
        log::info(kRunTarget, "Created output directory: {}", output_dir.string());
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Clamped at 0, so a clock set before the epoch cannot put a negative number in the file name.
    const long long seconds =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    const fs::path path = output_dir / fmt::format("{}_{}.csv", name, seconds);
    // The error is passed on without added context; export_hit_table has already attached its own.
    if (auto ok = export_hit_table(path, crossings, sample, info); !ok) return fail(std::move(ok.error()));
    return path;
}

}  // namespace tarvosk::imaging
