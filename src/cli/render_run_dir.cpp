// `render <run_dir>`: the stored count array of a finished run, rendered with
// new or stored display settings.
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "cli/args.hpp"
#include "cli/render.hpp"
#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "imaging/colormap.hpp"
#include "imaging/exports.hpp"
#include "imaging/hitmap.hpp"
#include "inspect/counts.hpp"
#include "inspect/inspect.hpp"
#include "inspect/run_picture.hpp"
#include "run_dir/layout.hpp"
#include "run_dir/provenance.hpp"
#include "setup/simulation.hpp"

namespace tarvosk::cli::render {

namespace fs = std::filesystem;

namespace {

struct RunDirOptions {
    bool raw = false;
    std::optional<imaging::Colormap> colormap;
    std::optional<imaging::Scale> scale;
    std::optional<float> gamma;
    std::optional<float> exposure;
    std::optional<std::string> out;
    bool figure = false;
    bool counts_given = false;         // --counts on the command line
    std::optional<std::uint32_t> bin;  // --bin N: N x N blocks of the raw counts summed
    std::optional<imaging::Quantity> quantity;
    std::optional<imaging::AxesPlane> axes;
};

// The options of the run-directory mode, as an unknown option lists them.
constexpr OptionSpec kRunDirOptions[] = {
    {"--counts", "", "raw|processed", ""},
    {"--colormap", "-c", "NAME", ""},
    {"--scale", "-s", "NAME", ""},
    {"--gamma", "", "G", ""},
    {"--exposure", "", "E", ""},
    {"--out", "-o", "PNG", ""},
    {"--figure", "", "", ""},
    {"--bin", "", "N", ""},
    {"--quantity", "", "counts|fluence|contrast", ""},
    {"--axes", "", "detector|object", ""},
};
const CommandSpec kRunDirSpec{"render", "", "", kRunDirOptions, {}};

// Options in order, skipping every argument equal to the directory argument; an
// option takes the next argument as its value; the last occurrence wins.
Result<RunDirOptions> parse_options(std::string_view dir_arg, std::span<const std::string> all) {
    // Every argument equal to the directory argument is dropped, even when it follows an option as
    // its value: with the directory `out`, `render out -o out` leaves just `-o`, which then has no
    // value and so leaves `out` unset.
    std::vector<std::string_view> args;
    for (const auto& a : all) {
        if (a != dir_arg) args.push_back(a);
    }
    RunDirOptions o;
    // A single pass: `i` advances one extra step whenever an option consumes its value, so a value
    // is never itself read as an option.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--figure") {
            o.figure = true;
            continue;
        }
        const bool is_option = a == "--counts" || a == "--colormap" || a == "-c" || a == "--scale" ||
                               a == "-s" || a == "--gamma" || a == "--exposure" || a == "--out" ||
                               a == "-o" || a == "--bin" || a == "--quantity" || a == "--axes";
        if (!is_option) {
            // Further positionals are ignored; an option of another mode or a typo is not.
            if (a.starts_with('-')) return fail(unknown_option(kRunDirSpec, a));
            continue;
        }
        std::optional<std::string_view> value;
        // An option in last place gets no value; `--counts` and `--bin` then fail, while
        // `--gamma`, `--exposure` and `--out` are simply left unset.
        if (i + 1 < args.size()) value = args[++i];
        if (a == "--counts") {
            // An empty optional compares unequal to both literals, so a missing value is reported
            // here rather than being read as processed.
            if (value != "raw" && value != "processed") {
                return fail(fmt::format("--counts expects raw|processed, got {}", debug(value)));
            }
            o.raw = value == "raw";
            o.counts_given = true;
        } else if (a == "--bin") {
            const auto n = value ? parse_f64(*value) : std::nullopt;
            // The value must be a whole number from 1 to 65536, which also fits the `uint32_t`
            // cast. For example, "4" gives 4, while "2.5" fails the floor test and "0" fails the
            // range. NaN fails too, because the negated comparison is true for it.
            if (!n || !(*n >= 1.0 && *n <= 65536.0) || *n != std::floor(*n)) {
                return fail(
                    fmt::format("--bin expects a whole number of pixels from 1 up, got {}", debug(value)));
            }
            o.bin = static_cast<std::uint32_t>(*n);
        } else if (a == "--quantity") {
            auto q = imaging::parse_quantity(value);
            if (!q) return fail(std::move(q.error()));
            o.quantity = *q;
        } else if (a == "--axes") {
            auto x = imaging::parse_axes(value);
            if (!x) return fail(std::move(x.error()));
            o.axes = *x;
        } else if (a == "--colormap" || a == "-c") {
            auto c = imaging::parse_colormap(value);
            if (!c) return fail(std::move(c.error()));
            o.colormap = *c;
        } else if (a == "--scale" || a == "-s") {
            auto s = imaging::parse_scale(value);
            if (!s) return fail(std::move(s.error()));
            o.scale = *s;
        } else if (a == "--gamma") {
            o.gamma = value ? parse_f32(*value) : std::nullopt;
        } else if (a == "--exposure") {
            o.exposure = value ? parse_f32(*value) : std::nullopt;
        } else {
            // Only `--out` and `-o` are left in `is_option` at this point.
            o.out = value ? std::optional<std::string>(*value) : std::nullopt;
        }
    }
    return o;
}

}  // namespace

// The figure's title and axes from the run's resolved_config.json (detector
// size, source) and its deck copy's `name`; what is missing is left out.
imaging::FigureInfo run_figure_info(const fs::path& dir, const run_dir::RunMetadata& metadata) {
    imaging::FigureInfo info;
    // The title falls back to the run name from metadata. It changes only if the deck copy loads
    // and sets `outputs.name`, and a failed load is ignored.
    std::string name = metadata.run.run_name;
    if (metadata.outputs.input_deck) {
        setup::LoadOptions options;
        options.run = false;
        auto copy = setup::load(dir / *metadata.outputs.input_deck, {}, options, setup::Stage::Read);
        if (copy && copy->outputs.name) name = *copy->outputs.name;
    }
    info.title = name;
    auto text = read_regular_file(run_dir::Layout(dir).resolved_config(), kMaxJsonBytes);
    if (!text) return info;
    // Parsing runs with exceptions off, so malformed JSON produces a discarded value and the info
    // keeps only its title.
    const auto config = nlohmann::json::parse(text->begin(), text->end(), nullptr, false);
    if (config.is_discarded()) return info;
    // Yields a number only when `a`, `a.b` and a numeric value all exist, so absent or non-numeric
    // fields become nullopt instead of throwing.
    const auto number = [](const nlohmann::json& j, const char* a, const char* b) -> std::optional<double> {
        if (!j.contains(a) || !j[a].contains(b) || !j[a][b].is_number()) return std::nullopt;
        return j[a][b].get<double>();
    };
    // Metres are converted to millimetres (0.024 m → 24 mm), and a missing field gives 0 mm.
    info.width_mm = number(config, "detector", "width_m").value_or(0.0) * 1000.0;
    info.height_mm = number(config, "detector", "height_m").value_or(0.0) * 1000.0;
    const auto energy = number(config, "source", "particle_energy_mev");
    const auto n = number(config, "source", "n_particles");
    std::string type = "?";
    if (config.contains("source") && config["source"].contains("geometry") &&
        config["source"]["geometry"].contains("type") && config["source"]["geometry"]["type"].is_string()) {
        type = config["source"]["geometry"]["type"].get<std::string>();
    }
    // The full title needs both the energy and the particle count; otherwise it stays the bare
    // name. The type is "?" when the geometry type is missing or not a string.
    if (energy && n) {
        info.title =
            imaging::figure_title(name, type, static_cast<float>(*energy), static_cast<std::uint64_t>(*n));
    }
    return info;
}

Result<void> render_from_run_dir(std::string_view dir_arg, std::span<const std::string> args) {
    auto options = parse_options(dir_arg, args);
    if (!options) return fail(std::move(options.error()));
    RunDirOptions& o = *options;
    // `--bin` forces the raw counts, but only after rejecting an explicit `--counts processed`
    // that contradicts it.
    if (o.bin) {
        // Binning sums protons: it starts from the raw counts.
        if (o.counts_given && !o.raw) {
            return fail("--bin sums the raw counts (counts/raw_counts.bin); leave out --counts processed");
        }
        o.raw = true;
    }
    // Display values are checked before any file in the run is read.
    if (auto r = check_display_options(o.gamma, o.exposure); !r) return r;
    const fs::path dir(dir_arg);

    auto metadata = inspect::read_metadata(dir);
    if (!metadata) return fail(std::move(metadata.error()));
    if (!metadata->counts_format) return fail("metadata.json has no counts_format — was this run completed?");

    // The quantity and axes: the command line, then the deck's [render] table, then counts on the detector.
    std::optional<inspect::RunPicture> picture;
    // Reads and caches the run picture on first call. Later code dereferences `picture` only when
    // the quantity is not counts or the axes are object, and both of those cases need this read to
    // have succeeded.
    auto read_picture = [&]() -> Result<void> {
        if (picture) return {};
        auto p = inspect::read_run_picture(dir, *metadata);
        if (!p) return fail(std::move(p.error()));
        picture = std::move(*p);
        return {};
    };
    imaging::Quantity quantity = imaging::Quantity::Counts;
    imaging::AxesPlane axes = imaging::AxesPlane::Detector;
    // Precedence works like this: with no `--quantity` and a deck that says fluence, fluence is
    // used. If the picture cannot be read, that failure matters only when the command line asked
    // for a non-default quantity or axes.
    if (auto r = read_picture(); r) {
        quantity = o.quantity.value_or(picture->quantity.value_or(quantity));
        axes = o.axes.value_or(picture->axes.value_or(axes));
    } else if (o.quantity.value_or(quantity) != imaging::Quantity::Counts ||
               o.axes.value_or(axes) != imaging::AxesPlane::Detector) {
        return r;
    }
    // Fluence and contrast count protons: the raw counts unless --counts says otherwise.
    if (quantity != imaging::Quantity::Counts && !o.counts_given) o.raw = true;

    const std::string rel(o.raw ? run_dir::layout::kRawCounts : run_dir::layout::kProcessedCounts);
    const auto& shape = (o.raw ? metadata->counts_format->raw : metadata->counts_format->processed).shape;
    // Shape is [rows, cols] with 4 bytes per value, so a 512×512 array expects 1048576 bytes.
    std::uint64_t rows = shape[0], cols = shape[1];
    const std::uint64_t expected = rows * cols * 4;
    const fs::path path = dir / rel;

    auto file = open_regular_file(path);
    if (!file) return fail(std::move(file.error()).context(fmt::format("Cannot read {}", debug(path))));
    const std::uint64_t actual = file->size;
    const auto size_mismatch = [&](std::uint64_t found) {
        return fail(
            fmt::format("{} size does not match metadata shape [{}, {}]:\n  expected {} bytes ({}×{} × 4), "
                        "found {} bytes",
                        rel, rows, cols, expected, rows, cols, found));
    };
    // The file size is checked against the metadata shape before the pixel limit is applied and
    // before any buffer is allocated.
    if (actual != expected) return size_mismatch(actual);
    if (rows * cols > kMaxImagePixels) {
        return fail(fmt::format("Image size {}×{} is too large ({} pixels; the limit is {})", cols, rows,
                                rows * cols, kMaxImagePixels));
    }

    std::string bytes(static_cast<std::size_t>(expected), '\0');
    auto got = read_full(file->fd.get(), bytes.data(), bytes.size());
    if (!got) return fail(std::move(got.error()).context(fmt::format("Cannot read {}", debug(path))));
    // A short read after a matching size at open is reported as the same size mismatch, using the
    // byte count actually read.
    if (*got != expected) return size_mismatch(*got);  // changed since it was opened
    file->fd.reset();
    std::vector<float> values;
    values.reserve(rows * cols);
    // Raw words are integer counts converted to float. Processed words are reinterpreted bit for
    // bit as floats.
    for (std::uint32_t w : inspect::le_words(bytes)) {
        values.push_back(o.raw ? static_cast<float>(w) : std::bit_cast<float>(w));
    }
    log::info(kTarget, "Loaded {} ({} × {} pixels, {} values)", rel, rows, cols, values.size());
    std::string source = rel;
    // A bin of 1 leaves the data untouched. Otherwise the dimensions are floor-divided to match
    // the binned grid, so 1000 columns with `--bin 3` become 333.
    if (o.bin && *o.bin > 1) {
        auto binned = imaging::bin_counts(values, static_cast<std::uint32_t>(cols),
                                          static_cast<std::uint32_t>(rows), *o.bin);
        if (!binned) return fail(std::move(binned.error()));
        values = std::move(*binned);
        rows /= *o.bin;
        cols /= *o.bin;
        source = fmt::format("{} binned {} × {}", rel, *o.bin, *o.bin);
        log::info(kTarget, "Binned {} × {} pixels into one: {} × {} pixels", *o.bin, *o.bin, rows, cols);
    }

    // The command line wins, then the stored render record, then the defaults.
    const auto& stored = metadata->render;
    imaging::RenderSettings settings;
    settings.colormap = imaging::Colormap::RcfFilm;
    settings.scale = imaging::Scale::Log;
    if (stored) {
        if (auto c = imaging::parse_colormap(std::string_view(stored->colormap))) settings.colormap = *c;
        if (auto s = imaging::parse_scale(std::string_view(stored->scale))) settings.scale = *s;
    }
    if (o.colormap) settings.colormap = *o.colormap;
    if (o.scale) settings.scale = *o.scale;
    // Gamma comes from the command line, then the stored record, then 0.5; exposure falls back the
    // same way to 1.0.
    settings.gamma = o.gamma ? *o.gamma : stored ? stored->gamma : 0.5f;
    settings.exposure = o.exposure ? *o.exposure : stored ? stored->exposure : 1.0f;
    settings.colorbar = false;
    settings.write_sidecar = false;
    // The output is one image pixel per (possibly binned) value, with columns as the width.
    settings.output_size = std::pair{static_cast<std::uint32_t>(cols), static_cast<std::uint32_t>(rows)};
    settings.quantity = quantity;
    settings.axes = axes;

    imaging::FigureInfo figure_info;
    // Figure text is loaded only for `--figure`, but the object plane is attached for object axes
    // whatever the case, because the pixel area below depends on it.
    if (o.figure) figure_info = run_figure_info(dir, *metadata);
    if (axes == imaging::AxesPlane::Object) {
        auto object = inspect::run_object_plane(dir, *metadata, *picture);
        if (!object) return fail(std::move(object.error()));
        figure_info.object = *object;
    }
    if (quantity != imaging::Quantity::Counts) {
        std::vector<double> i0;
        // Contrast needs an undeflected model sized rows×cols, while fluence passes an empty `i0`.
        if (quantity == imaging::Quantity::Contrast) {
            auto model = inspect::run_undeflected(*picture, static_cast<std::uint32_t>(rows),
                                                  static_cast<std::uint32_t>(cols));
            if (!model) return fail(std::move(model.error()));
            i0 = std::move(*model);
        }
        const double area =
            imaging::pixel_area_mm2(axes, figure_info.object, picture->width_mm, picture->height_mm,
                                    static_cast<std::uint32_t>(cols), static_cast<std::uint32_t>(rows));
        auto shown = imaging::quantity_values(quantity, values, i0, area);
        if (!shown) return fail(std::move(shown.error()));
        values = std::move(*shown);
        // `source` accumulates each transformation, so a binned fluence render records the file,
        // the binning and the quantity name.
        source = fmt::format("{} as {}", source, imaging::quantity_name(quantity));
    }

    const auto image = imaging::render_quantity(values, static_cast<std::uint32_t>(cols),
                                                static_cast<std::uint32_t>(rows), settings);
    // Without `--out`, the image goes to the run's own radiograph path, which is what makes the
    // metadata update below apply.
    const fs::path out = o.out ? fs::path(*o.out) : run_dir::Layout(dir).radiograph_png();
    if (auto r = save_image(out, image); !r) return r;
    log::info(kTarget, "Saved radiograph to {}", out.string());
    if (o.figure) {
        // The figure is written after the PNG, from the same values, dimensions and settings.
        if (auto r = write_figure(out, values, static_cast<std::uint32_t>(cols),
                                  static_cast<std::uint32_t>(rows), settings, figure_info);
            !r) {
            return r;
        }
    }

    if (o.out) return {};  // a custom output leaves the run's record alone
    // The effective settings are recorded so that a later render with no display options
    // reproduces them through the stored-record fallback above.
    metadata->render = run_dir::RenderProvenance{source, std::string(imaging::scale_name(settings.scale)),
                                                 std::string(imaging::colormap_name(settings.colormap)),
                                                 settings.gamma, settings.exposure};
    // The whole metadata.json is rewritten from the in-memory record, with only its render entry
    // changed.
    if (auto r = json::replace_file(run_dir::Layout(dir).metadata(), json::to_pretty(metadata->to_json()));
        !r) {
        return fail(std::move(r.error()).context("Failed to write updated metadata.json"));
    }
    log::info(kTarget, "Updated metadata.json render provenance  (source: {})", source);
    return {};
}

}  // namespace tarvosk::cli::render
