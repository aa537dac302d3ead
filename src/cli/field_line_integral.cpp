// `tarvosk field line-integral`: the true ∫B dl of a field file along straight
// proton rays, on the grid of an inversion or of the user's choosing.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "cli/field_commands.hpp"
#include "common/format.hpp"
#include "imaging/map_h5.hpp"
#include "imaging/undeflected.hpp"
#include "inversion/line_integral.hpp"
#include "loaders/field/field_data.hpp"
#include "run_dir/provenance.hpp"

namespace tarvosk::cli::field_commands {

namespace {

namespace field = loaders::field;

// The help text of the command. `--like` excludes every plane and grid option, but `--scale-B` may
// go with it and then replaces the inversion's field scale.
constexpr std::string_view kLineIntegralHelp =
    "tarvosk field line-integral <file.bfld> -o <out.h5> [options]\n"
    "\n"
    "Integrates B along straight proton rays through the field box and writes\n"
    "int_B_y, int_B_z and int_B_magnitude (T·mm) on a grid of the object plane,\n"
    "laid out as `tarvosk invert` writes inversion.h5, so the two compare directly.\n"
    "\n"
    "Rays (one of):\n"
    "  --like INVERSION.h5           The rays, plane and grid of an inversion (and its field scale)\n"
    "  --source point:X,Y,Z          From a point source at X,Y,Z mm\n"
    "  --source parallel:DX,DY,DZ    Parallel along the direction DX,DY,DZ\n"
    "The plane (with --source):\n"
    "  --center-mm X,Y,Z             A point on it (default: the field box centre)\n"
    "  --normal X,Y,Z                Its normal (default: the beam axis through the box centre)\n"
    "  --up X,Y,Z                    Its y axis before projection (default 0,1,0)\n"
    "  --extent-mm HY,HZ             Half sizes of the grid (default: the box's)\n"
    "  --bins N | NY,NZ              Bins along y and z (default 128)\n"
    "  --scale-B S                   Multiply the field by S (default 1, or the inversion's run's)\n";

// Splits `text` at every comma and requires each part to be a complete, finite number, then
// requires exactly `n` parts. For example, "1,2" with n = 3 parses both values and then fails on
// the count, while "1,,2" fails on the empty middle part.
Result<std::vector<double>> parse_numbers(std::string_view option, std::string_view text, std::size_t n) {
    std::vector<double> out;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        // When no comma follows, `substr(start, npos)` takes the rest of the text.
        const std::string_view part =
            text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        double v = 0.0;
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        // The pointer check rejects trailing text such as "1x". `from_chars` also accepts "inf"
        // and "nan", so `isfinite` rejects those. Leading spaces and '+' are not accepted by
        // `from_chars` at all.
        if (ec != std::errc{} || ptr != part.data() + part.size() || !std::isfinite(v)) {
            return fail(fmt::format("{} expects {} comma-separated numbers, got {}", option, n, debug(text)));
        }
        out.push_back(v);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Checked only after every part has parsed, so a well-formed list of the wrong length gets the
    // same message as a malformed one.
    if (out.size() != n)
        return fail(fmt::format("{} expects {} comma-separated numbers, got {}", option, n, debug(text)));
    return out;
}

}  // namespace

// Reads the options, builds a ray grid either from an inversion file (`rays_like`) or from a
// source and plane (`rays_for`), and applies any `--scale-B`. It then integrates the field over
// that grid, writes the three layers with their provenance and geometry attributes, and prints
// where the magnitude peaks.
Result<int> line_integral(std::span<const std::string> args) {
    // A repeated option keeps its last value.
    std::optional<std::string> file, out, like, source, center, normal, up, extent, bins, scale;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            print(std::string(kLineIntegralHelp));
            return 0;
        }
        // Maps each value-taking option to its storage; nullptr means the argument is either a
        // positional argument or an unknown option.
        std::optional<std::string>* slot = a == "-o" || a == "--output" ? &out
                                           : a == "--like"              ? &like
                                           : a == "--source"            ? &source
                                           : a == "--center-mm"         ? &center
                                           : a == "--normal"            ? &normal
                                           : a == "--up"                ? &up
                                           : a == "--extent-mm"         ? &extent
                                           : a == "--bins"              ? &bins
                                           : a == "--scale-B"           ? &scale
                                                                        : nullptr;
        if (slot) {
            if (i + 1 >= args.size()) return fail(fmt::format("{} requires a value", a));
            *slot = args[++i];
        } else if (a.starts_with('-')) {
            return fail(fmt::format("Unknown option {} (see tarvosk field line-integral --help)", debug(a)));
        } else if (!file) {
            file = a;
        }
    }
    if (!file || !out || (!like && !source)) {
        return fail(
            "Usage: tarvosk field line-integral <file.bfld> -o <out.h5> (--like <inversion.h5> | --source "
            "point:X,Y,Z | --source parallel:DX,DY,DZ)");
    }
    // `--scale-B` is not in this list because it is allowed together with `--like`.
    if (like && (source || center || normal || up || extent || bins)) {
        return fail(
            "--like takes the rays and the grid from the inversion; it cannot be combined with --source, "
            "--center-mm, --normal, --up, --extent-mm or --bins");
    }
    // The field is loaded before the rays because `rays_for` receives it, and the help says the
    // plane defaults come from the field box.
    auto f = field::FieldData::load(*file);
    if (!f) return fail(std::move(f.error()));
    // Starts as a failure so that `setup` holds a value before either branch assigns the real
    // result.
    Result<inversion::RayGrid> setup = fail("no rays");
    if (like) {
        setup = inversion::rays_like(*like);
    } else {
        inversion::RaySetup wanted;
        wanted.source = *source;
        // An option that was not given leaves its slot empty, so `rays_for` applies its default
        // for it.
        const auto vec3 = [](std::string_view option, const std::optional<std::string>& text,
                             std::optional<imaging::Vec3d>& slot) -> Result<void> {
            if (!text) return {};
            auto v = parse_numbers(option, *text, 3);
            if (!v) return fail(std::move(v.error()));
            slot = imaging::Vec3d{(*v)[0], (*v)[1], (*v)[2]};
            return {};
        };
        // All three are parsed before any result is checked. The first error in the order
        // `--center-mm`, `--normal`, `--up` is the one reported.
        for (auto r : {vec3("--center-mm", center, wanted.center_mm), vec3("--normal", normal, wanted.normal),
                       vec3("--up", up, wanted.up)}) {
            if (!r) return fail(std::move(r.error()));
        }
        if (extent) {
            auto e = parse_numbers("--extent-mm", *extent, 2);
            if (!e) return fail(std::move(e.error()));
            wanted.extent_mm = std::array<double, 2>{(*e)[0], (*e)[1]};
        }
        // First tried as one number for both axes, then as two. For example, "64" gives 64×64 and
        // "64,32" gives `bins_y` 64 and `bins_z` 32.
        if (bins) {
            auto one = parse_numbers("--bins", *bins, 1);
            auto two = one ? one : parse_numbers("--bins", *bins, 2);
            if (!two) return fail(fmt::format("--bins expects N or NY,NZ, got {}", debug(*bins)));
            // With a single number, `front` and `back` are the same element.
            const double by = two->front(), bz = two->back();
            // Written as a negated range so that any value outside [2, 4096] fails. The floor
            // comparison rejects fractions: "2.5" fails, while "3.0" passes as 3.
            if (!(by >= 2 && bz >= 2 && by <= 4096 && bz <= 4096) || by != std::floor(by) ||
                bz != std::floor(bz)) {
                return fail(fmt::format("--bins expects whole numbers from 2 to 4096, got {}", debug(*bins)));
            }
            wanted.bins_y = static_cast<std::uint32_t>(by);
            wanted.bins_z = static_cast<std::uint32_t>(bz);
        }
        setup = inversion::rays_for(*f, wanted, "--source");
    }
    if (!setup) return fail(std::move(setup.error()));
    // Applied after either branch, so it overrides both the default of 1 and the scale taken from
    // an inversion.
    if (scale) {
        auto s = parse_numbers("--scale-B", *scale, 1);
        if (!s) return fail(std::move(s.error()));
        setup->scale_b = s->front();
    }
    const inversion::Rays& rays = setup->rays;
    const inversion::Grid& grid = setup->grid;
    const std::string& described = setup->described;
    const double scale_b = setup->scale_b;
    const auto result = inversion::line_integral_map(*f, *setup);
    imaging::MapFile map;
    // One y coordinate per column and one z coordinate per row, taken from the grid's centres.
    for (std::uint32_t c = 0; c < grid.cols; ++c) map.y_mm.push_back(grid.y(c));
    for (std::uint32_t r = 0; r < grid.rows; ++r) map.z_mm.push_back(grid.z(r));
    const auto& magnitude = result.magnitude;
    // The search starts at 0 with a strict `>`. If no cell exceeds zero, it reports 0 at the first
    // cell. Among equal maxima, the first one found is kept.
    double top = 0.0;
    std::size_t at = 0;
    // Cells are stored row by row (index = row × cols + col), which the print below decodes. For
    // example, with 128 columns, index 300 is column 44, row 2.
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (magnitude[i] > top) {
            top = magnitude[i];
            at = i;
        }
    }
    map.layers = {{"int_B_y", "T·mm", result.integrals.int_b_y},
                  {"int_B_z", "T·mm", result.integrals.int_b_z},
                  {"int_B_magnitude", "T·mm", magnitude}};
    // If the hash cannot be computed, the attribute is written as an empty string instead of
    // stopping the command.
    auto sha = run_dir::sha256_file(*file);
    // Positions are recorded in metres and the grid axes in millimetres, as the attribute names
    // and the units note state.
    map.attributes = {{"field_file", *file},
                      {"field_sha256", sha ? *sha : std::string()},
                      {"rays", described},
                      {"source_type", std::string(rays.parallel ? "parallel" : "point")},
                      {"source_position_m", std::vector<double>(rays.source_m.begin(), rays.source_m.end())},
                      {"beam_direction", std::vector<double>(rays.direction.begin(), rays.direction.end())},
                      {"object_origin_m", std::vector<double>(rays.origin_m.begin(), rays.origin_m.end())},
                      {"axis_y", std::vector<double>(rays.axis_y.begin(), rays.axis_y.end())},
                      {"axis_z", std::vector<double>(rays.axis_z.begin(), rays.axis_z.end())},
                      {"field_scale_B", scale_b},
                      {"units", "int_B_*: T·mm; axes: mm in the object plane"}};
    // A write failure keeps its own error and adds the output path as context.
    if (auto r = imaging::write_map_h5(*out, map); !r) {
        return fail(std::move(r.error()).context(fmt::format("Failed to write {}", debug(*out))));
    }
    // Reports the grid size, the ray description and the peak magnitude with its y and z position.
    print(fmt::format("Wrote {}: ∫B dl along {}×{} {}; |∫B⊥ dl| up to {} T·mm at y = {}, z = {} mm\n", *out,
                      grid.cols, grid.rows, described, fixed(top, 4),
                      fixed(grid.y(double(at % grid.cols)), 3), fixed(grid.z(double(at / grid.cols)), 3)));
    return 0;
}

}  // namespace tarvosk::cli::field_commands
