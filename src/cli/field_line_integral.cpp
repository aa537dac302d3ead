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

Result<std::vector<double>> parse_numbers(std::string_view option, std::string_view text, std::size_t n) {
    std::vector<double> out;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        const std::string_view part =
            text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        double v = 0.0;
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (ec != std::errc{} || ptr != part.data() + part.size() || !std::isfinite(v)) {
            return fail(fmt::format("{} expects {} comma-separated numbers, got {}", option, n, debug(text)));
        }
        out.push_back(v);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (out.size() != n)
        return fail(fmt::format("{} expects {} comma-separated numbers, got {}", option, n, debug(text)));
    return out;
}

imaging::Vec3d unit3(const std::vector<double>& v) {
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / n, v[1] / n, v[2] / n};
}

// An attribute of an inversion file: three numbers, or text.
Result<imaging::Vec3d> attr3(const imaging::MapFile& m, std::string_view name) {
    const auto* a = m.attribute(name);
    const auto* v = a ? std::get_if<std::vector<double>>(&a->value) : nullptr;
    if (!v || v->size() != 3) return fail(fmt::format("attribute {} is missing", name));
    return imaging::Vec3d{(*v)[0], (*v)[1], (*v)[2]};
}

}  // namespace

Result<int> line_integral(std::span<const std::string> args) {
    std::optional<std::string> file, out, like, source, center, normal, up, extent, bins, scale;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            print(std::string(kLineIntegralHelp));
            return 0;
        }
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
    if (like && (source || center || normal || up || extent || bins)) {
        return fail(
            "--like takes the rays and the grid from the inversion; it cannot be combined with --source, "
            "--center-mm, --normal, --up, --extent-mm or --bins");
    }
    auto f = field::FieldData::load(*file);
    if (!f) return fail(std::move(f.error()));
    const auto& b = f->bounds;
    const imaging::Vec3d box_centre{0.5 * (double(b[0]) + b[1]), 0.5 * (double(b[2]) + b[3]),
                                    0.5 * (double(b[4]) + b[5])};
    inversion::Rays rays;
    inversion::Grid grid;
    double scale_b = 1.0;
    std::string described;
    if (like) {
        auto m = imaging::read_map_h5(*like, {});
        if (!m) return fail(std::move(m.error()));
        const auto* type = m->attribute("source_type");
        const auto* text = type ? std::get_if<std::string>(&type->value) : nullptr;
        auto origin = attr3(*m, "object_origin_m");
        auto ay = attr3(*m, "axis_y");
        auto az = attr3(*m, "axis_z");
        auto pos = attr3(*m, "source_position_m");
        auto dir = attr3(*m, "beam_direction");
        if (!text || !origin || !ay || !az || !pos || !dir || m->cols() < 2 || m->rows() < 2) {
            return fail(fmt::format(
                "{} is not an inversion.h5 of tarvosk invert (its geometry attributes are missing)",
                debug(*like)));
        }
        rays.parallel = *text == "parallel";
        rays.source_m = *pos;
        rays.direction = *dir;
        rays.origin_m = *origin;
        rays.axis_y = *ay;
        rays.axis_z = *az;
        grid = {m->rows(),  m->cols(), m->y_mm[1] - m->y_mm[0], m->z_mm[1] - m->z_mm[0],
                m->y_mm[0], m->z_mm[0]};
        if (const auto* s = m->attribute("field_scale_B")) {
            if (const auto* v = std::get_if<double>(&s->value)) scale_b = *v;
        }
        described = fmt::format("the rays of {}", debug(*like));
    } else {
        const auto colon = source->find(':');
        const std::string kind = source->substr(0, colon);
        if (colon == std::string::npos || (kind != "point" && kind != "parallel")) {
            return fail(
                fmt::format("--source expects point:X,Y,Z or parallel:DX,DY,DZ, got {}", debug(*source)));
        }
        auto v = parse_numbers("--source", source->substr(colon + 1), 3);
        if (!v) return fail(std::move(v.error()));
        imaging::DetectorPlane plane;
        plane.center_m = box_centre;
        if (center) {
            auto c = parse_numbers("--center-mm", *center, 3);
            if (!c) return fail(std::move(c.error()));
            plane.center_m = {(*c)[0] * 1e-3, (*c)[1] * 1e-3, (*c)[2] * 1e-3};
        }
        rays.parallel = kind == "parallel";
        if (rays.parallel) {
            if (std::hypot((*v)[0], (*v)[1], (*v)[2]) == 0.0)
                return fail("--source parallel: the direction is zero");
            rays.direction = unit3(*v);
            plane.normal = rays.direction;
            described = fmt::format("parallel rays along [{}, {}, {}]", display((*v)[0]), display((*v)[1]),
                                    display((*v)[2]));
        } else {
            rays.source_m = {(*v)[0] * 1e-3, (*v)[1] * 1e-3, (*v)[2] * 1e-3};
            const std::vector<double> axis{plane.center_m[0] - rays.source_m[0],
                                           plane.center_m[1] - rays.source_m[1],
                                           plane.center_m[2] - rays.source_m[2]};
            if (std::hypot(axis[0], axis[1], axis[2]) == 0.0)
                return fail("--source point: the source is at the plane's centre");
            plane.normal = unit3(axis);
            described = fmt::format("rays from the point source at [{}, {}, {}] mm", display((*v)[0]),
                                    display((*v)[1]), display((*v)[2]));
        }
        if (normal) {
            auto n = parse_numbers("--normal", *normal, 3);
            if (!n) return fail(std::move(n.error()));
            if (std::hypot((*n)[0], (*n)[1], (*n)[2]) == 0.0) return fail("--normal is zero");
            plane.normal = unit3(*n);
        }
        plane.up =
            std::fabs(plane.normal[1]) > 0.99 ? imaging::Vec3d{0.0, 0.0, 1.0} : imaging::Vec3d{0.0, 1.0, 0.0};
        if (up) {
            auto u = parse_numbers("--up", *up, 3);
            if (!u) return fail(std::move(u.error()));
            plane.up = {(*u)[0], (*u)[1], (*u)[2]};
        }
        const double cross = std::hypot(plane.up[1] * plane.normal[2] - plane.up[2] * plane.normal[1],
                                        plane.up[2] * plane.normal[0] - plane.up[0] * plane.normal[2],
                                        plane.up[0] * plane.normal[1] - plane.up[1] * plane.normal[0]);
        if (!(cross > 1e-6)) return fail("--up is parallel to the plane's normal");
        const auto axes = imaging::plane_axes(plane);
        rays.origin_m = plane.center_m;
        rays.axis_y = axes.y;
        rays.axis_z = axes.z;
        const double half[3] = {0.5e3 * (double(b[1]) - b[0]), 0.5e3 * (double(b[3]) - b[2]),
                                0.5e3 * (double(b[5]) - b[4])};
        double hy = 0.0, hz = 0.0;
        for (int k = 0; k < 3; ++k) {
            hy += std::fabs(axes.y[k]) * half[k];
            hz += std::fabs(axes.z[k]) * half[k];
        }
        if (extent) {
            auto e = parse_numbers("--extent-mm", *extent, 2);
            if (!e) return fail(std::move(e.error()));
            if (!((*e)[0] > 0.0) || !((*e)[1] > 0.0)) return fail("--extent-mm needs positive half sizes");
            hy = (*e)[0];
            hz = (*e)[1];
        }
        std::uint32_t ny = 128, nz = 128;
        if (bins) {
            auto one = parse_numbers("--bins", *bins, 1);
            auto two = one ? one : parse_numbers("--bins", *bins, 2);
            if (!two) return fail(fmt::format("--bins expects N or NY,NZ, got {}", debug(*bins)));
            const double by = two->front(), bz = two->back();
            if (!(by >= 2 && bz >= 2 && by <= 4096 && bz <= 4096) || by != std::floor(by) ||
                bz != std::floor(bz)) {
                return fail(fmt::format("--bins expects whole numbers from 2 to 4096, got {}", debug(*bins)));
            }
            ny = static_cast<std::uint32_t>(by);
            nz = static_cast<std::uint32_t>(bz);
        }
        grid = {nz, ny, 2.0 * hy / ny, 2.0 * hz / nz, -hy + hy / ny, -hz + hz / nz};
    }
    if (scale) {
        auto s = parse_numbers("--scale-B", *scale, 1);
        if (!s) return fail(std::move(s.error()));
        scale_b = s->front();
    }
    const auto result = inversion::line_integrals(*f, rays, grid, scale_b);
    imaging::MapFile map;
    for (std::uint32_t c = 0; c < grid.cols; ++c) map.y_mm.push_back(grid.y(c));
    for (std::uint32_t r = 0; r < grid.rows; ++r) map.z_mm.push_back(grid.z(r));
    std::vector<double> magnitude(grid.size());
    double top = 0.0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        magnitude[i] = std::hypot(result.int_b_y[i], result.int_b_z[i]);
        if (magnitude[i] > top) {
            top = magnitude[i];
            at = i;
        }
    }
    map.layers = {{"int_B_y", "T·mm", result.int_b_y},
                  {"int_B_z", "T·mm", result.int_b_z},
                  {"int_B_magnitude", "T·mm", magnitude}};
    auto sha = run_dir::sha256_file(*file);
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
    if (auto r = imaging::write_map_h5(*out, map); !r) {
        return fail(std::move(r.error()).context(fmt::format("Failed to write {}", debug(*out))));
    }
    print(fmt::format("Wrote {}: ∫B dl along {}×{} {}; |∫B⊥ dl| up to {} T·mm at y = {}, z = {} mm\n", *out,
                      grid.cols, grid.rows, described, fixed(top, 4),
                      fixed(grid.y(double(at % grid.cols)), 3), fixed(grid.z(double(at / grid.cols)), 3)));
    return 0;
}

}  // namespace tarvosk::cli::field_commands
