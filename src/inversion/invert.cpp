/*
 * Runs one whole inversion: it checks where the output will go, loads the image, I₀ and an
 * optional mask, bins them with prepare, solves for the potential by the linear or the
 * Monge–Ampère method, turns the potential into field maps and can add a round-trip check. Every
 * file is written into a hidden staging directory next to the output. That directory is renamed
 * onto the output only at the very end, so any early return leaves the output untouched and the
 * Staging destructor deletes the partial files. Journal sends each log line to the console and
 * also keeps it for log.txt and metadata.json, so it must see every message before those two files
 * are written.
 */
#include "inversion/invert.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <system_error>

#include "common/build_info.hpp"
#include "common/clock.hpp"
#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "imaging/colormap.hpp"
#include "imaging/figure.hpp"
#include "imaging/map_h5.hpp"
#include "imaging/png.hpp"
#include "inversion/check.hpp"
#include "inversion/fields.hpp"
#include "inversion/solvers.hpp"
#include "run_dir/logger.hpp"
#include "run_dir/metadata.hpp"
#include "run_dir/run_dir.hpp"

namespace tarvosk::inversion {

namespace fs = std::filesystem;

namespace {

// Log target for both the console and the copies kept in log.txt.
constexpr std::string_view kTarget = "tarvosk::inversion";
// Paths relative to the output directory. The same strings are used for writing, for
// metadata.json's "outputs" and for the printed summary.
constexpr std::string_view kFigure = "images/inversion.png";
constexpr std::string_view kCheckFigure = "images/check_difference.png";
// Figures show at least this many pixels across (bins drawn as blocks).
constexpr std::uint32_t kFigurePixels = 640;
// Roughly how many arrows run along the longer side of the field figure; field_figure divides the
// longer grid side by it to get the arrow spacing in bins.
constexpr int kArrowsPerSide = 14;
// The round trip's difference figure spans ±this many standard deviations.
constexpr double kDifferenceRange = 4.0;
// Rays further from the normal than this leave the paraxial model behind.
constexpr double kParaxialWarnRad = 0.175;
// The image's edge should agree with I₀ within noise: beyond this many
// standard deviations (RMS over the edge bins) the field reaches the edge.
constexpr double kEdgeSigmas = 3.0;

// Log lines kept for the output's log.txt as they are logged.
struct Journal {
    // Formatted file lines in the order they were logged, written out as log.txt just before the
    // commit.
    std::string text;
    // The bare warning messages, without formatting, copied into metadata.json's warnings.
    std::vector<std::string> warnings;
    void info(std::string message) {
        log::info(kTarget, "{}", message);
        text += run_dir::file_line(log::Record{log::Level::Info, kTarget, message});
    }
    void warn(std::string message) {
        log::warn(kTarget, "{}", message);
        text += run_dir::file_line(log::Record{log::Level::Warn, kTarget, message});
        // Moved only after the two lines above have copied it, so both the console and the file
        // get the full message.
        warnings.push_back(std::move(message));
    }
};

// The hidden directory the output is made in, removed unless committed.
class Staging {
public:
    // Makes parent directories as needed. A bare file name as output uses the current directory.
    // Only the staging directory and its images/ subdirectory are created here, never the output
    // itself.
    static Result<Staging> create(const fs::path& output) {
        fs::path parent = output.parent_path();
        if (parent.empty()) parent = ".";
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return fail(os_error(ec.value()).context(fmt::format("Cannot create {}", debug(parent))));
        // Hidden name in the output's own parent, so commit's final rename stays within one
        // directory. The process id keeps two concurrent inversions to the same output from
        // sharing a staging directory.
        const fs::path dir = parent / fmt::format(".{}.inverting-{}", output.filename().string(), ::getpid());
        // Clears a leftover from an earlier process that had the same id, so stale files cannot
        // end up in this result.
        fs::remove_all(dir, ec);
        fs::create_directories(dir / "images", ec);
        if (ec) return fail(os_error(ec.value()).context(fmt::format("Cannot create {}", debug(dir))));
        return Staging(dir);
    }
    // The moved-from object is marked committed so its destructor leaves the directory to the new
    // owner; only one Staging ever deletes it.
    Staging(Staging&& other) noexcept
        : dir_(std::move(other.dir_)), committed_(std::exchange(other.committed_, true)) {}
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    Staging& operator=(Staging&&) = delete;
    // Any return that skips commit, including every failure in invert after staging is created,
    // removes the partial output here. Errors are swallowed because a destructor cannot report
    // them.
    ~Staging() {
        if (committed_) return;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }

    // Moves the finished directory to `output`, replacing what is there only
    // with `overwrite` (an empty directory is replaced in any case).
    Result<void> commit(const fs::path& output, bool overwrite) {
        std::error_code ec;
        // symlink_status does not follow links, so a symlink at the output counts as present and
        // is removed itself. The check is repeated here because check_output ran long before and
        // the output may have appeared since.
        if (fs::symlink_status(output, ec).type() != fs::file_type::not_found) {
            if (!overwrite && !(fs::is_directory(output, ec) && fs::is_empty(output, ec))) {
                return fail(fmt::format("The output {} appeared while the inversion ran; it is left as it is",
                                        debug(output)));
            }
            // Replacing means deleting first: rename cannot move a directory onto a non-empty one.
            fs::remove_all(output, ec);
            if (ec) return fail(os_error(ec.value()).context(fmt::format("Cannot remove {}", debug(output))));
        }
        // If the rename fails, committed_ stays false and the destructor still removes the staging
        // directory.
        fs::rename(dir_, output, ec);
        if (ec)
            return fail(
                os_error(ec.value()).context(fmt::format("Cannot move the result to {}", debug(output))));
        committed_ = true;
        return {};
    }

private:
    explicit Staging(fs::path dir) : dir_(std::move(dir)) {}
    fs::path dir_;
    bool committed_ = false;
};

// Whether `inner` is `outer` or lies below it (both made absolute).
bool within(const fs::path& inner, const fs::path& outer) {
    // weakly_canonical resolves the existing part of each path and makes it absolute. So "runs/a"
    // and "./runs/a/" compare equal, and a path that does not exist yet still compares sensibly.
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(inner, ec), b = fs::weakly_canonical(outer, ec);
    auto i = a.begin();
    // Walks outer's components and requires the same components at the start of inner. Example:
    // inner /d/out/x within outer /d/out is true. Inner /d/outer within /d/out is false, because
    // whole components are compared, not character prefixes. Empty components, such as a trailing
    // slash, are skipped.
    for (auto o = b.begin(); o != b.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == a.end() || *i != *o) return false;
    }
    return true;
}

// Runs before anything is loaded, so a bad output fails at once. It also stops the output from
// lying inside an input or containing one, since replacing the output would then delete that
// input.
Result<void> check_output(const InvertRequest& req) {
    std::error_code ec;
    const auto status = fs::symlink_status(req.output, ec);
    // An output that does not exist yet is always acceptable.
    if (status.type() == fs::file_type::not_found) {
    } else if (status.type() != fs::file_type::directory) {
        return fail(fmt::format("The output {} exists and is not a directory", debug(req.output)));
    } else if (!req.overwrite && !fs::is_empty(req.output, ec)) {
        return fail(fmt::format(
            "The output directory {} already exists and is not empty; use --overwrite to replace it",
            debug(req.output)));
    }
    std::vector<fs::path> inputs{req.input.input};
    if (req.mask) inputs.push_back(*req.mask);
    // "analytic" names the source model, not a file, so it takes no part in the overlap check.
    if (req.reference && *req.reference != "analytic") inputs.emplace_back(*req.reference);
    for (const auto& p : inputs) {
        if (within(p, req.output) || within(req.output, p)) {
            return fail(
                fmt::format("The output {} must lie outside the inputs ({})", debug(req.output), debug(p)));
        }
    }
    return {};
}

// Elapsed wall time in seconds, used for every entry in metadata.json's timings_s.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The largest value and where it is.
struct Peak {
    double value = 0.0;
    double y = 0.0, z = 0.0;
};
// Scans in row order and keeps the first bin with a strictly larger value. Because it starts from
// 0, an image with no positive value gives value 0 at y = z = 0, not at a real bin.
Peak peak(const Grid& g, const Image& v) {
    Peak p;
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            if (v[g.at(r, c)] > p.value) p = {v[g.at(r, c)], g.y(c), g.z(r)};
        }
    }
    return p;
}

// Integer upscaling so the figure is at least about kFigurePixels wide. Example: a 100×80 grid
// gives 640/100 = 6, so each bin is 6×6 pixels. A grid wider than 640 bins gives 0, which is
// raised to 1.
std::uint32_t figure_scale(const Grid& g) { return std::max(1u, kFigurePixels / std::max(g.rows, g.cols)); }

imaging::FigurePanel panel(const Grid& g, std::string title) {
    imaging::FigurePanel p;
    p.title = std::move(title);
    // Extents at the outer bin edges (index −0.5 and n − 0.5), not at the bin centres, so the axes
    // cover every drawn block.
    p.y_lo = g.y(-0.5);
    p.y_hi = g.y(g.cols - 0.5);
    p.z_lo = g.z(-0.5);
    p.z_hi = g.z(g.rows - 0.5);
    return p;
}

// The bins drawn as k × k blocks, coloured by `colour`.
template <typename Colour>
imaging::RgbImage blocks(const Grid& g, std::uint32_t k, Colour&& colour) {
    imaging::RgbImage image;
    image.width = g.cols * k;
    image.height = g.rows * k;
    image.pixels.resize(std::size_t{image.width} * image.height * 3);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // Image row y and column x fall in bin row y/k and column x/k, with 3 bytes per RGB
            // pixel. Image row 0 is bin row 0 at the most negative z; any flip for display is
            // compose_figure's business.
            const imaging::Rgb c = colour(g.at(y / k, x / k));
            std::copy(c.begin(), c.end(), image.pixels.begin() + (std::size_t{y} * image.width + x) * 3);
        }
    }
    return image;
}

// |∫B⊥ dl| with arrows along ∫B⊥ dl, folded bins tinted magenta.
Result<void> field_figure(const fs::path& path, const Grid& g, const FieldMaps& m, const std::string& title) {
    // The floor avoids dividing by zero when the field is zero everywhere; all bins then get the
    // colour for 0.
    const double top = std::max(peak(g, m.int_b_magnitude).value, 1e-12);
    const auto colour = [&](std::size_t i) {
        imaging::Rgb c =
            imaging::apply_colormap(imaging::Colormap::Viridis, float(m.int_b_magnitude[i] / top));
        if (m.fold[i])
            c = {std::uint8_t((c[0] + 255) / 2), std::uint8_t(c[1] / 2), std::uint8_t((c[2] + 255) / 2)};
        return c;
    };
    const imaging::RgbImage data = blocks(g, figure_scale(g), colour);
    imaging::FigurePanel p = panel(g, title);
    // Example: a 200×150 grid gives 200/14 = 14, so arrows sit at bins 7, 21, 35, … along each
    // side. Small grids still get spacing 1.
    const std::uint32_t spacing = std::max(1u, std::max(g.rows, g.cols) / kArrowsPerSide);
    // A bin at the peak magnitude draws an arrow 0.9 spacings long, so neighbouring arrows never
    // touch. Shorter arrows scale linearly with magnitude.
    const double length = 0.9 * spacing * std::min(g.hy, g.hz);
    for (std::uint32_t r = spacing / 2; r < g.rows; r += spacing) {
        for (std::uint32_t c = spacing / 2; c < g.cols; c += spacing) {
            const std::size_t i = g.at(r, c);
            const double mag = m.int_b_magnitude[i];
            // Leaves out bins below 5% of the peak, where the direction would mostly show noise.
            if (mag < 0.05 * top) continue;
            const double dy = length * m.int_b_y[i] / top, dz = length * m.int_b_z[i] / top;
            // The arrow starts half its length before the bin centre, so it is centred on the bin.
            p.arrows.push_back({g.y(c) - 0.5 * dy, g.z(r) - 0.5 * dz, dy, dz});
        }
    }
    const auto bar = imaging::linear_colour_bar(
        0.0, top, [](double x) { return imaging::apply_colormap(imaging::Colormap::Viridis, float(x)); },
        "|∫B⊥ dl| (T·mm)");
    auto figure = imaging::compose_figure(data, p, bar);
    if (!figure) return fail(std::move(figure.error()));
    return imaging::write_png_rgb(path, *figure);
}

Result<void> difference_figure(const fs::path& path, const Grid& g, const CheckResult& check,
                               const std::string& title) {
    const auto colour = [&](std::size_t i) {
        const double d = check.difference[i];
        // Bins with no difference (NaN) are drawn grey so they stand apart from the colour scale.
        if (std::isnan(d)) return imaging::Rgb{128, 128, 128};
        // Maps −kDifferenceRange…+kDifferenceRange onto 0…1. Example: d = 2σ gives 0.5 + 0.5·2/4 =
        // 0.75, and d = 0 gives the scale's midpoint.
        return imaging::apply_diverging(float(0.5 + 0.5 * d / kDifferenceRange));
    };
    const imaging::RgbImage data = blocks(g, figure_scale(g), colour);
    const auto bar = imaging::linear_colour_bar(
        -kDifferenceRange, kDifferenceRange, [](double x) { return imaging::apply_diverging(float(x)); },
        "(round trip − input) / σ");
    auto figure = imaging::compose_figure(data, panel(g, title), bar);
    if (!figure) return fail(std::move(figure.error()));
    return imaging::write_png_rgb(path, *figure);
}

// RMS of (I − I₀)/√I₀ over the unmasked bins on the region's edge.
double edge_sigmas(const Prepared& p) {
    const Grid& g = p.grid;
    double sum = 0.0;
    std::size_t n = 0;
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            // Keeps only the bins of the first and last rows and columns, that is, the region's
            // border.
            if (r != 0 && c != 0 && r + 1 != g.rows && c + 1 != g.cols) continue;
            const std::size_t i = g.at(r, c);
            // !(x > 0) also rejects NaN, so the division by √I₀ below never sees zero, a negative
            // or NaN.
            if (p.mask[i] || !(p.reference[i] > 0.0)) continue;
            // Poisson-normalised difference. Example: 110 counts against I₀ = 100 gives (110 −
            // 100)/10 = 1σ.
            const double d = (p.counts[i] - p.reference[i]) / std::sqrt(p.reference[i]);
            sum += d * d;
            ++n;
        }
    }
    // With no usable edge bin the result is 0, which never triggers the edge warning.
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

json::Value vec3(const imaging::Vec3d& v, double scale = 1.0) {
    // scale converts units, as with the 1000 used for object_origin_m (metres) to get millimetres
    // in metadata.json.
    return json::Array{v[0] * scale, v[1] * scale, v[2] * scale};
}

}  // namespace

// Any value other than Linear gives "monge-ampere". These are the names parse_method accepts, so a
// name survives a round trip.
std::string_view method_name(Method method) { return method == Method::Linear ? "linear" : "monge-ampere"; }

Result<Method> parse_method(std::string_view name) {
    if (name == "linear") return Method::Linear;
    if (name == "monge-ampere") return Method::MongeAmpere;
    return fail(fmt::format("Unknown method {}. Use: linear, monge-ampere", debug(name)));
}

// The stages run in a fixed order: checks, load, prepare, solve, maps, staging, optional round
// trip, files, metadata, commit. Each stage's time goes into timings. Any failure returns at once,
// and the staging directory is removed if it already exists.
Result<InvertSummary> invert(const InvertRequest& req) {
    const auto started = std::chrono::steady_clock::now();
    auto metadata = run_dir::RunMetadata::new_running(run_dir::run_name(req.output.string()), "", req.argv);
    if (auto r = check_output(req); !r) return fail(std::move(r.error()));
    Journal journal;
    json::Object timings;

    // Inputs.
    auto t = std::chrono::steady_clock::now();
    auto input = load_input(req.input);
    if (!input) return fail(std::move(input.error()));
    // The quoted reference, or "analytic" when none was given, is passed to prepare as a label.
    const std::string reference_name = req.reference ? debug(*req.reference) : std::string("analytic");
    auto reference = load_reference(req.reference, req.input, *input);
    if (!reference) return fail(std::move(reference.error()));
    std::vector<std::uint8_t> mask;
    InputRecord mask_record;
    // load_mask fills mask_record, which joins the inputs list in metadata.json only when a mask
    // was given.
    if (req.mask) {
        auto m = load_mask(*req.mask, req.input, *input, mask_record);
        if (!m) return fail(std::move(m.error()));
        mask = std::move(*m);
    }
    timings.add("load", seconds_since(t));
    journal.info(fmt::format("Inverting the {} with the {} method", input->description,
                             req.method == Method::Linear ? "linear" : "Monge–Ampère"));
    const Geometry& geo = input->geometry;
    // A positive source-to-object distance marks a point source. Otherwise the geometry is logged
    // as a parallel beam with no magnification.
    if (geo.source_object_mm > 0.0) {
        journal.info(fmt::format(
            "Geometry: source → object {} mm, object → detector {} mm, magnification {}; {} MeV "
            "protons, p/e = {} T·m",
            fixed(geo.source_object_mm, 2), fixed(geo.object_detector_mm, 2), fixed(geo.magnification, 4),
            display(geo.beam.source.energy_MeV), fixed(geo.brho_Tm, 4)));
    } else {
        journal.info(fmt::format(
            "Geometry: parallel beam, object → detector {} mm; {} MeV protons, p/e = {} T·m",
            fixed(geo.object_detector_mm, 2), display(geo.beam.source.energy_MeV), fixed(geo.brho_Tm, 4)));
    }
    journal.info(fmt::format("Undeflected fluence I₀: {}", reference->description));
    // Warnings from loading and from the geometry are replayed through the journal so they also
    // reach log.txt and metadata.json.
    for (const auto& w : input->warnings) journal.warn(w);
    for (const auto& w : geo.warnings) journal.warn(w);

    // Bins.
    t = std::chrono::steady_clock::now();
    // The mask pointer is null when no mask was asked for; the empty vector is never passed.
    auto prepared = prepare(*input, *reference, req.mask ? &mask : nullptr, req.prepare, reference_name,
                            req.mask ? debug(*req.mask) : std::string());
    if (!prepared) return fail(std::move(prepared.error()));
    timings.add("prepare", seconds_since(t));
    for (const auto& n : prepared->notes) journal.info(n);
    for (const auto& w : prepared->warnings) journal.warn(w);
    const Grid& g = prepared->grid;
    if (geo.source_object_mm > 0.0) {
        // reach is the distance from the region's centre to its farthest corner, measured at the
        // outer bin edges.
        const double reach = std::max(
            {std::hypot(g.y(-0.5), g.z(-0.5)), std::hypot(g.y(g.cols - 0.5), g.z(-0.5)),
             std::hypot(g.y(-0.5), g.z(g.rows - 0.5)), std::hypot(g.y(g.cols - 0.5), g.z(g.rows - 0.5))});
        // Example: reach 10 mm at 50 mm from the source gives atan(0.2) ≈ 0.197 rad ≈ 11.3°, above
        // the 0.175 rad limit, so the warning is logged.
        if (std::atan(reach / geo.source_object_mm) > kParaxialWarnRad) {
            journal.warn(
                fmt::format("Rays reach {}° from the detector normal: the paraxial inversion is off by a few "
                            "percent at the region's edge",
                            fixed(std::atan(reach / geo.source_object_mm) * 180.0 / std::numbers::pi, 1)));
        }
        if (geo.beam.source.kind == imaging::SourceKind::Disk) {
            // Penumbra of a disk source: the radius in mm times object→detector over
            // source→detector. Example: a 0.05 mm radius at 100 mm + 100 mm gives 0.025 mm, which
            // warns only when the smaller bin is under 0.05 mm.
            const double blur_mm = geo.beam.source.radius_m * 1000.0 * geo.object_detector_mm /
                                   (geo.source_object_mm + geo.object_detector_mm);
            if (blur_mm > 0.5 * std::min(g.hy, g.hz)) {
                journal.warn(fmt::format(
                    "The source's size blurs the image by {} µm in the object plane, more than half "
                    "a bin; the inversion does not undo it",
                    fixed(blur_mm * 1000.0, 1)));
            }
        }
    }
    // The edge test is skipped when smoothing is on.
    if (const double edge = edge_sigmas(*prepared); edge > kEdgeSigmas && req.prepare.smooth_mm <= 0.0) {
        journal.warn(
            fmt::format("The image differs from I₀ along the region's edge by {} standard deviations: the "
                        "field reaches the edge, where the inversion assumes no proton enters or leaves; a "
                        "larger --region keeps the edge clear",
                        fixed(edge, 1)));
    }

    // Solve.
    t = std::chrono::steady_clock::now();
    // Captures the journal by reference, so each solver progress line is logged and kept for
    // log.txt while the solve runs.
    const ProgressSink progress = [&](std::string_view line) { journal.info(std::string(line)); };
    // Only the Monge–Ampère solver reports progress. The linear report is still written to
    // inversion.h5 and metadata.json as it stands.
    auto potential =
        req.method == Method::Linear
            ? solve_linear(g, prepared->measured, prepared->reference)
            : solve_monge_ampere(g, prepared->measured, prepared->reference, SolverOptions{}, progress);
    // A solver failure ends the inversion before any directory is created.
    if (!potential) return fail(std::move(potential.error()).context("The inversion failed"));
    timings.add("solve", seconds_since(t));
    const SolveReport& report = potential->report;
    if (req.method == Method::MongeAmpere) {
        journal.info(fmt::format(
            "Monge–Ampère: {} after {} Newton iterations on the finest of {} grids ({} in all, {} "
            "GMRES), residual {}",
            report.converged ? "converged" : "NOT converged", report.iterations, report.levels,
            report.total_iterations, report.krylov_iterations, sci(report.residual_rms, 2)));
        if (!report.converged) {
            journal.warn(fmt::format(
                "The Monge–Ampère solver stopped at a residual of {} without converging: no convex "
                "map explains the image better; the result is suspect",
                sci(report.residual_rms, 2)));
        }
    }

    t = std::chrono::steady_clock::now();
    auto maps = field_maps(g, potential->phi, {geo.magnification, geo.object_detector_mm, geo.brho_Tm});
    if (!maps) return fail(std::move(maps.error()));
    timings.add("maps", seconds_since(t));
    // The peak found here is used in the log line, in metadata.json's max_int_B_Tmm and in the
    // summary.
    const Peak top = peak(g, maps->int_b_magnitude);
    journal.info(fmt::format("|∫B⊥ dl| up to {} T·mm at y = {}, z = {} mm; contrast parameter μ = {}",
                             fixed(top.value, 4), fixed(top.y, 3), fixed(top.z, 3),
                             fixed(maps->contrast_parameter, 3)));
    const std::size_t edges =
        mark_caustic_edges(g, prepared->counts, prepared->reference, prepared->mask, *maps);
    // folded is read only after mark_caustic_edges has run on the maps.
    const bool folded = maps->fold_share > 0.0;
    if (folded) {
        // Counts flag bits 1, 2 and 4 separately. A bin with several flags is counted once for
        // each, so the counts can add up to more than the folded bins. Bit 8 is reported through
        // the edges count.
        std::size_t by_flag[3] = {0, 0, 0};
        for (std::uint8_t f : maps->fold) {
            for (int k = 0; k < 3; ++k) by_flag[k] += (f >> k) & 1;
        }
        journal.warn(fmt::format(
            "The map folds or nearly folds in {}% of the bins (fold_map in inversion.h5): {} bins not "
            "convex, {} not "
            "monotone, {} compressed {}-fold or more, {} at a caustic-like edge of the image. The image is "
            "in the "
            "caustic regime there (or its features are finer than the bins), and it does not determine ∫B dl",
            fixed(100.0 * maps->fold_share, 2), by_flag[0], by_flag[1], by_flag[2], display(kFoldCompression),
            edges));
    }

    // Created only after the solve, so a failed load or solve leaves nothing on disk.
    auto staging = Staging::create(req.output);
    if (!staging) return fail(std::move(staging.error()));
    const fs::path& dir = staging->dir();

    // The round trip.
    std::optional<CheckResult> check;
    if (req.check) {
        t = std::chrono::steady_clock::now();
        // The round trip gets the staging directory, so whatever it writes there is moved together
        // with the rest on commit.
        auto result = round_trip(
            {&*input, &*prepared, &*maps, &potential->phi, req.input.processed, req.check_protons, dir},
            progress);
        if (!result) return fail(std::move(result.error()));
        check = std::move(*result);
        timings.add("check", seconds_since(t));
        // The line is logged as a warning only when the round trip is inconsistent, which also
        // puts it in metadata.json's warnings.
        const std::string line = fmt::format(
            "Round trip: χ²/dof = {} over {} bins (Poisson expectation at most {}): {}; relative L2 "
            "difference {}",
            fixed(check->chi2_per_dof, 3), check->dof + 1, fixed(check->chi2_limit, 3),
            check->consistent ? "consistent" : "INCONSISTENT", fixed(check->relative_l2, 4));
        if (check->consistent) {
            journal.info(line);
        } else {
            journal.warn(line);
        }
    }

    // Files.
    t = std::chrono::steady_clock::now();
    imaging::MapFile file;
    // Axis values are bin centres in the grid's coordinates, one per column (y) and one per row
    // (z).
    file.y_mm.resize(g.cols);
    file.z_mm.resize(g.rows);
    for (std::uint32_t c = 0; c < g.cols; ++c) file.y_mm[c] = g.y(c);
    for (std::uint32_t r = 0; r < g.rows; ++r) file.z_mm[r] = g.z(r);
    // The byte-valued fold flags and mask are widened to double, because layers hold doubles.
    std::vector<double> fold(maps->fold.begin(), maps->fold.end()),
        mask_bins(prepared->mask.begin(), prepared->mask.end());
    file.layers = {
        {"int_B_y", "T·mm", maps->int_b_y},
        {"int_B_z", "T·mm", maps->int_b_z},
        {"int_B_magnitude", "T·mm", maps->int_b_magnitude},
        {"deflection_y", "mrad", maps->deflection_y},
        {"deflection_z", "mrad", maps->deflection_z},
        {"psi", "mm²", maps->psi},
        {"residual", "log-fluence residual of the Monge–Ampère equation", potential->residual},
        {"fold_map",
         "flags: 1 not convex, 2 not monotone, 4 compressed 20× or more, 8 caustic-like image edge",
         std::move(fold), true},
        {"counts", "protons per bin", prepared->counts},
        {"reference", "undeflected protons per bin (I₀)", prepared->reference}};
    if (req.mask) file.layers.push_back({"mask", "1 = masked", std::move(mask_bins), true});
    if (check) {
        file.layers.push_back({"check_counts", "protons per bin of the round trip", check->check_counts});
        file.layers.push_back({"check_difference", "(round trip − input)/σ", check->difference});
    }
    const auto& b = geo.beam;
    // "converged" is stored as the text "true" or "false", not as a number.
    file.attributes = {
        {"tarvosk_version", std::string(build_info().version)},
        {"method", std::string(method_name(req.method))},
        {"input", input->description},
        {"reference", reference->description},
        {"units", "int_B_*: T·mm; deflection_*: mrad; psi: mm²; axes: mm in the object plane"},
        {"orientation",
         "row = z, row 0 most negative; column = y (the detector's axes scaled to the object plane)"},
        {"source_type", std::string(imaging::source_kind_name(b.source.kind))},
        {"source_position_m", std::vector<double>(b.source.position_m.begin(), b.source.position_m.end())},
        {"beam_direction", std::vector<double>(b.source.direction.begin(), b.source.direction.end())},
        {"object_origin_m", std::vector<double>(geo.object_origin_m.begin(), geo.object_origin_m.end())},
        {"axis_y", std::vector<double>(geo.axes.y.begin(), geo.axes.y.end())},
        {"axis_z", std::vector<double>(geo.axes.z.begin(), geo.axes.z.end())},
        {"detector_normal", std::vector<double>(geo.axes.n.begin(), geo.axes.n.end())},
        {"source_object_mm", geo.source_object_mm},
        {"object_detector_mm", geo.object_detector_mm},
        {"magnification", geo.magnification},
        {"energy_MeV", b.source.energy_MeV},
        {"brho_Tm", geo.brho_Tm},
        {"bin_pixels", double(prepared->bin)},
        {"smoothing_sigma_mm", req.prepare.smooth_mm},
        {"counts_per_bin_mean", prepared->counts_per_bin_mean},
        {"counts_per_bin_min", prepared->counts_per_bin_min},
        {"iterations", double(report.iterations)},
        {"residual_rms", report.residual_rms},
        {"converged", report.converged ? "true" : "false"},
        {"contrast_parameter", maps->contrast_parameter},
        {"fold_share", maps->fold_share},
    };
    {
        // Parsed without exceptions. Made-up or unreadable config text is discarded, and then
        // field_scale_B is simply left out.
        const auto doc = nlohmann::json::parse(input->resolved_config, nullptr, false);
        if (!doc.is_discarded() && doc.contains("scale_b") && doc["scale_b"].is_number()) {
            file.attributes.push_back({"field_scale_B", doc["scale_b"].get<double>()});
        }
    }
    if (check) {
        file.attributes.push_back({"check_chi2_per_dof", check->chi2_per_dof});
        file.attributes.push_back({"check_relative_l2", check->relative_l2});
    }
    // inversion.h5 is written first. Later failures still return, and the destructor removes the
    // staging directory.
    if (auto r = imaging::write_map_h5(dir / "inversion.h5", file); !r) {
        return fail(std::move(r.error()).context("Failed to write inversion.h5"));
    }
    const std::string title = fmt::format("∫B⊥ dl — {} ({})", input->name, method_name(req.method));
    if (auto r = field_figure(dir / kFigure, g, *maps, title); !r) {
        return fail(std::move(r.error()).context(fmt::format("Failed to write {}", kFigure)));
    }
    if (check) {
        const std::string check_title =
            fmt::format("Round trip — χ²/dof = {} ({})", fixed(check->chi2_per_dof, 3),
                        check->consistent ? "consistent" : "inconsistent");
        if (auto r = difference_figure(dir / kCheckFigure, g, *check, check_title); !r) {
            return fail(std::move(r.error()).context(fmt::format("Failed to write {}", kCheckFigure)));
        }
    }
    // The resolved config goes with the result whether it came from a run directory or was made up
    // for an image file.
    if (auto r = replace_file(dir / "resolved_config.json", input->resolved_config); !r) {
        return fail(std::move(r.error()).context("Failed to write resolved_config.json"));
    }
    timings.add("write", seconds_since(t));
    timings.add("total", seconds_since(started));

    // metadata.json: a run's record with the inversion's own part.
    metadata.run.status = "complete";
    // Set as complete before the commit; if the commit fails, the metadata.json holding it is
    // deleted with the staging directory.
    metadata.run.completed_at = clock::rfc3339_utc(clock::now());
    metadata.hardware.backend = "CPU";
    // A copy taken here. The only later journal line is an info line, so no warning is missed.
    metadata.warnings = journal.warnings;
    metadata.performance = run_dir::PerfInfo{seconds_since(started)};
    json::Value root = metadata.to_json();
    json::Object inv;
    inv.add("method", std::string(method_name(req.method)));
    json::Array inputs;
    // Input, reference and mask records are listed in that order, each with its role, path and
    // digest.
    auto records = input->inputs;
    records.insert(records.end(), reference->inputs.begin(), reference->inputs.end());
    if (req.mask) records.push_back(mask_record);
    for (const auto& rec : records) {
        inputs.push_back(
            json::Object{}.add("role", rec.role).add("path", rec.path).add("sha256", rec.sha256));
    }
    inv.add("input", input->description);
    inv.add("inputs", std::move(inputs));
    inv.add("reference", reference->description);
    inv.add("geometry", json::Object{}
                            .add("source_type", std::string(imaging::source_kind_name(b.source.kind)))
                            .add("source_object_mm", geo.source_object_mm)
                            .add("object_detector_mm", geo.object_detector_mm)
                            .add("magnification", geo.magnification)
                            .add("energy_MeV", b.source.energy_MeV)
                            .add("brho_Tm", geo.brho_Tm)
                            .add("object_origin_mm", vec3(geo.object_origin_m, 1000.0))
                            .add("axis_y", vec3(geo.axes.y))
                            .add("axis_z", vec3(geo.axes.z)));
    inv.add("grid",
            json::Object{}
                .add("rows", g.rows)
                .add("cols", g.cols)
                .add("bin_pixels", prepared->bin)
                .add("bin_y_um", g.hy * 1000.0)
                .add("bin_z_um", g.hz * 1000.0)
                .add("region_mm", json::Array{g.y(-0.5), g.y(g.cols - 0.5), g.z(-0.5), g.z(g.rows - 0.5)}));
    inv.add("counts_per_bin", json::Object{}
                                  .add("mean", prepared->counts_per_bin_mean)
                                  .add("min", prepared->counts_per_bin_min)
                                  .add("empty_bins", prepared->empty_bins));
    inv.add("smoothing_sigma_mm", req.prepare.smooth_mm);
    inv.add("solver", json::Object{}
                          .add("iterations", report.iterations)
                          .add("total_iterations", report.total_iterations)
                          .add("krylov_iterations", report.krylov_iterations)
                          .add("levels", report.levels)
                          .add("residual_rms", report.residual_rms)
                          .add("converged", report.converged)
                          .add("mass_log_ratio", report.mass_log_ratio));
    inv.add("result", json::Object{}
                          .add("max_int_B_Tmm", top.value)
                          .add("contrast_parameter", maps->contrast_parameter)
                          .add("fold_share", maps->fold_share)
                          .add("folded", folded));
    json::Object outputs;
    outputs.add("inversion_h5", "inversion.h5").add("figure", std::string(kFigure));
    if (check) outputs.add("check_figure", std::string(kCheckFigure)).add("check_run", "check");
    inv.add("outputs", std::move(outputs));
    if (check) {
        inv.add("check", json::Object{}
                             .add("verdict", check->consistent ? "consistent" : "inconsistent")
                             .add("chi2_per_dof", check->chi2_per_dof)
                             .add("dof", check->dof)
                             .add("chi2_limit", check->chi2_limit)
                             .add("relative_l2", check->relative_l2)
                             .add("protons", check->protons)
                             .add("slab_thickness_mm", check->thickness_mm));
    }
    inv.add("timings_s", std::move(timings));
    // std::get throws if to_json's result is not an object; the inversion part is added as its own
    // key.
    std::get<json::Object>(root.storage()).add("inversion", std::move(inv));

    // Logged before log.txt is written so the file ends with this line, although the rename that
    // makes it true happens just after.
    journal.info(fmt::format("Inversion written to {}", debug(req.output)));
    if (auto r = replace_file(dir / "log.txt", journal.text); !r) {
        return fail(std::move(r.error()).context("Failed to write log.txt"));
    }
    if (auto r = json::write_file(dir / "metadata.json", root); !r) {
        return fail(std::move(r.error()).context("Failed to write metadata.json"));
    }
    // The last fallible step. Only after it succeeds does the output exist and the summary get
    // built.
    if (auto r = staging->commit(req.output, req.overwrite); !r) return fail(std::move(r.error()));

    // check_consistent is set only when the round trip ran. folded lets the caller see the caustic
    // regime without parsing the text.
    InvertSummary summary;
    summary.folded = folded;
    std::string& s = summary.text;
    s += fmt::format("Inverted {} ({}): {}×{} bins of {} × {} µm in the object plane\n", input->description,
                     method_name(req.method), g.cols, g.rows, fixed(g.hy * 1000.0, 1),
                     fixed(g.hz * 1000.0, 1));
    s += fmt::format("  Counts per bin : {} on average, {} at least\n",
                     fixed(prepared->counts_per_bin_mean, 1), fixed(prepared->counts_per_bin_min, 1));
    if (req.method == Method::MongeAmpere) {
        s += fmt::format(
            "  Solver         : {} in {} Newton iterations ({} in all over {} grids), residual {}\n",
            report.converged ? "converged" : "not converged", report.iterations, report.total_iterations,
            report.levels, sci(report.residual_rms, 2));
    }
    s += fmt::format("  |∫B⊥ dl|       : up to {} T·mm at y = {}, z = {} mm\n", fixed(top.value, 4),
                     fixed(top.y, 3), fixed(top.z, 3));
    s += fmt::format("  Contrast μ     : {} (caustics form at μ ≥ 1)\n", fixed(maps->contrast_parameter, 3));
    // The fold share is printed as a percentage only when some bin is flagged; otherwise the line
    // just says "empty".
    s += folded ? fmt::format("  Fold map       : {}% of the bins: the map folds there (see the warnings)\n",
                              fixed(100.0 * maps->fold_share, 2))
                : std::string("  Fold map       : empty\n");
    if (check) {
        summary.check_consistent = check->consistent;
        s += fmt::format(
            "  Round trip     : χ²/dof = {} (Poisson expectation at most {}): {}; relative L2 {}\n",
            fixed(check->chi2_per_dof, 3), fixed(check->chi2_limit, 3),
            check->consistent ? "consistent" : "inconsistent", fixed(check->relative_l2, 4));
    }
    s += fmt::format("Wrote {}: inversion.h5, {}{}, metadata.json\n", debug(req.output), kFigure,
                     check ? fmt::format(", {}, check/", kCheckFigure) : std::string());
    return summary;
}

}  // namespace tarvosk::inversion
