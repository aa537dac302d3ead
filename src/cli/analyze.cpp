/*
 * Runs the analyze subcommand in one of two ways: count statistics through inspect::analyze, or a
 * lineout with --lineout. The arguments are parsed by hand, not through the shared scanner. The
 * lineout path checks the command-line values first. It then reads metadata.json and the run
 * picture, which give the default quantity and plane. Next it reads the raw proton counts and an
 * optional undeflected model, and hands them to inspect::lineout. The result goes to a CSV table
 * and a PNG plot, and a summary is printed on stdout.
 */
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/subcommands.hpp"
#include "common/file_io.hpp"
#include "common/format.hpp"
#include "imaging/count_files.hpp"
#include "imaging/figure.hpp"
#include "inspect/inspect.hpp"
#include "inspect/lineout.hpp"
#include "inspect/run_picture.hpp"
#include "run_dir/layout.hpp"

namespace tarvosk::cli {

namespace fs = std::filesystem;

namespace {

// The parser below matches options by literal strings. This table only feeds unknown_option's list
// of valid options, and the help text is written out separately. A new option needs all three
// places.
constexpr OptionSpec kAnalyzeOptions[] = {
    {"--raw", "", "", "statistics of raw_counts.bin"},
    {"--lineout", "", "y=MM|z=MM", "a profile of the band through y (or z) = MM: CSV and PNG plot"},
    {"--width", "", "W", "the band's full width (0.5mm, 500um; default one pixel)"},
    {"--axis", "", "y|z", "the axis the profile runs along (default: the other one)"},
    {"--quantity", "", "counts|fluence|contrast", "what the lineout shows (default: the deck's [render])"},
    {"--axes", "", "detector|object", "the plane of its millimetres (default: the deck's [render])"},
    {"--out", "-o", "STEM", "write STEM.csv and STEM.png (default: the run's tables/ and images/)"},
    {"--help", "-h", "", "print this help and exit"}};
// No about text and no fixed help: the spec is only used for its name and options in error
// messages.
const CommandSpec kAnalyzeSpec{
    "analyze", "tarvosk analyze <run_dir> [--raw] [--lineout y=MM|z=MM ...]", "", kAnalyzeOptions, {}};

// The option strings exactly as given on the command line; run_lineout parses them. An empty
// optional means the deck's or the request's default applies.
struct LineoutOptions {
    std::string at;
    std::optional<std::string> width, axis, quantity, axes, out;
};

// "lineout_y_0mm", "lineout_z_-2.5mm".
std::string lineout_stem(const inspect::LineoutRequest& r) {
    // The letter is the fixed axis, not the direction the profile runs.
    return fmt::format("lineout_{}_{}mm", r.fixed == inspect::ImageAxis::Y ? 'y' : 'z', display(r.at_mm));
}

// Every command-line value is checked before any run file is read, so a malformed --width or
// --axis fails without touching the run directory.
Result<void> run_lineout(const fs::path& dir, const LineoutOptions& o) {
    // The request carries the fixed axis and its position, at_mm.
    auto request = inspect::parse_lineout(o.at);
    if (!request) return fail(std::move(request.error()));
    if (o.width) {
        auto w = inspect::parse_width_mm(*o.width);
        if (!w) return fail(std::move(w.error()));
        request->width_mm = *w;
    }
    // --axis only checks the request and never changes it: the profile always runs along the axis
    // that is not fixed.
    if (o.axis) {
        if (*o.axis != "y" && *o.axis != "z") {
            return fail(fmt::format("--axis expects y or z, got {}", debug(*o.axis)));
        }
        const bool along_y = *o.axis == "y";
        // For example, --lineout y=2 --axis y fails, because y is held fixed and the profile runs
        // along z.
        if (along_y == (request->fixed == inspect::ImageAxis::Y)) {
            return fail(fmt::format("--lineout {} holds {} fixed: its profile runs along {}, not {}", o.at,
                                    along_y ? 'y' : 'z', along_y ? 'z' : 'y', *o.axis));
        }
    }
    auto metadata = inspect::read_metadata(dir);
    if (!metadata) return fail(std::move(metadata.error()));
    // counts_format is needed because its raw shape gives the row and column counts used to read
    // raw_counts.bin.
    if (!metadata->counts_format) return fail("metadata.json has no counts_format — was this run completed?");
    auto picture = inspect::read_run_picture(dir, *metadata);
    if (!picture) return fail(std::move(picture.error()));
    // Defaults come from the run's picture, and from counts in the detector plane when it names
    // none. --quantity and --axes then override them.
    request->quantity = picture->quantity.value_or(imaging::Quantity::Counts);
    request->axes = picture->axes.value_or(imaging::AxesPlane::Detector);
    if (o.quantity) {
        auto q = imaging::parse_quantity(std::string_view(*o.quantity));
        if (!q) return fail(std::move(q.error()));
        request->quantity = *q;
    }
    if (o.axes) {
        auto a = imaging::parse_axes(std::string_view(*o.axes));
        if (!a) return fail(std::move(a.error()));
        request->axes = *a;
    }

    // Proton counts: the Poisson error needs them before any detector response.
    const auto& shape = metadata->counts_format->raw.shape;
    const std::uint32_t rows = shape[0], cols = shape[1];
    const fs::path counts_path = run_dir::Layout(dir).raw_counts();
    auto counts = imaging::read_count_file(counts_path, rows, cols, false);
    if (!counts) return fail(std::move(counts.error()));
    // The lineout image takes the counts as floats.
    const std::vector<float> protons(counts->begin(), counts->end());
    std::vector<double> i0;
    // i0 stays empty when there is no undeflected model. Its emptiness is passed to lineout_csv as
    // the third argument.
    if (auto model = inspect::run_undeflected(*picture, rows, cols)) i0 = std::move(*model);
    inspect::LineoutImage image{protons, i0, rows, cols, picture->width_mm, picture->height_mm, {}};
    // Object-plane geometry is read only for object axes. Otherwise image.object keeps its
    // value-initialized default, and plane_frame receives that.
    if (request->axes == imaging::AxesPlane::Object) {
        auto object = inspect::run_object_plane(dir, *metadata, *picture);
        if (!object) return fail(std::move(object.error()));
        image.object = *object;
    }
    auto line = inspect::lineout(image, *request);
    if (!line)
        return fail(
            std::move(line.error()).context(fmt::format("Cannot take the lineout of {}", debug(dir))));

    // With -o, both files are STEM plus an extension, relative to the working directory. Without
    // it, they go under the run's tables/ and images/ with the same lineout_stem name.
    const fs::path csv =
        o.out ? fs::path(*o.out + ".csv") : dir / "tables" / (lineout_stem(*request) + ".csv");
    const fs::path png =
        o.out ? fs::path(*o.out + ".png") : dir / "images" / (lineout_stem(*request) + ".png");
    // Errors from creating directories are ignored here; a directory that cannot be made shows up
    // as the write failure that follows.
    for (const fs::path& p : {csv, png}) {
        std::error_code ec;
        if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    }
    // The CSV is written before the plot, so a failed PNG still leaves the CSV in place.
    if (auto r = replace_file(csv, inspect::lineout_csv(*line, request->quantity, !i0.empty())); !r) {
        return fail(std::move(r.error()).context(fmt::format("Cannot write {}", debug(csv))));
    }

    const imaging::PlaneFrame frame =
        imaging::plane_frame(request->axes, image.object, image.width_mm, image.height_mm);
    // along_z means y is the fixed axis. That is why the title and summary print 'y' for the fixed
    // coordinate in that case.
    const bool along_z = line->along == inspect::ImageAxis::Z;
    imaging::LinePlot plot;
    plot.title =
        fmt::format("{} — lineout {} = {} mm (band {} to {} mm)", picture->deck_name, along_z ? 'y' : 'z',
                    display(request->at_mm), fixed(line->band_lo_mm, 3), fixed(line->band_hi_mm, 3));
    plot.x_label = along_z ? frame.z_label : frame.y_label;
    plot.y_label = imaging::quantity_label(request->quantity, request->axes) + ", ±1σ Poisson";
    plot.x = line->position_mm;
    plot.y = line->value;
    plot.sigma = line->sigma;
    // Every quantity except contrast sets from_zero.
    plot.from_zero = request->quantity != imaging::Quantity::Contrast;
    if (auto r = imaging::write_line_plot_png(png, plot); !r) {
        return fail(std::move(r.error()).context(fmt::format("Cannot write {}", debug(png))));
    }
    // Printed only after both files are written.
    std::fputs(
        fmt::format("Lineout {} = {} mm ({} pixel{} wide, {} to {} mm, {} plane), {} along {}: {} points\n"
                    "  CSV: {}\n  PNG: {}\n",
                    along_z ? 'y' : 'z', display(request->at_mm), line->band_pixels,
                    line->band_pixels == 1 ? "" : "s", fixed(line->band_lo_mm, 3), fixed(line->band_hi_mm, 3),
                    imaging::axes_name(request->axes), imaging::quantity_name(request->quantity),
                    along_z ? 'z' : 'y', line->position_mm.size(), csv.string(), png.string())
            .c_str(),
        stdout);
    return {};
}

}  // namespace

// analyze <run_dir> [--raw] | <run_dir> --lineout y=MM [--width W] [--axis z] [--quantity Q] [--axes A] [-o
// STEM]; later positionals are ignored, an unknown option is an error.
Result<int> run_analyze_subcommand(std::span<const std::string> args) {
    std::optional<std::string> dir;
    bool raw = false;
    std::optional<LineoutOptions> lineout;
    LineoutOptions values;
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help answers at once, even after arguments that would be reported as unknown. An
        // option's value is taken before this check, so "--width -h" makes "-h" the width.
        if (a == "-h" || a == "--help") {
            std::fputs(
                "tarvosk analyze <run_dir> [--raw]\n"
                "  Compute count statistics from processed_counts.bin (default) or raw_counts.bin.\n"
                "tarvosk analyze <run_dir> --lineout y=MM|z=MM [--width W] [--axis y|z]\n"
                "                [--quantity counts|fluence|contrast] [--axes detector|object] [-o STEM]\n"
                "  Profile of the band of width W (default one pixel) through y (or z) = MM, from the\n"
                "  proton counts, with its Poisson error: STEM.csv and a plot STEM.png (default\n"
                "  tables/lineout_y_MMmm.csv and images/lineout_y_MMmm.png in the run directory).\n",
                stdout);
            return 0;
        }
        const bool takes_value = a == "--lineout" || a == "--width" || a == "--axis" || a == "--quantity" ||
                                 a == "--axes" || a == "--out" || a == "-o";
        if (takes_value) {
            // A value-taking option as the last argument is an error.
            if (i + 1 >= args.size()) return fail(fmt::format("{} expects a value", a));
            // The next argument is taken verbatim, even if it starts with a dash.
            const std::string& v = args[++i];
            if (a == "--lineout") {
                values.at = v;
                lineout = values;
            } else if (a == "--width") {
                values.width = v;
            } else if (a == "--axis") {
                values.axis = v;
            } else if (a == "--quantity") {
                values.quantity = v;
            } else if (a == "--axes") {
                values.axes = v;
            } else {
                values.out = v;
            }
        } else if (a == "--raw") {
            raw = true;
        } else if (!a.starts_with('-')) {
            // The first positional is the run directory; later ones are ignored.
            if (!dir) dir = a;
        } else {
            // Unknown options are gathered and reported together once the scan is through.
            unknown.push_back(a);
        }
    }
    // Unknown options are reported before a missing run directory.
    if (!unknown.empty()) return fail(unknown_option(kAnalyzeSpec, unknown));
    if (!dir) return fail("Usage: tarvosk analyze <run_dir> [--raw]");
    // With --lineout, --raw has no effect.
    if (lineout) {
        values.at = lineout->at;
        if (auto r = run_lineout(*dir, values); !r) return fail(std::move(r.error()));
        return 0;
    }
    // Lineout options without --lineout are refused rather than silently ignored.
    if (values.width || values.axis || values.quantity || values.axes || values.out) {
        return fail("--width, --axis, --quantity, --axes and --out belong to --lineout");
    }
    // raw selects raw_counts.bin instead of processed_counts.bin, as the help text says.
    if (auto r = inspect::analyze(*dir, raw); !r) return fail(std::move(r.error()));
    return 0;
}

}  // namespace tarvosk::cli
