/*
 * Computes the true path integral of a field file's B along straight rays, and builds the ray
 * geometry for it either from options or from an existing inversion file. `rays_for` and
 * `rays_like` each produce a `RayGrid` (rays, object-plane grid, field scale and a description),
 * and `line_integral_map` passes it to `line_integrals` and adds the per-bin magnitude.
 * `line_integrals` follows each bin's line through the field box, sums `physics::sample_field`
 * samples at midpoints and projects the sum on the plane's two axes. Ray positions are in metres
 * and grid coordinates in mm, so the code converts between them with factors of 1e-3 and 1000.
 */
#include "inversion/line_integral.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "common/format.hpp"
#include "imaging/map_h5.hpp"
#include "physics/field_sampling.hpp"

namespace tarvosk::inversion {

LineIntegrals line_integrals(const loaders::field::FieldData& field, const Rays& rays, const Grid& grid,
                             double scale_b) {
    using physics::Vec3;
    const auto& b = field.bounds;
    const physics::FieldGrid samples{field.b_field, field.nx, field.ny, field.nz};
    const Vec3 lo{b[0], b[2], b[4]}, hi{b[1], b[3], b[5]};
    // The step is a quarter of the smallest sample spacing; `max(1u, n - 1)` keeps a single-sample
    // axis from dividing by zero. For example, a 0.1 m box with 101 x samples has a spacing of
    // 0.001 m, so x alone would give a step of 2.5e-4 m.
    const double step = 0.25 * std::min({double(b[1] - b[0]) / std::max(1u, field.nx - 1),
                                         double(b[3] - b[2]) / std::max(1u, field.ny - 1),
                                         double(b[5] - b[4]) / std::max(1u, field.nz - 1)});
    // Both images start at zero, so bins whose line misses the box report no integral.
    LineIntegrals out{Image(grid.size(), 0.0), Image(grid.size(), 0.0)};
    for (std::uint32_t r = 0; r < grid.rows; ++r) {
        for (std::uint32_t c = 0; c < grid.cols; ++c) {
            imaging::Vec3d p;
            for (int k = 0; k < 3; ++k) {
                // The bin centre in metres: `grid.y` and `grid.z` are object-plane mm, scaled by
                // 1e-3 along the plane's axes from `origin_m`.
                p[k] = rays.origin_m[k] + 1e-3 * (grid.y(c) * rays.axis_y[k] + grid.z(r) * rays.axis_z[k]);
            }
            imaging::Vec3d t = rays.direction;
            // From a point source each bin's line runs from the source through its own bin centre;
            // a parallel beam gives every bin the shared direction.
            if (!rays.parallel) {
                for (int k = 0; k < 3; ++k) t[k] = p[k] - rays.source_m[k];
            }
            const double len = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
            // Normalising makes the parameter s a distance in metres, which the conversion at the
            // end relies on.
            for (double& x : t) x /= len;
            // The part of the line p + s·t inside the box (slab method).
            double s0 = -std::numeric_limits<double>::infinity(),
                   s1 = std::numeric_limits<double>::infinity();
            bool misses = false;
            // For each axis, u and v are where the line crosses the two slab faces; s0 keeps the
            // latest entry and s1 the earliest exit. A direction with no component on an axis
            // never crosses its faces, so the line misses unless p already lies between them.
            for (int k = 0; k < 3; ++k) {
                const double a = lo[k], bb = hi[k];
                if (t[k] == 0.0) {
                    misses = misses || p[k] < a || p[k] > bb;
                    continue;
                }
                const double u = (a - p[k]) / t[k], v = (bb - p[k]) / t[k];
                s0 = std::max(s0, std::min(u, v));
                s1 = std::min(s1, std::max(u, v));
            }
            // `!(s1 > s0)` also drops lines that only touch an edge or corner. s0 may be negative:
            // the whole chord through the box is integrated, on both sides of the object plane.
            if (misses || !(s1 > s0)) continue;
            // At least one sample, and `ds` never exceeds `step`. For example, a 10 mm chord with
            // a 0.25 mm step gives n = 40 and ds = 0.25 mm; a 10.1 mm chord gives n = 41 and ds ≈
            // 0.246 mm.
            const long n = std::max(1L, long(std::ceil((s1 - s0) / step)));
            const double ds = (s1 - s0) / n;
            double sum[3] = {0.0, 0.0, 0.0};
            for (long i = 0; i < n; ++i) {
                const double s = s0 + (i + 0.5) * ds;
                // The sample point is narrowed to float for `physics::Vec3`.
                const Vec3 q{float(p[0] + s * t[0]), float(p[1] + s * t[1]), float(p[2] + s * t[2])};
                const Vec3 f = physics::sample_field(samples, q, lo, hi);
                sum[0] += f.x;
                sum[1] += f.y;
                sum[2] += f.z;
            }
            // The sums are tesla and `ds` is metres, so sum·ds is T·m; the factor 1000 gives T·mm,
            // and `scale_b` scales the field.
            const double to_tmm = ds * 1000.0 * scale_b;  // T·m → T·mm
            const std::size_t i = grid.at(r, c);
            // Only the projections on the plane's two axes are kept; the component along the plane
            // normal is discarded.
            out.int_b_y[i] =
                to_tmm * (sum[0] * rays.axis_y[0] + sum[1] * rays.axis_y[1] + sum[2] * rays.axis_y[2]);
            out.int_b_z[i] =
                to_tmm * (sum[0] * rays.axis_z[0] + sum[1] * rays.axis_z[1] + sum[2] * rays.axis_z[2]);
        }
    }
    return out;
}

namespace {

using imaging::Vec3d;

// Upper limit on `bins_y` and `bins_z` in `rays_for`; the lower limit is 2.
constexpr std::uint32_t kMaxBins = 4096;

// Callers check for a zero vector before calling, since n = 0 would divide by zero.
Vec3d unit(const Vec3d& v) {
    const double n = std::hypot(v[0], v[1], v[2]);
    return {v[0] / n, v[1] / n, v[2] / n};
}

// An attribute of an inversion file: three numbers.
Result<Vec3d> attr3(const imaging::MapFile& m, std::string_view name) {
    // Fails with the same message when the attribute is absent, is not a vector of doubles, or
    // does not hold exactly three values.
    const auto* a = m.attribute(name);
    const auto* v = a ? std::get_if<std::vector<double>>(&a->value) : nullptr;
    if (!v || v->size() != 3) return fail(fmt::format("attribute {} is missing", name));
    return Vec3d{(*v)[0], (*v)[1], (*v)[2]};
}

// "X,Y,Z": three finite numbers.
std::optional<Vec3d> three_numbers(std::string_view text) {
    // Exactly two commas are accepted: the first two parts need a comma after them and the third
    // must have none. `from_chars` must consume each whole part. For example, "1,2,3" gives {1, 2,
    // 3}, while "1, 2,3" (a leading space), "1,2" and "1,2,3,4" fail.
    Vec3d out{};
    std::size_t start = 0;
    for (int k = 0; k < 3; ++k) {
        const auto comma = text.find(',', start);
        if ((k < 2) == (comma == std::string_view::npos)) return std::nullopt;
        const std::string_view part = text.substr(start, k < 2 ? comma - start : std::string_view::npos);
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), out[k]);
        if (ec != std::errc{} || ptr != part.data() + part.size() || !std::isfinite(out[k]))
            return std::nullopt;
        start = comma + 1;
    }
    return out;
}

bool finite(const Vec3d& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

}  // namespace

// Parses the source, validates every optional vector, then fixes the plane's centre, normal and up
// in that order, because each default depends on the one before. It derives the axes and the half
// extents, and finally lays out the bin grid.
Result<RayGrid> rays_for(const loaders::field::FieldData& field, const RaySetup& setup,
                         std::string_view option) {
    const auto& b = field.bounds;
    const std::string_view text = setup.source;
    // The kind is the text before the first colon; with no colon, `numbers` stays empty and the
    // call fails. For example, "point:-50,0,0" gives kind "point" and the numbers (-50, 0, 0).
    const auto colon = text.find(':');
    const std::string_view kind = text.substr(0, colon);
    const auto numbers =
        colon == std::string_view::npos ? std::nullopt : three_numbers(text.substr(colon + 1));
    if (!numbers || (kind != "point" && kind != "parallel")) {
        return fail(fmt::format("{} expects point:X,Y,Z or parallel:DX,DY,DZ, got {}", option, debug(text)));
    }
    const Vec3d v = *numbers;
    for (const auto& [name, given] : {std::pair{"center_mm", setup.center_mm},
                                      std::pair{"normal", setup.normal}, std::pair{"up", setup.up}}) {
        if (given && !finite(*given)) return fail(fmt::format("{} must be three finite numbers", name));
    }
    RayGrid out;
    out.scale_b = setup.scale_b;
    if (!std::isfinite(out.scale_b)) return fail("the field scale must be finite");
    imaging::DetectorPlane plane;
    // The default centre is the middle of the field box, in metres like the bounds; a given
    // `center_mm` is converted by 1e-3.
    plane.center_m = {0.5 * (double(b[0]) + b[1]), 0.5 * (double(b[2]) + b[3]), 0.5 * (double(b[4]) + b[5])};
    if (setup.center_mm) {
        plane.center_m = {(*setup.center_mm)[0] * 1e-3, (*setup.center_mm)[1] * 1e-3,
                          (*setup.center_mm)[2] * 1e-3};
    }
    Rays& rays = out.rays;
    rays.parallel = kind == "parallel";
    // By default the plane faces along the beam: along the direction for parallel rays, or along
    // the line from the source to the centre for a point source.
    if (rays.parallel) {
        if (std::hypot(v[0], v[1], v[2]) == 0.0)
            return fail(fmt::format("{} parallel: the direction is zero", option));
        rays.direction = unit(v);
        plane.normal = rays.direction;
        out.described =
            fmt::format("parallel rays along [{}, {}, {}]", display(v[0]), display(v[1]), display(v[2]));
    } else {
        rays.source_m = {v[0] * 1e-3, v[1] * 1e-3, v[2] * 1e-3};
        const Vec3d axis{plane.center_m[0] - rays.source_m[0], plane.center_m[1] - rays.source_m[1],
                         plane.center_m[2] - rays.source_m[2]};
        if (std::hypot(axis[0], axis[1], axis[2]) == 0.0)
            return fail(fmt::format("{} point: the source is at the plane's centre", option));
        plane.normal = unit(axis);
        out.described = fmt::format("rays from the point source at [{}, {}, {}] mm", display(v[0]),
                                    display(v[1]), display(v[2]));
    }
    // A given normal only tilts the plane; the rays' source or direction is unchanged.
    if (setup.normal) {
        const Vec3d& n = *setup.normal;
        if (std::hypot(n[0], n[1], n[2]) == 0.0) return fail("the normal is zero");
        plane.normal = unit(n);
    }
    // Up defaults to y, or to z when the normal lies within about 8° of y (|n_y| > 0.99), so that
    // up does not nearly coincide with the normal.
    plane.up = std::fabs(plane.normal[1]) > 0.99 ? Vec3d{0.0, 0.0, 1.0} : Vec3d{0.0, 1.0, 0.0};
    if (setup.up) plane.up = *setup.up;
    const double cross = std::hypot(plane.up[1] * plane.normal[2] - plane.up[2] * plane.normal[1],
                                    plane.up[2] * plane.normal[0] - plane.up[0] * plane.normal[2],
                                    plane.up[0] * plane.normal[1] - plane.up[1] * plane.normal[0]);
    // The normal is a unit vector, so this requires the sine of the angle between up and the
    // normal to exceed 1e-6. A zero or NaN up fails the negated test as well.
    if (!(cross > 1e-6 * std::hypot(plane.up[0], plane.up[1], plane.up[2]))) {
        return fail("the up direction is zero or parallel to the plane's normal");
    }
    const auto axes = imaging::plane_axes(plane);
    // With the origin at the plane's centre, the grid coordinates are symmetric about zero.
    rays.origin_m = plane.center_m;
    rays.axis_y = axes.y;
    rays.axis_z = axes.z;
    // hy is the half width in mm of the box's outline projected on `axis_y`. For example, `axis_y`
    // = (0, 1, 0) gives the box's y half size, while an axis at 45° between x and y, with half
    // sizes of 10 mm each, gives hy ≈ 14.14 mm.
    const double half[3] = {0.5e3 * (double(b[1]) - b[0]), 0.5e3 * (double(b[3]) - b[2]),
                            0.5e3 * (double(b[5]) - b[4])};
    double hy = 0.0, hz = 0.0;
    for (int k = 0; k < 3; ++k) {
        hy += std::fabs(axes.y[k]) * half[k];
        hz += std::fabs(axes.z[k]) * half[k];
    }
    if (setup.extent_mm) {
        hy = (*setup.extent_mm)[0];
        hz = (*setup.extent_mm)[1];
        if (!(hy > 0.0) || !(hz > 0.0) || !std::isfinite(hy) || !std::isfinite(hz))
            return fail("the extent needs positive half sizes");
    }
    const std::uint32_t ny = setup.bins_y, nz = setup.bins_z;
    if (ny < 2 || nz < 2 || ny > kMaxBins || nz > kMaxBins)
        return fail(
            fmt::format("the bins must be whole numbers from 2 to {}, got {} × {}", kMaxBins, ny, nz));
    // The grid's fields are rows (z bins), cols (y bins), the two spacings and the first bin
    // centres, half a bin inside the edge. For example, hy = 10 and ny = 4 give a spacing of 5 mm
    // and centres at −7.5, −2.5, 2.5 and 7.5 mm.
    out.grid = {nz, ny, 2.0 * hy / ny, 2.0 * hz / nz, -hy + hy / ny, -hz + hz / nz};
    return out;
}

// Restores the geometry from the attributes the inversion file carries. Both the source position
// and the beam direction are required whatever the source type, and the bin spacings come from the
// first two `y_mm` and `z_mm` entries, hence the 2 × 2 minimum.
Result<RayGrid> rays_like(const std::filesystem::path& path) {
    auto m = imaging::read_map_h5(path, {});
    if (!m) return fail(std::move(m.error()));
    const auto* type = m->attribute("source_type");
    const auto* text = type ? std::get_if<std::string>(&type->value) : nullptr;
    auto origin = attr3(*m, "object_origin_m");
    auto ay = attr3(*m, "axis_y");
    auto az = attr3(*m, "axis_z");
    auto pos = attr3(*m, "source_position_m");
    auto dir = attr3(*m, "beam_direction");
    if (!text || !origin || !ay || !az || !pos || !dir || m->cols() < 2 || m->rows() < 2) {
        return fail(
            fmt::format("{} is not an inversion.h5 of tarvosk invert (its geometry attributes are missing)",
                        debug(path)));
    }
    RayGrid out;
    // Any source type other than "parallel" is taken as a point source.
    out.rays.parallel = *text == "parallel";
    out.rays.source_m = *pos;
    out.rays.direction = *dir;
    out.rays.origin_m = *origin;
    out.rays.axis_y = *ay;
    out.rays.axis_z = *az;
    out.grid = {m->rows(),  m->cols(), m->y_mm[1] - m->y_mm[0], m->z_mm[1] - m->z_mm[0],
                m->y_mm[0], m->z_mm[0]};
    // The field scale stays 1.0 when the attribute is absent or is not a single double.
    if (const auto* s = m->attribute("field_scale_B")) {
        if (const auto* v = std::get_if<double>(&s->value)) out.scale_b = *v;
    }
    out.described = fmt::format("the rays of {}", debug(path));
    return out;
}

LineIntegralMap line_integral_map(const loaders::field::FieldData& field, const RayGrid& rays) {
    LineIntegralMap out{line_integrals(field, rays.rays, rays.grid, rays.scale_b), {}};
    // The magnitude is the in-plane length per bin; for example, integrals of (3, 4) T·mm give 5
    // T·mm.
    out.magnitude.resize(rays.grid.size());
    for (std::size_t i = 0; i < out.magnitude.size(); ++i)
        out.magnitude[i] = std::hypot(out.integrals.int_b_y[i], out.integrals.int_b_z[i]);
    return out;
}

}  // namespace tarvosk::inversion
