// `tarvosk invert RUN_DIR|IMAGE -o OUT [...]`: the path-integrated magnetic
// field behind a radiograph, with an optional round trip through the engine.
#include "inversion/invert.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "cli/subcommands.hpp"
#include "common/format.hpp"

namespace tarvosk::cli {

namespace {

// The help text of `tarvosk invert`. It has to list the same options that the parser below
// accepts.
constexpr std::string_view kInvertHelp =
    "tarvosk invert — the path-integrated field behind a radiograph\n"
    "\n"
    "Usage:\n"
    "  tarvosk invert <run_dir|image> -o <out_dir> [options]\n"
    "\n"
    "Recovers ∫B⊥ dl (T·mm) on the object plane from the proton fluence: the linear\n"
    "method solves Poisson's equation for the deflection potential; the Monge–Ampère\n"
    "method solves proton number conservation exactly (Newton's method on a convex\n"
    "discretisation), valid while the proton map does not fold.\n"
    "\n"
    "Options:\n"
    "  -o, --output DIR              Output directory (inversion.h5, images/, metadata.json)\n"
    "  --method linear|monge-ampere  Solver (default monge-ampere)\n"
    "  --bin N                       Detector pixels per bin side (default: the smallest\n"
    "                                power of two that gives 1000 protons per bin)\n"
    "  --region Y0,Y1,Z0,Z1          Region used, mm in the object plane (default: the part\n"
    "                                of the detector the beam covers)\n"
    "  --reference analytic|RUN|IMG  Undeflected fluence I0: from the source model (default),\n"
    "                                a run without the field, or an image of the same grid\n"
    "  --mask FILE                   Pixels to leave out (non-zero; .npy, .h5 or .png of the\n"
    "                                image's shape); filled by solving Laplace's equation\n"
    "  --smooth-mm S                 Gaussian smoothing, sigma S mm in the object plane\n"
    "  --processed                   A run's processed counts instead of its raw counts\n"
    "  --object-mm X,Y,Z             The object's centre, when a run's field file is gone\n"
    "  --check                       Round trip: push the source through the recovered field\n"
    "                                (a `tarvosk run` into OUT/check) and compare the images\n"
    "  --check-protons N             Protons of the round trip (default: as many as the input)\n"
    "  --overwrite                   Replace an existing output directory\n"
    "\n"
    "An image from outside a run (.npy, .h5/.hdf5, 8- or 16-bit grey PNG) needs its geometry:\n"
    "  --source point|parallel       The kind of source\n"
    "  --source-object-mm L          Point source to object plane\n"
    "  --object-detector-mm L        Object plane to detector\n"
    "  --energy-MeV E                Proton kinetic energy\n"
    "  --pixel-um P | PY,PZ          Detector pixel pitch along y (columns) and z (rows)\n"
    "  --origin lower|upper          Row 0 at the most negative z (lower, default) or at the top\n"
    "  --dataset NAME                HDF5 dataset (default raw_counts, or the only 2-D one)\n"
    "\n"
    "Compare with the truth of a field file: tarvosk field line-integral FIELD --like\n"
    "OUT/inversion.h5 -o truth.h5.\n";

// Writes the text as it is and flushes it, so it appears before any later output.
void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The whole text must parse as a finite double. "1e3" is accepted, while "inf", " 1" and "1mm" are
// rejected.
Result<double> number(std::string_view option, std::string_view text) {
    double v = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(v)) {
        return fail(fmt::format("{} expects a number, got {}", option, debug(text)));
    }
    return v;
}

// Requires a whole number above zero. Zero fails explicitly, and `from_chars` into an unsigned
// type rejects a leading '-'.
Result<std::uint64_t> count(std::string_view option, std::string_view text) {
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || ptr != text.data() + text.size() || v == 0) {
        return fail(fmt::format("{} expects a positive integer, got {}", option, debug(text)));
    }
    return v;
}

// "a,b,c": exactly `n` numbers.
Result<std::vector<double>> numbers(std::string_view option, std::string_view text, std::size_t n) {
    // Each part goes through `number`, but its message is replaced by the list-level one that
    // names the expected count.
    std::vector<double> out;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        auto v = number(option, text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (!v)
            return fail(fmt::format("{} expects {} comma-separated numbers, got {}", option, n, debug(text)));
        out.push_back(*v);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (out.size() != n)
        return fail(fmt::format("{} expects {} comma-separated numbers, got {}", option, n, debug(text)));
    return out;
}

}  // namespace

// Fills an `InversionRequest` from the arguments, keeping the full `argv` in it, then hands the
// request to `inversion::invert` and prints its summary text. Parsing checks syntax and simple
// ranges; everything else is left to `invert`.
Result<int> run_invert_subcommand(std::span<const std::string> args, const std::vector<std::string>& argv) {
    inversion::InvertRequest req;
    req.argv = argv;
    std::optional<std::string> input, output;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            print(kInvertHelp);
            return 0;
        }
        // This list must match the branches below that read `value`. `--processed`, `--check` and
        // `--overwrite` take no value and are not in it.
        const bool takes_value = a == "-o" || a == "--output" || a == "--method" || a == "--bin" ||
                                 a == "--region" || a == "--reference" || a == "--mask" ||
                                 a == "--smooth-mm" || a == "--object-mm" || a == "--check-protons" ||
                                 a == "--source" || a == "--source-object-mm" ||
                                 a == "--object-detector-mm" || a == "--energy-MeV" || a == "--pixel-um" ||
                                 a == "--origin" || a == "--dataset";
        if (takes_value && i + 1 >= args.size()) return fail(fmt::format("{} requires a value", a));
        // Left empty for flags, so the branches for flags never read it.
        const std::string value = takes_value ? args[++i] : std::string();
        if (a == "-o" || a == "--output") {
            output = value;
        } else if (a == "--method") {
            auto m = inversion::parse_method(value);
            if (!m) return fail(std::move(m.error()));
            req.method = *m;
        } else if (a == "--bin") {
            auto n = count(a, value);
            if (!n) return fail(std::move(n.error()));
            // Values above 1024 are refused here, which also keeps the cast below within
            // `uint32_t`.
            if (*n > 1024) return fail(fmt::format("--bin {} is larger than the detector's grid", *n));
            req.prepare.bin = static_cast<std::uint32_t>(*n);
        } else if (a == "--region") {
            auto v = numbers(a, value, 4);
            if (!v) return fail(std::move(v.error()));
            // The four numbers are given in the order Y0, Y1, Z0, Z1.
            req.prepare.region = inversion::Region{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
        } else if (a == "--reference") {
            req.reference = value;
        } else if (a == "--mask") {
            req.mask = value;
        } else if (a == "--smooth-mm") {
            auto v = number(a, value);
            if (!v) return fail(std::move(v.error()));
            if (*v < 0.0) return fail(fmt::format("--smooth-mm must not be negative, got {}", debug(value)));
            req.prepare.smooth_mm = *v;
        } else if (a == "--object-mm") {
            auto v = numbers(a, value, 3);
            if (!v) return fail(std::move(v.error()));
            req.input.object_mm = imaging::Vec3d{(*v)[0], (*v)[1], (*v)[2]};
        } else if (a == "--check-protons") {
            auto n = count(a, value);
            if (!n) return fail(std::move(n.error()));
            req.check_protons = *n;
        } else if (a == "--source") {
            req.input.image.source = value;
        } else if (a == "--source-object-mm" || a == "--object-detector-mm" || a == "--energy-MeV") {
            auto v = number(a, value);
            if (!v) return fail(std::move(v.error()));
            auto& slot = a == "--source-object-mm"     ? req.input.image.source_object_mm
                         : a == "--object-detector-mm" ? req.input.image.object_detector_mm
                                                       : req.input.image.energy_MeV;
            slot = *v;
        } else if (a == "--pixel-um") {
            // A single number is tried first, and "10,12" fails that because of the comma. So "10"
            // gives (10, 10) and "10,12" gives (10, 12).
            auto one = number(a, value);
            if (one) {
                req.input.image.pixel_um = std::make_pair(*one, *one);
            } else {
                auto two = numbers(a, value, 2);
                if (!two)
                    return fail(
                        fmt::format("--pixel-um expects P or PY,PZ in micrometres, got {}", debug(value)));
                req.input.image.pixel_um = std::make_pair((*two)[0], (*two)[1]);
            }
        } else if (a == "--origin") {
            req.input.image.origin = value;
        } else if (a == "--dataset") {
            req.input.dataset = value;
        } else if (a == "--processed") {
            req.input.processed = true;
        } else if (a == "--check") {
            req.check = true;
        } else if (a == "--overwrite") {
            req.overwrite = true;
        } else if (a.starts_with('-')) {
            return fail(fmt::format("Unknown invert option {} (see tarvosk invert --help)", debug(a)));
        } else if (!input) {
            input = a;
        } else {
            // A second positional argument is an error here, unlike in `field line-integral`,
            // which ignores it.
            return fail(fmt::format("invert takes one input, got {} and {}", debug(*input), debug(a)));
        }
    }
    if (!input || !output) {
        return fail(
            "Usage: tarvosk invert <run_dir|image> -o <out_dir> [options]\nRun `tarvosk invert --help` for "
            "details.");
    }
    // Checked after every argument has been read, so the order of `--check` and `--check-protons`
    // on the command line does not matter.
    if (req.check_protons > 0 && !req.check) return fail("--check-protons needs --check");
    req.input.input = *input;
    req.output = *output;
    // All the work (reading the input, solving, and the optional round trip) happens in `invert`;
    // this function only reports its error or prints its summary.
    auto summary = inversion::invert(req);
    if (!summary) return fail(std::move(summary.error()));
    print(summary->text);
    return 0;
}

}  // namespace tarvosk::cli
