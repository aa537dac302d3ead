// `render --hits hits.csv`: bin a hit table into a pixel grid, apply the
// detector response and render it.
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/render.hpp"
#include "imaging/figure.hpp"
#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "config/detector_response.hpp"
#include "imaging/colormap.hpp"
#include "imaging/count_files.hpp"
#include "imaging/detector_grid.hpp"
#include "imaging/detector_response.hpp"
#include "imaging/hitmap.hpp"
#include "overrides/overrides.hpp"
#include "run_dir/provenance.hpp"

namespace tarvosk::cli::render {

namespace fs = std::filesystem;

namespace {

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
    config::DetectorResponseConfig response;
    bool figure = false;  // also write the annotated figure "{png stem}_figure.png"
    bool help = false;
};

// This path names the film colormap only by its metadata name.
Result<imaging::Colormap> parse_csv_colormap(std::optional<std::string_view> name) {
    for (auto c : {imaging::Colormap::RcfFilm, imaging::Colormap::Scientific, imaging::Colormap::Grayscale,
                   imaging::Colormap::Hot, imaging::Colormap::Inverted, imaging::Colormap::Viridis,
                   imaging::Colormap::Cividis}) {
        if (name == imaging::colormap_name(c)) return c;
    }
    return fail(fmt::format(
        "Unknown colormap: {}. Use: rcf_film, scientific, grayscale, hot, inverted, viridis, cividis",
        debug(name)));
}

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

// Every argument is scanned; values that do not parse count as not given,
// except the colormap and scale names.
Result<CsvOptions> parse_options(std::span<const std::string> args) {
    CsvOptions o;
    const auto f64 = [](std::optional<std::string_view> v) { return v ? parse_f64(*v) : std::nullopt; };
    const auto f32 = [](std::optional<std::string_view> v) { return v ? parse_f32(*v) : std::nullopt; };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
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
            o.gamma = f32(v).value_or(0.5f);
        } else if (a == "--exposure") {
            o.exposure = f32(v).value_or(1.0f);
        } else if (a == "--blur-sigma-um") {
            o.response.blur_sigma_um = f64(v).value_or(0.0);
        } else if (a == "--background") {
            o.response.background_counts = f64(v).value_or(0.0);
        } else {
            o.response.noise_seed = unsigned_value<std::uint64_t>(v);
        }
    }
    return o;
}

struct DetectorSize {
    double width_mm;
    double height_mm;
};

// From the sidecar: detector.width_mm / height_mm, else the half extents in metres.
Result<DetectorSize> size_from_meta(const nlohmann::json& meta) {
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
            return DetectorSize{2.0 * *hw * 1000.0, 2.0 * *hh * 1000.0};
        }
    }
    return fail("meta JSON has no detector geometry (expected detector.width_mm or detector_extent_m)");
}

// round(), clamped to u32, then at least 1.
std::uint32_t computed_size(double x) {
    const double r = std::round(x);
    std::uint32_t n = 0;
    if (r >= 4294967295.0) {
        n = std::numeric_limits<std::uint32_t>::max();
    } else if (r > 0.0) {
        n = static_cast<std::uint32_t>(r);
    }
    return n < 2 ? 1 : n;
}

// Truncation toward zero to a signed 64-bit integer, saturating; NaN gives 0.
std::int64_t trunc_i64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

std::string_view strip_line_end(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

struct Binned {
    std::vector<float> counts;
    std::uint64_t hits = 0;
};

// Lines of a file through an 8192-byte buffer, without their line ends.
class LineReader {
public:
    explicit LineReader(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
        if (file_) std::setvbuf(file_, nullptr, _IOFBF, 8192);
    }
    ~LineReader() {
        if (file_) std::fclose(file_);
        std::free(buf_);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool is_open() const { return file_ != nullptr; }
    bool failed() const { return std::ferror(file_) != 0; }
    // The next line, or none at the end of the file (or on a read error).
    std::optional<std::string_view> next() {
        const ssize_t n = ::getline(&buf_, &cap_, file_);
        if (n < 0) return std::nullopt;
        return strip_line_end(std::string_view(buf_, static_cast<std::size_t>(n)));
    }

private:
    std::FILE* file_;
    char* buf_ = nullptr;
    std::size_t cap_ = 0;
};

// Reads the hit table line by line and bins every row with numeric y_mm and
// z_mm; anything else (junk, comments, blank lines) is skipped.
Result<Binned> bin_hits(const std::string& csv, std::uint32_t w_px, std::uint32_t h_px, DetectorSize det) {
    LineReader reader(csv);
    if (!reader.is_open()) return fail(last_os_error().context(fmt::format("Cannot open hits CSV: {}", csv)));
    const auto read_error = [&]() -> Result<Binned> {
        return fail(last_os_error().context(fmt::format("Failed to read hits CSV: {}", csv)));
    };

    std::optional<std::string_view> header;
    while ((header = reader.next()) && header->starts_with('#')) {
    }
    if (!header) {
        if (reader.failed()) return read_error();
        return fail("CSV has no header row");
    }
    std::optional<std::size_t> y_col, z_col, w_col;
    {
        const auto names = split_commas(*header);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto name = overrides::trim(names[i]);
            if (name == "y_mm" && !y_col) y_col = i;
            if (name == "z_mm" && !z_col) z_col = i;
            if (name == "weight" && !w_col) w_col = i;
        }
    }
    if (!y_col) return fail("CSV missing 'y_mm' column");
    if (!z_col) return fail("CSV missing 'z_mm' column");

    Binned out;
    out.counts.assign(std::size_t{w_px} * h_px, 0.0f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    while (auto raw = reader.next()) {
        const auto line = overrides::trim(*raw);
        if (line.empty() || line.starts_with('#')) continue;
        const auto fields = split_commas(line);
        const auto number = [&](std::size_t col) {
            return col < fields.size() ? parse_f64(overrides::trim(fields[col])).value_or(nan) : nan;
        };
        const double y = number(*y_col);
        const double z = number(*z_col);
        if (std::isnan(y) || std::isnan(z)) continue;
        float weight = 1.0f;
        if (w_col && *w_col < fields.size())
            weight = parse_f32(overrides::trim(fields[*w_col])).value_or(1.0f);

        const std::int64_t col = trunc_i64(w_px * ((y + det.width_mm / 2.0) / det.width_mm));
        const std::int64_t row = trunc_i64(h_px * ((z + det.height_mm / 2.0) / det.height_mm));
        if (col < 0 || col >= std::int64_t{w_px} || row < 0 || row >= std::int64_t{h_px}) continue;
        out.counts[static_cast<std::size_t>(row) * w_px + static_cast<std::size_t>(col)] += weight;
        ++out.hits;
    }
    if (reader.failed()) return read_error();
    return out;
}

json::Value sidecar(const CsvOptions& o, DetectorSize det, std::uint32_t w_px, std::uint32_t h_px,
                    const std::vector<float>& processed, std::uint64_t hits, std::uint64_t n_particles) {
    const double pitch_y = det.width_mm / w_px * 1000.0;
    const double pitch_z = det.height_mm / h_px * 1000.0;
    json::Object detector;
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
    const imaging::Rgb zero = imaging::zero_count_color(look);
    json::Object render;
    render.add("colorbar", false)
        .add("exposure", o.exposure)
        .add("gamma", o.gamma)
        .add("normalization", "max")
        .add("render_source", "csv_hits")
        .add("zero_count_color", json::Array{std::uint32_t{zero[0]}, std::uint32_t{zero[1]}, std::uint32_t{zero[2]}});
    json::Object root;
    root.add("detector", std::move(detector))
        .add("detector_response", std::move(response))
        .add("image", std::move(image))
        .add("render", std::move(render))
        .add("source", json::Object{}.add("n_particles", n_particles));
    return root;
}

}  // namespace

Result<void> render_from_csv(std::span<const std::string> args) {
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
    if (o.meta) {
        auto text = run_dir::read_file(*o.meta);
        if (!text) return fail(std::move(text.error()).context("Failed to read meta JSON"));
        nlohmann::json meta;
        try {
            meta = nlohmann::json::parse(*text);
        } catch (const std::exception& e) {
            return fail(Error(e.what()).context("Failed to parse meta JSON"));
        }
        auto size = size_from_meta(meta);
        if (!size) return fail(std::move(size.error()));
        det = *size;
        if (meta.is_object()) {
            const auto src = meta.find("source");
            if (src != meta.end() && src->is_object()) {
                const auto n = src->find("n_particles");
                if (n != src->end() && n->is_number_unsigned()) n_particles = n->get<std::uint64_t>();
            }
        }
    } else if (o.detector_width_mm && o.detector_height_mm) {
        det = {*o.detector_width_mm, *o.detector_height_mm};
    } else {
        return fail("Provide --meta or both --detector-width-mm and --detector-height-mm");
    }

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
    if (std::uint64_t{w_px} * h_px > kMaxImagePixels) {
        return fail(fmt::format("Image size {}×{} is too large ({} pixels; the limit is {})", w_px, h_px,
                                std::uint64_t{w_px} * h_px, kMaxImagePixels));
    }

    auto binned = bin_hits(*o.hits, w_px, h_px, det);
    if (!binned) return fail(std::move(binned.error()));
    log::info(kTarget, "Binned {} hits into {}×{} grid", binned->hits, w_px, h_px);

    imaging::DetectorGrid grid;
    grid.width_px = w_px;
    grid.height_px = h_px;
    grid.pixel_pitch_y_um = det.width_mm / w_px * 1000.0;
    grid.pixel_pitch_z_um = det.height_mm / h_px * 1000.0;
    auto processed = imaging::apply_detector_response(binned->counts, w_px, h_px, grid, o.response);
    if (!processed) return fail(std::move(processed.error()));

    imaging::RenderSettings settings;
    settings.output_size = std::pair{w_px, h_px};
    settings.gamma = o.gamma;
    settings.exposure = o.exposure;
    settings.colorbar = false;
    settings.write_sidecar = o.meta.has_value();
    settings.scale = o.scale;
    settings.colormap = o.colormap;
    const auto image = imaging::render_hitmap_f32(*processed, w_px, h_px, settings);

    const fs::path out = o.out ? fs::path(*o.out) : fs::path(*o.hits).replace_filename("radiograph.png");
    if (auto r = save_image(out, image); !r) return r;
    log::info(kTarget, "Wrote {}", debug(out));
    if (o.figure) {
        imaging::FigureInfo info;
        info.title = fmt::format("{} — {} hits binned", fs::path(*o.hits).filename().string(), binned->hits);
        info.width_mm = det.width_mm;
        info.height_mm = det.height_mm;
        if (auto r = write_figure(out, *processed, w_px, h_px, settings, info); !r) return r;
    }

    if (o.meta) {
        const fs::path side = out.parent_path() / (out.stem().string() + "_meta.json");
        const auto doc = sidecar(o, det, w_px, h_px, *processed, binned->hits, n_particles);
        if (auto r = imaging::write_sidecar(side, doc); !r) return r;
        log::info(kTarget, "Wrote sidecar to {}", debug(side));
    }
    return {};
}

}  // namespace tarvosk::cli::render
