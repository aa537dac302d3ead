/*
 * Turns the command's input, a run directory or an image file from elsewhere, into a LoadedInput:
 * counts, pixel pitch, geometry, resolved configuration and SHA-256 digests of each file read. A
 * run directory supplies its own metadata, counts and configuration. An image needs its geometry
 * from the options: model_config writes a synthetic configuration whose proton count is scaled
 * until the modelled undeflected fluence matches the image total. load_reference then supplies the
 * undeflected reference and load_mask a mask on the image grid; both take the LoadedInput that
 * load_input returns.
 */
#include "inversion/input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "imaging/count_files.hpp"
#include "imaging/count_image.hpp"
#include "loaders/config/sim_config.hpp"
#include "loaders/field/field_data.hpp"
#include "run_dir/metadata.hpp"
#include "run_dir/provenance.hpp"

namespace tarvosk::inversion {

namespace fs = std::filesystem;

namespace {

// The source model of an image from elsewhere samples this many protons; the
// count is then scaled to the image's total.
constexpr double kModelProtons = 1e6;
// A beam model made for an image covers it with this much to spare.
constexpr double kCoverMargin = 1.05;

// An error from the filesystem reads as "not a directory", so such a path falls through to the
// existence check and image branch.
bool is_run_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

Result<std::string> digest(const fs::path& path) { return run_dir::sha256_file(path); }

// A path for the record: absolute, without "." and ".." (as given when that fails).
std::string recorded_path(const fs::path& path) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    return ec ? path.string() : p.string();
}

// The image's values must be counts: finite and not negative.
Result<void> check_counts(const std::vector<double>& values, std::uint32_t cols) {
    // NaN is tested first because it would also fail isfinite and deserves its own message. Row
    // and column come from the row-major index: i = 7 with cols = 3 is row 2, column 1.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isnan(values[i])) {
            return fail(fmt::format("pixel (row {}, column {}) is NaN", i / cols, i % cols));
        }
        if (!std::isfinite(values[i]) || values[i] < 0.0) {
            return fail(fmt::format("pixel (row {}, column {}) holds {}, not a count", i / cols, i % cols,
                                    display(values[i])));
        }
    }
    return {};
}

// Swaps row r with row rows − 1 − r for the first half of the rows; an odd middle row stays put.
// With 5 rows, pairs (0, 4) and (1, 3) swap.
void flip_rows(std::vector<double>& v, std::uint32_t rows, std::uint32_t cols) {
    for (std::uint32_t r = 0; r < rows / 2; ++r) {
        std::swap_ranges(v.begin() + std::ptrdiff_t(r) * cols, v.begin() + std::ptrdiff_t(r + 1) * cols,
                         v.begin() + std::ptrdiff_t(rows - 1 - r) * cols);
    }
}

// Only an explicit "upper" flips; absent or "lower" leaves row 0 at the lowest z, the grid's
// convention.
bool upper_origin(const ImageGeometryOptions& o) { return o.origin && *o.origin == "upper"; }

// A run directory: its metadata (complete, with a count grid), counts and
// resolved configuration.
struct RunFiles {
    run_dir::RunMetadata metadata;
    std::vector<double> counts;
    std::uint32_t rows = 0, cols = 0;
    std::string resolved_config;
    imaging::BeamSetup beam;
    fs::path counts_path;
};

// Checks run in order: metadata.json exists and parses, the run is complete and records a count
// grid. Then the counts of the chosen kind are read at that grid's shape, and the resolved
// configuration is parsed into a beam set-up. Only processed counts go through check_counts; raw
// counts are kept as read_count_file returns them.
Result<RunFiles> read_run(const fs::path& dir, bool processed) {
    RunFiles run;
    const fs::path meta = dir / "metadata.json";
    std::error_code ec;
    // The error_code overload keeps a filesystem error from throwing; it reads as a missing file.
    if (!fs::exists(meta, ec))
        return fail(fmt::format("{} is not a run directory (it has no metadata.json)", debug(dir)));
    auto metadata = run_dir::RunMetadata::read(meta);
    if (!metadata)
        return fail(std::move(metadata.error()).context(fmt::format("Cannot read {}", debug(meta))));
    run.metadata = std::move(*metadata);
    if (run.metadata.run.status != "complete") {
        return fail(
            fmt::format("{} is not a complete run (status {})", debug(dir), debug(run.metadata.run.status)));
    }
    if (!run.metadata.counts_format)
        return fail(fmt::format("{} records no count grid (counts_format)", debug(dir)));
    // Raw and processed counts each have their own spec, so the shape follows `processed`;
    // shape[0] is rows, shape[1] columns.
    const auto& spec = processed ? run.metadata.counts_format->processed : run.metadata.counts_format->raw;
    run.rows = spec.shape[0];
    run.cols = spec.shape[1];
    run.counts_path = dir / (processed ? "counts/processed_counts.bin" : "counts/raw_counts.bin");
    auto counts = imaging::read_count_file(run.counts_path, run.rows, run.cols, processed);
    if (!counts) return fail(std::move(counts.error()));
    run.counts = std::move(*counts);
    if (processed) {
        if (auto r = check_counts(run.counts, run.cols); !r) {
            return fail(
                std::move(r.error()).context(fmt::format("{} holds no counts", debug(run.counts_path))));
        }
    }
    const fs::path resolved = dir / "resolved_config.json";
    auto text = read_regular_file(resolved, kMaxJsonBytes);
    if (!text) return fail(std::move(text.error()).context(fmt::format("Cannot read {}", debug(resolved))));
    run.resolved_config = std::move(*text);
    auto beam = imaging::parse_beam_setup(run.resolved_config);
    if (!beam) return fail(std::move(beam.error()).context(fmt::format("Cannot use {}", debug(resolved))));
    run.beam = *beam;
    return run;
}

// The object's centre: --object-mm, else the centre of the run's field box.
Result<imaging::Vec3d> object_centre(const RunFiles& run, const fs::path& dir, const InputOptions& options) {
    // --object-mm is in millimetres; make_geometry takes the object point in metres.
    if (options.object_mm) {
        return imaging::Vec3d{(*options.object_mm)[0] * 1e-3, (*options.object_mm)[1] * 1e-3,
                              (*options.object_mm)[2] * 1e-3};
    }
    const auto& field = run.metadata.input_files.field_path;
    if (!field)
        return fail(fmt::format("{} names no field file; give the object's centre with --object-mm X,Y,Z",
                                debug(dir)));
    // Only the header is read, for its box bounds; if it fails, the error gains a hint to pass
    // --object-mm instead.
    auto header = loaders::field::read_field_header(*field);
    if (!header) {
        return fail(std::move(header.error())
                        .context(fmt::format(
                            "Cannot place the object plane of {}: its field file is not readable here; "
                            "give the object's centre with --object-mm X,Y,Z",
                            debug(dir))));
    }
    // The same midpoint as box_centre: bounds are (x_min, x_max, y_min, y_max, z_min, z_max),
    // widened to double before summing.
    const auto& b = header->bounds;
    return imaging::Vec3d{0.5 * (double(b[0]) + b[1]), 0.5 * (double(b[2]) + b[3]),
                          0.5 * (double(b[4]) + b[5])};
}

// Reads the configuration leniently: invalid JSON yields no warnings rather than an error, and a
// missing or non-numeric field reads as 0, which switches its warning off.
std::vector<std::string> run_warnings(const std::string& resolved_config, bool processed) {
    std::vector<std::string> out;
    const auto doc = nlohmann::json::parse(resolved_config, nullptr, false);
    if (doc.is_discarded()) return out;
    const auto number = [&](const char* a, const char* b) -> double {
        if (!doc.contains(a) || !doc[a].is_object() || !doc[a].contains(b) || !doc[a][b].is_number())
            return 0.0;
        return doc[a][b].get<double>();
    };
    // A numeric temperature means a thermal spectrum, warned about even with no energy spread set.
    const bool thermal = doc.contains("source") && doc["source"].contains("temperature_mev") &&
                         doc["source"]["temperature_mev"].is_number();
    if (thermal || number("source", "energy_spread_percent") > 0.0) {
        out.push_back(
            fmt::format("The source's protons are not monoenergetic; the inversion takes them all at {} MeV",
                        display(number("source", "particle_energy_mev"))));
    }
    if (doc.contains("scale_e") && doc["scale_e"].is_number() && doc["scale_e"].get<double>() != 0.0) {
        out.push_back("The run had an electric field: its deflection is read as part of ∫B dl");
    }
    // Blur and background belong to the detector response, which only processed counts carry, so
    // raw counts never get these two warnings.
    if (processed && number("detector_response", "blur_sigma_um") > 0.0) {
        out.push_back(
            fmt::format("The processed counts are blurred by the detector response ({} µm); the "
                        "inversion does not undo it",
                        display(number("detector_response", "blur_sigma_um"))));
    }
    if (processed && number("detector_response", "background_counts") > 0.0) {
        out.push_back(
            "The processed counts include the detector's background, which the inversion reads as protons");
    }
    return out;
}

Result<LoadedInput> load_run(const InputOptions& options) {
    const fs::path& dir = options.input;
    const ImageGeometryOptions& o = options.image;
    // A run directory carries its own geometry, so any image-only option is refused, not ignored.
    if (o.source || o.source_object_mm || o.object_detector_mm || o.energy_MeV || o.pixel_um || o.origin ||
        options.dataset) {
        return fail(
            fmt::format("{} is a run directory: its geometry, energy and pixels come from its own files; "
                        "the image options (--source, --source-object-mm, --object-detector-mm, "
                        "--energy-MeV, --pixel-um, --origin, --dataset) are for images from elsewhere",
                        debug(dir)));
    }
    auto run = read_run(dir, options.processed);
    if (!run) return fail(std::move(run.error()));
    auto centre = object_centre(*run, dir, options);
    if (!centre) return fail(std::move(centre.error()));
    auto geometry = make_geometry(run->beam, *centre);
    if (!geometry)
        return fail(std::move(geometry.error()).context(fmt::format("Cannot invert {}", debug(dir))));

    LoadedInput in;
    in.from_run = true;
    in.name = run->metadata.run.run_name;
    in.description =
        fmt::format("run directory {} ({} counts)", debug(dir), options.processed ? "processed" : "raw");
    // The pitch in mm is detector size over pixel count: 0.05 m across 500 columns gives 0.1 mm.
    in.image = {run->rows, run->cols, run->beam.detector.width_m * 1000.0 / run->cols,
                run->beam.detector.height_m * 1000.0 / run->rows, std::move(run->counts)};
    in.geometry = std::move(*geometry);
    in.resolved_config = run->resolved_config;
    in.warnings = run_warnings(run->resolved_config, options.processed);
    // Each file the result depends on is hashed; one failed digest fails the whole load.
    for (const auto& [role, path] : {std::pair{"counts", run->counts_path},
                                     {"resolved_config", dir / "resolved_config.json"},
                                     {"metadata", dir / "metadata.json"}}) {
        auto sha = digest(path);
        if (!sha) return fail(std::move(sha.error()));
        in.inputs.push_back({role, recorded_path(path), *sha});
    }
    return in;
}

// The resolved configuration of an image from elsewhere: the detector centred
// at the origin facing +x, the source on the axis through its centre.
std::string model_config(const ImageGeometryOptions& o, std::uint32_t rows, std::uint32_t cols,
                         std::uint64_t n) {
    namespace cfg = loaders::config;
    cfg::SimConfig c;
    c.scale_b = 1.0;
    c.scale_e = 0.0;
    // Detector size is pixel count times pitch (µm to m); half_diagonal is the radius a beam needs
    // to reach every corner.
    const double width = cols * o.pixel_um->first * 1e-6, height = rows * o.pixel_um->second * 1e-6;
    const double half_diagonal = 0.5 * std::hypot(width, height);
    const double l_d = *o.object_detector_mm * 1e-3;
    // The proton count is clamped to [1, 2³² − 1] to fit the 32-bit n_particles.
    c.source.n_particles = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, 0xffffffffu));
    c.source.particle_energy_mev = *o.energy_MeV;
    const auto k = cfg::proton_kinematics(*o.energy_MeV);
    c.source.energy_j = k.energy_j;
    c.source.particle_speed_m_s = k.speed_m_s;
    // A point source sits on −x at l_s + l_d from the detector at the origin, aimed along +x, its
    // cone reaching the corner with 5% to spare: a 10 mm half-diagonal at 1 m gives
    // atan(0.01)·1.05 ≈ 0.0105 rad.
    if (*o.source == "point") {
        const double distance = *o.source_object_mm * 1e-3 + l_d;
        c.source.geometry =
            cfg::PointGeometry{{static_cast<float>(-distance), 0.0f, 0.0f},
                               {1.0f, 0.0f, 0.0f},
                               static_cast<float>(std::atan(half_diagonal / distance) * kCoverMargin)};
    } else {
        // The beam starts 10 mm before the object plane, wide enough to cover the image.
        const double start = l_d + 0.01;
        // The parallel beam's radius is half_diagonal × 1.05, so its disk covers the whole
        // rectangular detector.
        c.source.geometry = cfg::ParallelGeometry{cfg::Vec3f{static_cast<float>(-start), 0.0f, 0.0f},
                                                  {1.0f, 0.0f, 0.0f},
                                                  half_diagonal * kCoverMargin,
                                                  0.0f};
        c.source.source_distance_m = 0.01;
    }
    // With the detector at the origin and the source on −x, the object plane lies at x = −l_d, the
    // point load_image gives make_geometry.
    c.detector.center_m = cfg::Vec3d{0.0, 0.0, 0.0};
    c.detector.width_m = width;
    c.detector.height_m = height;
    // Pixels are given as columns, then rows.
    c.detector.pixels = {cols, rows};
    return c.to_json_text();
}

// Checks in a fixed order and reports the first missing or invalid option. --pixel-um is
// dereferenced only after its presence is checked, and the point-only --source-object-mm is
// required or forbidden by source kind.
Result<void> check_image_options(const ImageGeometryOptions& o) {
    const auto missing = [](std::string_view option, std::string_view what) {
        return fail(
            fmt::format("An image from outside a run needs its geometry: {} ({}) is missing", option, what));
    };
    if (!o.source) return missing("--source point|parallel", "the kind of source");
    if (*o.source != "point" && *o.source != "parallel") {
        return fail(fmt::format("--source must be point or parallel, not {}", debug(*o.source)));
    }
    if (!o.object_detector_mm) return missing("--object-detector-mm", "the object-to-detector distance");
    if (!o.energy_MeV) return missing("--energy-MeV", "the proton energy");
    if (!o.pixel_um) return missing("--pixel-um", "the detector pixel pitch");
    if (*o.source == "point" && !o.source_object_mm) {
        return missing("--source-object-mm", "the source-to-object distance of a point source");
    }
    if (*o.source == "parallel" && o.source_object_mm) {
        return fail("--source-object-mm contradicts --source parallel: a parallel beam has no source point");
    }
    // An absent value passes; a present one must be finite and above 0, so zero, negatives, NaN
    // and infinity fail.
    const auto positive = [](std::optional<double> v, std::string_view name) -> Result<void> {
        if (v && !(*v > 0.0 && std::isfinite(*v))) {
            return fail(fmt::format("{} must be a positive number, not {}", name, display(*v)));
        }
        return {};
    };
    for (auto r :
         {positive(o.source_object_mm, "--source-object-mm"),
          positive(o.object_detector_mm, "--object-detector-mm"), positive(o.energy_MeV, "--energy-MeV"),
          positive(o.pixel_um->first, "--pixel-um"), positive(o.pixel_um->second, "--pixel-um")}) {
        if (!r) return r;
    }
    if (o.origin && *o.origin != "lower" && *o.origin != "upper") {
        return fail(fmt::format("--origin must be lower or upper, not {}", debug(*o.origin)));
    }
    return {};
}

// Order matters: the counts are validated and, for an upper origin, flipped before the total is
// taken and the model built.
Result<LoadedInput> load_image(const InputOptions& options) {
    const fs::path& path = options.input;
    if (options.object_mm)
        return fail("--object-mm is for run directories; an image's object plane is set by its distances");
    if (auto r = check_image_options(options.image); !r) return fail(std::move(r.error()));
    auto image = imaging::read_count_image(path, options.dataset);
    if (!image)
        return fail(std::move(image.error()).context(fmt::format("Cannot read the image {}", debug(path))));
    if (auto r = check_counts(image->values, image->cols); !r) {
        return fail(
            std::move(r.error()).context(fmt::format("The image {} does not hold counts", debug(path))));
    }
    const ImageGeometryOptions& o = options.image;
    if (upper_origin(o)) flip_rows(image->values, image->rows, image->cols);

    // The source model, scaled to the image's total.
    double total = 0.0;
    for (double v : image->values) total += v;
    // This first model, with 10⁶ protons, only measures how much of the beam lands on the
    // detector.
    auto config = model_config(o, image->rows, image->cols, static_cast<std::uint64_t>(kModelProtons));
    auto beam = imaging::parse_beam_setup(config);
    if (!beam) return fail(std::move(beam.error()));
    auto fluence = imaging::undeflected_fluence(*beam, image->rows, image->cols);
    if (!fluence) return fail(std::move(fluence.error()));
    double on_image = 0.0;
    for (double v : *fluence) on_image += v;
    // Scales the proton count so the model's on-detector fluence equals the image total: if 10⁶
    // protons put 8×10⁵ on the image and it holds 4×10⁵ counts, n = 5×10⁵. The max with 1 keeps an
    // empty model from dividing by zero and n from falling to 0.
    const double n = std::max(1.0, std::round(total * kModelProtons / std::max(on_image, 1.0)));
    // Rebuilt with n and kept as the resolved configuration, so later modelling sees the scaled
    // count.
    config = model_config(o, image->rows, image->cols, static_cast<std::uint64_t>(n));
    beam = imaging::parse_beam_setup(config);
    if (!beam) return fail(std::move(beam.error()));

    // The object sits on the axis, l_d upstream of the detector; make_geometry measures l_s from
    // the source position, so the given distances come back as l_s and l_d.
    const imaging::Vec3d object{-*o.object_detector_mm * 1e-3, 0.0, 0.0};
    auto geometry = make_geometry(*beam, object);
    if (!geometry) return fail(std::move(geometry.error()));

    LoadedInput in;
    in.name = path.stem().string();
    in.description =
        fmt::format("image {} ({}, {}×{})", debug(path), image->format, image->cols, image->rows);
    // The pitch turns from µm to mm.
    in.image = {image->rows, image->cols, o.pixel_um->first * 1e-3, o.pixel_um->second * 1e-3,
                std::move(image->values)};
    in.geometry = std::move(*geometry);
    in.resolved_config = std::move(config);
    auto sha = digest(path);
    if (!sha) return fail(std::move(sha.error()));
    in.inputs.push_back({"counts", recorded_path(path), *sha});
    return in;
}

// The first member of two beam set-ups that differs, or none.
std::optional<std::string> geometry_difference(const imaging::BeamSetup& a, const imaging::BeamSetup& b) {
    // A relative tolerance of 1e-6 with an absolute floor of 1e-9, so near-zero components such as
    // a direction's 0 still match after rounding.
    const auto close = [](double x, double y) {
        return std::fabs(x - y) <= 1e-9 + 1e-6 * std::max(std::fabs(x), std::fabs(y));
    };
    const auto close3 = [&](const imaging::Vec3d& x, const imaging::Vec3d& y) {
        return close(x[0], y[0]) && close(x[1], y[1]) && close(x[2], y[2]);
    };
    // Reports only the first mismatch in this order; pixel counts are not compared, since
    // load_reference compares grid shapes before calling this.
    if (a.source.kind != b.source.kind) return "source type";
    if (!close3(a.source.position_m, b.source.position_m)) return "source position";
    if (!close3(a.source.direction, b.source.direction)) return "source direction";
    if (!close(a.source.radius_m, b.source.radius_m)) return "source radius";
    if (!close(a.source.half_angle_rad, b.source.half_angle_rad)) return "source cone or spread angle";
    if (!close(a.source.energy_MeV, b.source.energy_MeV)) return "proton energy";
    if (!close3(a.detector.center_m, b.detector.center_m)) return "detector centre";
    if (!close3(a.detector.normal, b.detector.normal)) return "detector normal";
    if (!close3(a.detector.up, b.detector.up)) return "detector up direction";
    if (!close(a.detector.width_m, b.detector.width_m) || !close(a.detector.height_m, b.detector.height_m)) {
        return "detector size";
    }
    return std::nullopt;
}

}  // namespace

Result<LoadedInput> load_input(const InputOptions& options) {
    // A directory is taken as a run; anything else that exists is read as an image, and a missing
    // path is reported as ENOENT with the path as context.
    if (is_run_dir(options.input)) return load_run(options);
    std::error_code ec;
    if (!fs::exists(options.input, ec)) {
        return fail(os_error(ENOENT).context(fmt::format("Cannot read {}", debug(options.input))));
    }
    return load_image(options);
}

Result<LoadedReference> load_reference(const std::optional<std::string>& reference,
                                       const InputOptions& options, const LoadedInput& input) {
    LoadedReference out;
    const DetectorImage& im = input.image;
    // The input beam's undeflected fluence always becomes the footprint, even when the reference
    // is measured.
    auto fluence = imaging::undeflected_fluence(input.geometry.beam, im.rows, im.cols);
    if (!fluence) return fail(std::move(fluence.error()).context("Cannot model the undeflected fluence"));
    out.footprint = std::move(*fluence);
    // No reference, or the word "analytic", uses that model as the reference; any other string is
    // a path.
    if (!reference || *reference == "analytic") {
        out.values = out.footprint;
        out.description =
            fmt::format("analytic ({} source)", imaging::source_kind_name(input.geometry.beam.source.kind));
        return out;
    }
    const fs::path path(*reference);
    out.measured = true;
    if (is_run_dir(path)) {
        // A run reference is accepted only with a run input, and only when its grid and beam
        // set-up match, so the two are the same radiograph with and without the field.
        if (!input.from_run)
            return fail(fmt::format("The reference {} is a run directory, but the image is not a run's",
                                    debug(path)));
        // The reference is read with the same raw or processed choice as the input.
        auto run = read_run(path, options.processed);
        if (!run)
            return fail(
                std::move(run.error()).context(fmt::format("Cannot use the reference {}", debug(path))));
        if (run->rows != im.rows || run->cols != im.cols) {
            return fail(fmt::format("The reference run {} has a {}×{} count grid, the image {}×{}",
                                    debug(path), run->cols, run->rows, im.cols, im.rows));
        }
        if (auto d = geometry_difference(run->beam, input.geometry.beam)) {
            return fail(
                fmt::format("The reference run {} differs from the image's run in its {}: it is not the same "
                            "radiograph without the field",
                            debug(path), *d));
        }
        out.values = std::move(run->counts);
        out.description = fmt::format("run directory {}", debug(path));
        auto sha = digest(run->counts_path);
        if (!sha) return fail(std::move(sha.error()));
        out.inputs.push_back({"reference counts", recorded_path(run->counts_path), *sha});
        return out;
    }
    // A run input refuses --dataset in load_run, so the reference image is read without it in that
    // case.
    auto image = imaging::read_count_image(path, input.from_run ? std::nullopt : options.dataset);
    if (!image)
        return fail(
            std::move(image.error()).context(fmt::format("Cannot read the reference {}", debug(path))));
    if (image->rows != im.rows || image->cols != im.cols) {
        return fail(fmt::format("The reference {} is {}×{} pixels, the image {}×{}: they must share one grid",
                                debug(path), image->cols, image->rows, im.cols, im.rows));
    }
    if (auto r = check_counts(image->values, image->cols); !r) {
        return fail(
            std::move(r.error()).context(fmt::format("The reference {} does not hold counts", debug(path))));
    }
    // Only an image input's --origin flips the reference, keeping it in the image's row order; a
    // run input has no --origin.
    if (!input.from_run && upper_origin(options.image)) flip_rows(image->values, image->rows, image->cols);
    out.values = std::move(image->values);
    out.description = fmt::format("image {}", debug(path));
    auto sha = digest(path);
    if (!sha) return fail(std::move(sha.error()));
    out.inputs.push_back({"reference counts", recorded_path(path), *sha});
    return out;
}

Result<std::vector<std::uint8_t>> load_mask(const fs::path& path, const InputOptions& options,
                                            const LoadedInput& input, InputRecord& record) {
    // Read as an image with no dataset name; each non-zero value, of either sign, marks a bin with
    // 1 and zero gives 0.
    auto image = imaging::read_count_image(path, std::nullopt);
    if (!image)
        return fail(std::move(image.error()).context(fmt::format("Cannot read the mask {}", debug(path))));
    if (image->rows != input.image.rows || image->cols != input.image.cols) {
        return fail(fmt::format("The mask {} is {}×{} pixels, the image {}×{}", debug(path), image->cols,
                                image->rows, input.image.cols, input.image.rows));
    }
    // Flipped like the image, so mask rows line up with the image's rows.
    if (!input.from_run && upper_origin(options.image)) flip_rows(image->values, image->rows, image->cols);
    std::vector<std::uint8_t> mask(image->values.size());
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = image->values[i] != 0.0 ? 1 : 0;
    auto sha = digest(path);
    if (!sha) return fail(std::move(sha.error()));
    // The record is written through the out-parameter only once the mask has loaded and its digest
    // has succeeded.
    record = {"mask", recorded_path(path), *sha};
    return mask;
}

}  // namespace tarvosk::inversion
