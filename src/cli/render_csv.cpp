// `render --hits hits.csv`: bin a hit table into a pixel grid, apply the
// detector response and render it.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/args.hpp"
#include "cli/render.hpp"
#include "common/file_io.hpp"
#include "imaging/exports.hpp"
#include "imaging/figure.hpp"
#include "common/format.hpp"
#include "common/json_read.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "config/detector_response.hpp"
#include "imaging/colormap.hpp"
#include "imaging/count_files.hpp"
#include "imaging/detector_grid.hpp"
#include "imaging/detector_response.hpp"
#include "imaging/figure.hpp"
#include "imaging/hit_table.hpp"
#include "imaging/hitmap.hpp"
#include "inspect/inspect.hpp"
#include "loaders/config/checks.hpp"
#include "overrides/overrides.hpp"

namespace tarvosk::cli::render {

namespace fs = std::filesystem;

namespace {

// Parsed options of the hit-table mode. An absent size means it comes from the sidecar or is
// derived from the detector's aspect ratio; an absent output path means a default beside the hits
// file.
struct CsvOptions {
    std::optional<std::string> hits;
    std::optional<std::string> meta;
    std::optional<double> detector_width_mm;
    std::optional<double> detector_height_mm;
    std::optional<std::string> out;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    imaging::Colormap colormap = imaging::Colormap::RcfFilm;
    imaging::Scale scale = imaging::Scale::Log;
    float gamma = 0.5f;
    float exposure = 1.0f;
    bool gamma_given = false;  // parsed from the command line
    bool exposure_given = false;
    // Filled from --blur-sigma-um, --background, --noise-seed and --poisson-noise.
    config::DetectorResponseConfig response;
    bool figure = false;  // also write the annotated figure "{png stem}_figure.png"
    bool help = false;
};

// This path names the film colormap only by its metadata name.
Result<imaging::Colormap> parse_csv_colormap(std::optional<std::string_view> name) {
    // Compares the given name with each colormap's canonical name. An absent value, when the
    // option ends the command line, matches none and gives the unknown-colormap error.
    for (auto c : {imaging::Colormap::RcfFilm, imaging::Colormap::Scientific, imaging::Colormap::Grayscale,
                   imaging::Colormap::Hot, imaging::Colormap::Inverted, imaging::Colormap::Viridis,
                   imaging::Colormap::Cividis}) {
        if (name == imaging::colormap_name(c)) return c;
    }
    return fail(fmt::format(
        "Unknown colormap: {}. Use: rcf_film, scientific, grayscale, hot, inverted, viridis, cividis",
        debug(name)));
}

// Picks the 32- or 64-bit parser by the size of T. Absent input or text that does not parse gives
// no value, so the option counts as not given.
template <typename T>
std::optional<T> unsigned_value(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    if constexpr (sizeof(T) == 4) {
        auto n = overrides::parse_u32("", *v);
        return n ? std::optional<T>(*n) : std::nullopt;
    } else {
        auto n = overrides::parse_u64("", *v);
        return n ? std::optional<T>(*n) : std::nullopt;
    }
}

// The options of the hit-table mode, as an unknown option lists them.
constexpr OptionSpec kCsvOptions[] = {
    {"--hits", "", "CSV", ""},
    {"--meta", "", "JSON", ""},
    {"--detector-width-mm", "", "MM", ""},
    {"--detector-height-mm", "", "MM", ""},
    {"--out", "", "PNG", ""},
    {"--width", "", "PX", ""},
    {"--height", "", "PX", ""},
    {"--colormap", "", "NAME", ""},
    {"--scale", "", "NAME", ""},
    {"--gamma", "", "G", ""},
    {"--exposure", "", "E", ""},
    {"--blur-sigma-um", "", "UM", ""},
    {"--background", "", "COUNTS", ""},
    {"--noise-seed", "", "N", ""},
    {"--poisson-noise", "", "", ""},
    {"--figure", "", "", ""},
    {"--help", "-h", "", ""},
};
// The command description unknown_option uses to list the valid options in its error.
const CommandSpec kCsvSpec{"render", "", "", kCsvOptions, {}};

// Every argument is scanned; values that do not parse count as not given,
// except the colormap and scale names. An option the mode does not know is an
// error naming the valid ones.
Result<CsvOptions> parse_options(std::span<const std::string> args) {
    // The first pass finds every unknown option before any value is parsed, so all of them are
    // reported in one error.
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Scanning stops at help, so options after -h are not checked.
        if (a == "-h" || a == "--help") break;
        const auto known = std::find_if(std::begin(kCsvOptions), std::end(kCsvOptions),
                                        [&](const OptionSpec& o) { return a == o.name; });
        if (known != std::end(kCsvOptions)) {
            // An option that takes a value skips over it, so a value beginning with '-' is not
            // mistaken for an unknown option.
            if (!known->value.empty()) ++i;
        } else if (a.starts_with('-')) {
            unknown.push_back(a);
        }
    }
    if (!unknown.empty()) return fail(unknown_option(kCsvSpec, unknown));
    CsvOptions o;
    const auto f64 = [](std::optional<std::string_view> v) { return v ? parse_f64(*v) : std::nullopt; };
    const auto f32 = [](std::optional<std::string_view> v) { return v ? parse_f32(*v) : std::nullopt; };
    // The second pass applies the options in order, so a repeated option overwrites the earlier
    // one.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help returns at once with whatever was parsed before it.
        if (a == "-h" || a == "--help") {
            o.help = true;
            return o;
        }
        if (a == "--poisson-noise") {
            o.response.poisson_noise = true;
            continue;
        }
        if (a == "--figure") {
            o.figure = true;
            continue;
        }
        const bool takes_value = a == "--hits" || a == "--meta" || a == "--detector-width-mm" ||
                                 a == "--detector-height-mm" || a == "--out" || a == "--width" ||
                                 a == "--height" || a == "--colormap" || a == "--scale" || a == "--gamma" ||
                                 a == "--exposure" || a == "--blur-sigma-um" || a == "--background" ||
                                 a == "--noise-seed";
        if (!takes_value) continue;
        std::optional<std::string_view> v;
        // A value-taking option at the very end gets no value and is treated as not given.
        if (i + 1 < args.size()) v = args[++i];
        const auto text = [&] { return v ? std::optional<std::string>(*v) : std::nullopt; };
        if (a == "--hits") {
            o.hits = text();
        } else if (a == "--meta") {
            o.meta = text();
        } else if (a == "--detector-width-mm") {
            o.detector_width_mm = f64(v);
        } else if (a == "--detector-height-mm") {
            o.detector_height_mm = f64(v);
        } else if (a == "--out") {
            o.out = text();
        } else if (a == "--width") {
            o.width = unsigned_value<std::uint32_t>(v);
        } else if (a == "--height") {
            o.height = unsigned_value<std::uint32_t>(v);
        } else if (a == "--colormap") {
            auto c = parse_csv_colormap(v);
            if (!c) return fail(std::move(c.error()));
            o.colormap = *c;
        } else if (a == "--scale") {
            auto s = imaging::parse_scale(v);
            if (!s) return fail(std::move(s.error()));
            o.scale = *s;
        } else if (a == "--gamma") {
            o.gamma_given = f32(v).has_value();
            // A gamma that does not parse leaves gamma_given false and keeps 0.5, so check_numbers
            // does not check it.
            o.gamma = f32(v).value_or(0.5f);
        } else if (a == "--exposure") {
            o.exposure_given = f32(v).has_value();
            o.exposure = f32(v).value_or(1.0f);
        } else if (a == "--blur-sigma-um") {
            // An unparsable blur or background becomes 0.
            o.response.blur_sigma_um = f64(v).value_or(0.0);
        } else if (a == "--background") {
            o.response.background_counts = f64(v).value_or(0.0);
        } else {
            // --noise-seed is the only value-taking option left to reach this branch.
            o.response.noise_seed = unsigned_value<std::uint64_t>(v);
        }
    }
    return o;
}

// The detector response options must be finite and not negative.
Result<void> check_response(const config::DetectorResponseConfig& r) {
    if (!(std::isfinite(r.blur_sigma_um) && r.blur_sigma_um >= 0.0)) {
        return fail(
            fmt::format("--blur-sigma-um must be a finite number ≥ 0, got {}", debug(r.blur_sigma_um)));
    }
    // A background can be a finite double yet too large for a float. 1e39, for example, becomes
    // infinity as a float and is rejected.
    if (!(std::isfinite(r.background_counts) && r.background_counts >= 0.0 &&
          std::isfinite(static_cast<float>(r.background_counts)))) {
        return fail(fmt::format("--background must be a finite number of counts ≥ 0, got {}",
                                debug(r.background_counts)));
    }
    return {};
}

struct DetectorSize {
    double width_mm;
    double height_mm;
};

// Numbers that parsed but cannot make an image: a detector without a finite
// positive size (from the options or the sidecar), an image of zero pixels,
// a negative or non-finite response, gamma or exposure. Each names its option
// (or sidecar key) and the value.
Result<void> check_numbers(const CsvOptions& o, const DetectorSize& det) {
    namespace checks = loaders::config::checks;
    // Each check result goes to the collector, and result() gives the outcome after all of them
    // have run.
    checks::Checks check;
    // With --meta the size came from the sidecar, so the error names the sidecar key instead of
    // the option.
    check(checks::length(o.meta ? "detector.width_mm" : "--detector-width-mm", det.width_mm, checks::kMm,
                         true));
    check(checks::length(o.meta ? "detector.height_mm" : "--detector-height-mm", det.height_mm, checks::kMm,
                         true));
    if (o.width) check(checks::at_least_one("--width", *o.width));
    if (o.height) check(checks::at_least_one("--height", *o.height));
    // Only gamma and exposure given on the command line are checked; the defaults are not.
    check(check_display_options(o.gamma_given ? std::optional(o.gamma) : std::nullopt,
                                o.exposure_given ? std::optional(o.exposure) : std::nullopt));
    check(checks::non_negative("--blur-sigma-um", o.response.blur_sigma_um));
    check(checks::non_negative("--background", o.response.background_counts));
    return check.result();
}

// A run's hit table capped by output.max_hits holds a sample of the crossings:
// its sidecar beside it says so, and so does the warning, since the image then
// shows that share of the protons.
void warn_if_sampled(const fs::path& csv) {
    // Any missing or malformed piece ends quietly without a warning: no sidecar, an unreadable
    // file, bad JSON, a missing or non-numeric sampling_fraction, or missing counts.
    const fs::path side = imaging::hit_table_sidecar_path(csv);
    std::error_code ec;
    if (!fs::is_regular_file(side, ec)) return;
    auto text = read_regular_file(side, kMaxJsonBytes);
    if (!text) return;
    auto meta = json::parse_rejecting_duplicates(*text);
    if (!meta || !meta->is_object()) return;
    const auto fraction = meta->find("sampling_fraction");
    // The negated comparison also returns on a NaN fraction, so only a fraction below 1 leads to
    // the warning.
    if (fraction == meta->end() || !fraction->is_number() || !(fraction->get<double>() < 1.0)) return;
    const auto rows = meta->find("n_rows"), crossings = meta->find("n_crossings");
    if (rows == meta->end() || crossings == meta->end()) return;
    log::warn(kTarget,
              "{} holds a sample of {} of the {} crossings of the detector plane (sampling fraction {}): the image "
              "shows that share of the protons",
              debug(csv), rows->dump(), crossings->dump(), display(fraction->get<double>()));
}

// From the sidecar: detector.width_mm / height_mm, else the half extents in metres.
Result<DetectorSize> size_from_meta(const nlohmann::json& meta) {
    // detector.width_mm and height_mm are used when both are numbers. Otherwise the half extents
    // are tried, even when a "detector" object exists.
    if (meta.is_object()) {
        const auto det = meta.find("detector");
        if (det != meta.end() && det->is_object()) {
            const auto w = det->find("width_mm");
            const auto h = det->find("height_mm");
            if (w != det->end() && h != det->end() && w->is_number() && h->is_number()) {
                return DetectorSize{w->get<double>(), h->get<double>()};
            }
        }
        const auto ext = meta.find("detector_extent_m");
        if (ext != meta.end() && ext->is_array()) {
            const auto element = [&](std::size_t i) -> std::optional<double> {
                if (i < ext->size() && (*ext)[i].is_number()) return (*ext)[i].get<double>();
                return std::nullopt;
            };
            const auto hw = element(0);
            if (!hw) return fail("detector_extent_m[0] missing");
            const auto hh = element(1);
            if (!hh) return fail("detector_extent_m[1] missing");
            // Half extents in metres are doubled and converted to full sizes in mm: [0.025, 0.02]
            // gives 50 mm × 40 mm.
            return DetectorSize{2.0 * *hw * 1000.0, 2.0 * *hh * 1000.0};
        }
    }
    // Reached for non-object JSON, or when neither geometry form is present.
    return fail("meta JSON has no detector geometry (expected detector.width_mm or detector_extent_m)");
}

// round(), clamped to u32, then at least 1.
std::uint32_t computed_size(double x) {
    // Rounds, then clamps. 819.2 gives 819, 0.3 rounds to 0 and becomes 1, and NaN fails both
    // comparisons, stays 0 and becomes 1.
    const double r = std::round(x);
    std::uint32_t n = 0;
    if (r >= 4294967295.0) {
        n = std::numeric_limits<std::uint32_t>::max();
    } else if (r > 0.0) {
        n = static_cast<std::uint32_t>(r);
    }
    // Both 0 and 1 give 1, so the result is never zero pixels.
    return n < 2 ? 1 : n;
}

json::Value sidecar(const CsvOptions& o, DetectorSize det, std::uint32_t w_px, std::uint32_t h_px,
                    const std::vector<float>& processed, std::uint64_t hits, std::uint64_t n_particles) {
    // Pixel pitch in µm: 50 mm over 1024 pixels gives about 48.83 µm.
    const double pitch_y = det.width_mm / w_px * 1000.0;
    const double pitch_z = det.height_mm / h_px * 1000.0;
    json::Object detector;
    // The ranges are centred on zero, so a 50 mm wide detector spans -25 to 25 mm.
    detector.add("axes", imaging::grid_axes())
        .add("height_mm", det.height_mm)
        .add("pixel_pitch_y_um", pitch_y)
        .add("pixel_pitch_z_um", pitch_z)
        .add("width_mm", det.width_mm)
        .add("y_range_mm", json::Array{-det.width_mm / 2.0, det.width_mm / 2.0})
        .add("z_range_mm", json::Array{-det.height_mm / 2.0, det.height_mm / 2.0});
    json::Object response;
    response.add("background_counts", o.response.background_counts)
        .add("blur_sigma_um", o.response.blur_sigma_um)
        .add("poisson_noise", o.response.poisson_noise);
    json::Object image;
    // This mode draws no colour bar, so the PNG size equals the data size and the bar width is 0.
    image.add("colorbar_width_px", 0)
        .add("colormap", std::string(imaging::colormap_name(o.colormap)))
        .add("data_height_px", h_px)
        .add("data_width_px", w_px)
        .add("max_count", imaging::max_processed(processed))
        .add("png_height_px", h_px)
        .add("png_width_px", w_px)
        .add("scale", std::string(imaging::scale_name(o.scale)))
        .add("total_hits", hits);
    imaging::RenderSettings look;
    look.gamma = o.gamma;
    look.exposure = o.exposure;
    look.scale = o.scale;
    look.colormap = o.colormap;
    // The zero-count colour is computed from the same gamma, exposure, scale and colormap the
    // render uses, so the sidecar matches the image.
    const imaging::Rgb zero = imaging::zero_count_color(look);
    json::Object render;
    render.add("colorbar", false)
        .add("exposure", o.exposure)
        .add("gamma", o.gamma)
        .add("normalization", "max")
        .add("render_source", "csv_hits")
        .add("zero_count_color",
             json::Array{std::uint32_t{zero[0]}, std::uint32_t{zero[1]}, std::uint32_t{zero[2]}});
    json::Object root;
    root.add("detector", std::move(detector))
        .add("detector_response", std::move(response))
        .add("image", std::move(image))
        .add("render", std::move(render))
        .add("source", json::Object{}.add("n_particles", n_particles));
    return root;
}

// The figure's title for a hit table: the run's own title when the table lies in
// a run directory (RUN/tables/hits.csv), else the deck's name that a plain
// export gives its table ("{name}_{unix seconds}.csv"), with the hits counted.
imaging::FigureInfo hits_figure_info(const fs::path& hits, std::uint64_t n_hits) {
    std::error_code ec;
    const fs::path parent = fs::absolute(hits, ec).parent_path();
    // The grandparent is tried first, for RUN/tables/hits.csv, then the file's own directory. A
    // directory is used only if its metadata.json reads and run_figure_info gives a non-empty
    // title.
    for (const fs::path& dir : {parent.parent_path(), parent}) {
        if (!fs::is_regular_file(dir / "metadata.json", ec)) continue;
        auto metadata = inspect::read_metadata(dir);
        if (!metadata) continue;
        imaging::FigureInfo info = run_figure_info(dir, *metadata);
        if (!info.title.empty()) return info;
    }
    std::string name = hits.stem().string();
    // Strips a trailing "_digits" suffix. "deck_12345" becomes "deck", while "my_run" and "deck_"
    // keep their names because what follows the last underscore is not all digits or is empty.
    if (const auto cut = name.rfind('_');
        cut != std::string::npos && cut + 1 < name.size() &&
        name.find_first_not_of("0123456789", cut + 1) == std::string::npos) {
        name.resize(cut);
    }
    imaging::FigureInfo info;
    // An empty stem falls back to "hits".
    info.title = fmt::format("{} — {} hits", name.empty() ? "hits" : name, n_hits);
    return info;
}

}  // namespace

// Parses and checks the options, finds the detector size, chooses the image size, bins the hit
// table and applies the detector response. It then renders and saves the PNG, and writes the
// figure and the sidecar when asked.
Result<void> render_from_csv(std::span<const std::string> args) {
    // No arguments at all give the same error as a missing --hits.
    if (args.empty()) return fail("--hits is required");
    auto options = parse_options(args);
    if (!options) return fail(std::move(options.error()));
    const CsvOptions& o = *options;
    if (o.help) {
        print_help();
        return {};
    }
    if (!o.hits) return fail("--hits is required");

    DetectorSize det{};
    std::uint64_t n_particles = 0;
    // A sidecar takes priority: with --meta the size options are ignored.
    if (o.meta) {
        auto text = read_regular_file(*o.meta, kMaxJsonBytes);
        if (!text) {
            return fail(
                std::move(text.error()).context(fmt::format("Failed to read meta JSON: {}", debug(*o.meta))));
        }
        auto meta = json::parse_rejecting_duplicates(*text);
        if (!meta) {
            return fail(std::move(meta.error())
                            .context(fmt::format("Failed to parse meta JSON: {}", debug(*o.meta))));
        }
        auto size = size_from_meta(*meta);
        if (!size) return fail(std::move(size.error()));
        det = *size;
        if (meta->is_object()) {
            const auto src = meta->find("source");
            if (src != meta->end() && src->is_object()) {
                const auto n = src->find("n_particles");
                if (n != src->end() && n->is_number_unsigned()) n_particles = n->get<std::uint64_t>();
            }
        }
    } else if (o.detector_width_mm && o.detector_height_mm) {
        det = {*o.detector_width_mm, *o.detector_height_mm};
    } else {
        return fail("Provide --meta or both --detector-width-mm and --detector-height-mm");
    }
    // The number checks run before the binning and response checks, so a bad size is reported
    // under its option or key name.
    if (auto r = check_numbers(o, det); !r) return r;

    if (auto r = imaging::check_binning({det.width_mm, det.height_mm, 1, 1}); !r) return r;
    if (auto r = check_response(o.response); !r) return r;

    // Given a width, the height follows the detector's aspect ratio; given a height, the width
    // follows it. With neither, the image is 1024 wide, so a 50 × 40 mm detector becomes 1024 ×
    // 819. The 1e-9 floor only guards the division.
    std::uint32_t w_px = 1024, h_px = 1;
    if (o.width) {
        w_px = *o.width;
        h_px = o.height ? *o.height : computed_size(w_px * det.height_mm / std::max(det.width_mm, 1e-9));
    } else if (o.height) {
        h_px = *o.height;
        w_px = computed_size(h_px * det.width_mm / std::max(det.height_mm, 1e-9));
    } else {
        h_px = computed_size(1024.0 * det.height_mm / std::max(det.width_mm, 1e-9));
    }
    // The product is taken in 64 bits so it cannot overflow. 20000 × 20000 = 4·10⁸ exceeds the 2²⁸
    // (268,435,456) limit and fails before binning.
    if (std::uint64_t{w_px} * h_px > kMaxImagePixels) {
        return fail(fmt::format("Image size {}×{} is too large ({} pixels; the limit is {})", w_px, h_px,
                                std::uint64_t{w_px} * h_px, kMaxImagePixels));
    }

    auto binned = imaging::bin_hit_table_file(*o.hits, {det.width_mm, det.height_mm, w_px, h_px});
    if (!binned) return fail(std::move(binned.error()));
    if (binned->skipped_rows > 0) {
        log::warn(kTarget, "Skipped {} rows of {} whose y_mm or z_mm is not a number", binned->skipped_rows,
                  debug(*o.hits));
    }
    log::info(kTarget, "Binned {} hits into {}×{} grid", binned->hits, w_px, h_px);
    // Runs after binning, so a sampling warning follows the binning message.
    warn_if_sampled(*o.hits);

    imaging::DetectorGrid grid;
    grid.width_px = w_px;
    grid.height_px = h_px;
    // The pitch in µm lets the response turn a blur sigma given in µm into pixels; it uses the
    // same formula as the sidecar.
    grid.pixel_pitch_y_um = det.width_mm / w_px * 1000.0;
    grid.pixel_pitch_z_um = det.height_mm / h_px * 1000.0;
    auto processed = imaging::apply_detector_response(binned->counts, w_px, h_px, grid, o.response);
    if (!processed) return fail(std::move(processed.error()));

    imaging::RenderSettings settings;
    settings.output_size = std::pair{w_px, h_px};
    settings.gamma = o.gamma;
    settings.exposure = o.exposure;
    settings.colorbar = false;
    // write_sidecar mirrors whether --meta was given, the same condition under which the sidecar
    // is written below.
    settings.write_sidecar = o.meta.has_value();
    settings.scale = o.scale;
    settings.colormap = o.colormap;
    const auto image = imaging::render_hitmap_f32(*processed, w_px, h_px, settings);

    // The default output is radiograph.png in the hits file's directory: run/tables/hits.csv gives
    // run/tables/radiograph.png.
    const fs::path out = o.out ? fs::path(*o.out) : fs::path(*o.hits).replace_filename("radiograph.png");
    if (auto r = save_image(out, image); !r) return r;
    log::info(kTarget, "Wrote {}", debug(out));
    if (o.figure) {
        // The figure is drawn from the processed counts with the same settings, titled by
        // hits_figure_info, with the detector size in mm for its axes.
        imaging::FigureInfo info = hits_figure_info(*o.hits, binned->hits);
        info.width_mm = det.width_mm;
        info.height_mm = det.height_mm;
        if (auto r = write_figure(out, *processed, w_px, h_px, settings, info); !r) return r;
    }

    if (o.meta) {
        // The sidecar goes beside the PNG: out.png gives out_meta.json.
        const fs::path side = out.parent_path() / (out.stem().string() + "_meta.json");
        const auto doc = sidecar(o, det, w_px, h_px, *processed, binned->hits, n_particles);
        if (auto r = imaging::write_sidecar(side, doc); !r) return r;
        log::info(kTarget, "Wrote sidecar to {}", debug(side));
    }
    return {};
}

}  // namespace tarvosk::cli::render
