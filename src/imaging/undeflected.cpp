/*
 * Computes the expected proton count in each detector pixel for an undeflected beam, using the
 * source and detector read from a resolved JSON config. parse_beam_setup validates the JSON
 * through Reader into a BeamSetup. undeflected_fluence lays a PixelGrid over the detector plane,
 * turns degenerate sources into the beam they act as or rejects them, and dispatches by source
 * kind. parallel_fluence puts a uniform density inside the beam footprint; cone_fluence multiplies
 * protons per steradian by each pixel's solid angle. Both sort pixels into wholly in, wholly out
 * or near the edge by the centre's distance. Only edge pixels pay for supersampling over a disk
 * quadrature that models a finite source or angular blur.
 */
#include "imaging/undeflected.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numbers>
#include <optional>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/json_read.hpp"

namespace tarvosk::imaging {

namespace {

using Json = nlohmann::json;

// Sub-samples per pixel side where a pixel straddles the beam's edge, and the
// rings × angles of the quadrature over a disk (source disk or spread cone).
constexpr int kSubSamples = 8;
// kRings × kAngles = 32 quadrature offsets, so an edge pixel costs 8 × 8 × 32 = 2048 inside tests.
constexpr int kRings = 4;
constexpr int kAngles = 8;
// A pixel is tested sample by sample when its centre lies within this many
// (pixel half-diagonal + blur) of the edge; elsewhere it is wholly in or out.
constexpr double kEdgeMargin = 1.5;

Vec3d operator+(const Vec3d& a, const Vec3d& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3d operator-(const Vec3d& a, const Vec3d& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3d operator*(double s, const Vec3d& a) { return {s * a[0], s * a[1], s * a[2]}; }
double dot(const Vec3d& a, const Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3d cross(const Vec3d& a, const Vec3d& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Vec3d& a) { return std::sqrt(dot(a, a)); }
Vec3d normalized(const Vec3d& a) { return (1.0 / norm(a)) * a; }

// Two unit vectors spanning the plane perpendicular to the unit vector d.
std::pair<Vec3d, Vec3d> perpendicular_pair(const Vec3d& d) {
    // The helper axis is z unless d is within about 26° of z, in which case it is x. This keeps
    // the cross product away from zero length.
    const Vec3d a = std::fabs(d[2]) < 0.9 ? Vec3d{0.0, 0.0, 1.0} : Vec3d{1.0, 0.0, 0.0};
    const Vec3d e1 = normalized(cross(d, a));
    // d and e1 are perpendicular unit vectors, so their cross product is already unit length.
    return {e1, cross(d, e1)};
}

// Equal-area points of a disk of radius `radius` in the plane of (e1, e2):
// kRings rings at r = R·√((k + ½)/kRings), kAngles points each.
std::vector<Vec3d> disk_quadrature(double radius, const Vec3d& e1, const Vec3d& e2) {
    // A zero radius yields one zero offset, so callers test only the undisplaced point.
    if (radius <= 0.0) return {Vec3d{}};
    std::vector<Vec3d> points;
    for (int k = 0; k < kRings; ++k) {
        // Ring k stands for the annulus between R·√(k/4) and R·√((k+1)/4), each a quarter of the
        // disk's area. Its radius sits at the midpoint in r²; for R = 1 the radii are 0.354,
        // 0.612, 0.791 and 0.935.
        const double r = radius * std::sqrt((k + 0.5) / kRings);
        for (int a = 0; a < kAngles; ++a) {
            // Odd rings are turned by half an angle step (22.5°), so points on neighbouring rings
            // do not line up radially.
            const double phi = 2.0 * std::numbers::pi * (a + 0.5 * (k % 2)) / kAngles;
            points.push_back((r * std::cos(phi)) * e1 + (r * std::sin(phi)) * e2);
        }
    }
    return points;
}

// Solid angle of the rectangle [a1, a2] × [b1, b2] in a plane at distance h > 0
// from a point whose foot on the plane is the origin:
// Ω = Σ ± atan(a·b / (h·√(a² + b² + h²))) over the four corners
// (the corner formula, e.g. Van Oosterom & Strackee, IEEE Trans. Biomed. Eng. 30, 125 (1983)).
double rectangle_solid_angle(double a1, double a2, double b1, double b2, double h) {
    const auto f = [h](double a, double b) {
        return std::atan(a * b / (h * std::sqrt(a * a + b * b + h * h)));
    };
    // Inclusion–exclusion over the corners, measured from the foot of the perpendicular. For the
    // whole plane (all bounds ±∞), each term is ±π/2 and the sum is 2π, the half sphere.
    return f(a2, b2) - f(a1, b2) - f(a2, b1) + f(a1, b1);
}

// The pixel grid over the detector: centres and corners in the plane.
struct PixelGrid {
    const DetectorPlane& plane;
    PlaneAxes axes;
    std::uint32_t rows, cols;
    double py, pz;  // pixel pitch (m)

    // Column c spans [y_lo(c), y_lo(c) + py] along axes.y, starting at −width / 2. Rows run along
    // axes.z in the same way.
    double y_lo(std::uint32_t c) const { return -0.5 * plane.width_m + c * py; }
    double z_lo(std::uint32_t r) const { return -0.5 * plane.height_m + r * pz; }
    Vec3d point(double y, double z) const { return plane.center_m + y * axes.y + z * axes.z; }
    double half_diagonal() const { return 0.5 * std::hypot(py, pz); }
};

// The share of the pixel's sub-samples for which `inside(point, offset)` holds
// for the offsets of a quadrature, averaged over both.
template <typename Inside>
double covered_share(const PixelGrid& g, std::uint32_t r, std::uint32_t c, const std::vector<Vec3d>& offsets,
                     Inside&& inside) {
    std::size_t hit = 0, all = 0;
    for (int j = 0; j < kSubSamples; ++j) {
        for (int i = 0; i < kSubSamples; ++i) {
            // Samples sit at the centres of an 8×8 sub-grid of the pixel, and each is tested once
            // per quadrature offset.
            const Vec3d p = g.point(g.y_lo(c) + (i + 0.5) / kSubSamples * g.py,
                                    g.z_lo(r) + (j + 0.5) / kSubSamples * g.pz);
            for (const Vec3d& o : offsets) {
                hit += inside(p, o) ? 1 : 0;
                ++all;
            }
        }
    }
    return static_cast<double>(hit) / static_cast<double>(all);
}

// A point or disk source emitting uniformly into a cone of half-angle θ_max
// around d (uniform in solid angle over the cap).
Result<std::vector<double>> cone_fluence(const BeamSource& s, const PixelGrid& g) {
    const Vec3d d = normalized(s.direction);
    const double h = dot(g.plane.center_m - s.position_m, g.axes.n);
    // h is the source's distance to the plane along the normal. The negated comparison also
    // rejects NaN.
    if (!(h > 0.0)) {
        return fail(fmt::format("the source lies {} mm behind the detector plane: no proton reaches it",
                                display(-h * 1000.0)));
    }
    const double cos_max = std::cos(s.half_angle_rad);
    // For example, a 0.1 rad half-angle gives a cap of 2π(1 − cos 0.1) ≈ 0.0314 sr.
    const double cap = 2.0 * std::numbers::pi * (1.0 - cos_max);  // Ω_cap, sr
    const double per_sr = static_cast<double>(s.n_particles) / cap;
    const Vec3d rel = s.position_m - g.plane.center_m;
    // Pixel edges below are measured from the source's foot on the plane, as the solid-angle
    // formula needs.
    const double foot_y = dot(rel, g.axes.y), foot_z = dot(rel, g.axes.z);
    const auto [e1, e2] = perpendicular_pair(d);
    const auto offsets = disk_quadrature(s.kind == SourceKind::Disk ? s.radius_m : 0.0, e1, e2);
    // Tests whether p lies inside the cone leaving the source point shifted by offset. Comparing
    // dot(w, d) with |w|·cos θ avoids an acos per sample.
    const auto in_cone = [&](const Vec3d& p, const Vec3d& offset) {
        const Vec3d w = p - (s.position_m + offset);
        return dot(w, d) >= norm(w) * cos_max;
    };

    std::vector<double> out(std::size_t{g.rows} * g.cols, 0.0);
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            const double y = g.y_lo(c), z = g.z_lo(r);
            const Vec3d w = g.point(y + 0.5 * g.py, z + 0.5 * g.pz) - s.position_m;
            const double dist = norm(w);
            // The clamp keeps rounding from pushing the cosine outside [−1, 1] before acos.
            const double theta = std::acos(std::clamp(dot(w, d) / dist, -1.0, 1.0));
            // Dividing by the distance turns the lateral reach (pixel half-diagonal plus source
            // radius) into an approximate angle around the cone's edge.
            const double margin = kEdgeMargin * (g.half_diagonal() + s.radius_m) / dist;
            double share = 1.0;
            if (theta > s.half_angle_rad + margin) {
                share = 0.0;
            } else if (theta > s.half_angle_rad - margin) {
                share = covered_share(g, r, c, offsets, in_cone);
            }
            if (share == 0.0) continue;
            const double omega =
                rectangle_solid_angle(y - foot_y, y + g.py - foot_y, z - foot_z, z + g.pz - foot_z, h);
            // Emission is uniform in solid angle, so a pixel receives protons-per-steradian times
            // the solid angle it subtends, scaled by its covered share.
            out[std::size_t{r} * g.cols + c] = per_sr * omega * share;
        }
    }
    return out;
}

// Protons starting uniformly over a disk of radius R around the beam centre,
// perpendicular to d, flying along d (spread into a cone of half-angle θ_s):
// N/(πR²)·|d·n| per unit area of the detector inside the footprint.
Result<std::vector<double>> parallel_fluence(const BeamSource& s, const PixelGrid& g) {
    const Vec3d d = normalized(s.direction);
    // dn is the cosine between the beam and the normal. The footprint stretches by 1/dn on the
    // plane, so the areal density falls by dn; at 60°, dn = 0.5 halves it.
    const double dn = dot(d, g.axes.n);
    if (!(dn > 0.0)) return fail("the beam does not travel towards the detector plane");
    // The normal distance divided by dn is the path length along d from the start to the plane.
    const double along = dot(g.plane.center_m - s.position_m, g.axes.n) / dn;  // start plane → detector
    if (!(along > 0.0)) return fail("the beam starts on or behind the detector plane: no proton reaches it");
    // For example, a 0.1 m path at a 0.01 rad spread blurs by about 1 mm.
    const double spread = along * std::tan(s.half_angle_rad);  // blur radius on the detector, m
    const double density =
        static_cast<double>(s.n_particles) / (std::numbers::pi * s.radius_m * s.radius_m) * dn;
    const auto [e1, e2] = perpendicular_pair(d);
    const auto offsets = disk_quadrature(spread, e1, e2);
    const auto axis_distance = [&](const Vec3d& p) {
        const Vec3d w = p - s.position_m;
        // The distance of p from the beam axis through position_m along d.
        return norm(w - dot(w, d) * d);
    };
    const auto in_beam = [&](const Vec3d& p, const Vec3d& offset) {
        // Shifting the point back by each blur offset and testing the footprint averages the
        // footprint over the blur disk.
        return axis_distance(p - offset) <= s.radius_m;
    };

    std::vector<double> out(std::size_t{g.rows} * g.cols, 0.0);
    const double pixel_area = g.py * g.pz;
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        for (std::uint32_t c = 0; c < g.cols; ++c) {
            const double rho = axis_distance(g.point(g.y_lo(c) + 0.5 * g.py, g.z_lo(r) + 0.5 * g.pz));
            const double margin = kEdgeMargin * (g.half_diagonal() + spread);
            double share = 1.0;
            if (rho > s.radius_m + margin) {
                share = 0.0;
            } else if (rho > s.radius_m - margin) {
                share = covered_share(g, r, c, offsets, in_beam);
            }
            // Count = density × pixel area × share; pixels outside the footprint are written as 0.
            out[std::size_t{r} * g.cols + c] = density * pixel_area * share;
        }
    }
    return out;
}

// --- resolved_config.json -------------------------------------------------

struct Reader {
    const Json& root;

    Result<const Json*> at(std::initializer_list<const char*> path) const {
        const Json* v = &root;
        std::string name;
        for (const char* key : path) {
            name += (name.empty() ? "" : ".") + std::string(key);
            // The dotted path so far names the first level that is missing, e.g. "source.geometry
            // is missing".
            if (!v->is_object() || !v->contains(key)) return fail(fmt::format("{} is missing", name));
            v = &(*v)[key];
        }
        return v;
    }
    Result<double> number(std::initializer_list<const char*> path) const {
        auto v = at(path);
        if (!v) return fail(std::move(v.error()));
        if (!(*v)->is_number()) return fail(fmt::format("{} is not a number", dotted(path)));
        const double x = (*v)->get<double>();
        // NaN and infinities are rejected, so later geometry gets finite numbers.
        if (!std::isfinite(x)) return fail(fmt::format("{} is not finite", dotted(path)));
        return x;
    }
    Result<Vec3d> vec3(std::initializer_list<const char*> path) const {
        auto v = at(path);
        if (!v) return fail(std::move(v.error()));
        const Json& a = **v;
        if (!a.is_array() || a.size() != 3 || !a[0].is_number() || !a[1].is_number() || !a[2].is_number()) {
            return fail(fmt::format("{} is not an array of 3 numbers", dotted(path)));
        }
        return Vec3d{a[0].get<double>(), a[1].get<double>(), a[2].get<double>()};
    }
    static std::string dotted(std::initializer_list<const char*> path) {
        std::string out;
        for (const char* k : path) out += (out.empty() ? "" : ".") + std::string(k);
        return out;
    }
};

Result<Vec3d> unit(Result<Vec3d> v, std::string_view name) {
    // An earlier failure passes through unchanged. A zero-length or non-finite vector fails with
    // the given name; otherwise the vector is scaled to unit length.
    if (!v) return v;
    const double n = norm(*v);
    if (!(n > 0.0) || !std::isfinite(n)) return fail(fmt::format("{} has no direction (zero length)", name));
    return (1.0 / n) * *v;
}

}  // namespace

std::string_view source_kind_name(SourceKind kind) {
    switch (kind) {
        case SourceKind::Parallel:
            return "parallel";
        case SourceKind::Pencil:
            return "pencil";
        case SourceKind::Point:
            return "point";
        case SourceKind::Disk:
            return "disk";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

PlaneAxes plane_axes(const DetectorPlane& detector) {
    // n = N/|N|, u_y = normalise(up − (up·n)n), v_z = normalise(n × u_y): the push's detector basis.
    const Vec3d n = normalized(detector.normal);
    const Vec3d up = normalized(detector.up);
    // Removing up's component along n makes y perpendicular to the normal even when up is tilted.
    // z = n × y completes the right-handed basis (y, z, n). This needs up not parallel to n, which
    // parse_beam_setup enforces.
    const Vec3d y = normalized(up - dot(up, n) * n);
    const Vec3d z = normalized(cross(n, y));
    return {y, z, n};
}

Result<BeamSetup> parse_beam_setup(std::string_view text) {
    // Duplicate keys are rejected, so no setting can be given twice with the later one silently
    // winning.
    auto doc = tarvosk::json::parse_rejecting_duplicates(text);
    if (!doc) return fail(std::move(doc.error()));
    const Reader in{*doc};
    BeamSetup setup;
    BeamSource& s = setup.source;

    auto type = in.at({"source", "geometry", "type"});
    if (!type) return fail(std::move(type.error()));
    if (!(*type)->is_string()) return fail("source.geometry.type is not a string");
    const std::string tag = (*type)->get<std::string>();
    const auto n = in.at({"source", "n_particles"});
    if (!n) return fail(std::move(n.error()));
    // Only non-negative integers pass; negative and fractional counts are rejected.
    if (!(*n)->is_number_unsigned()) return fail("source.n_particles is not a non-negative integer");
    s.n_particles = (*n)->get<std::uint64_t>();
    auto energy = in.number({"source", "particle_energy_mev"});
    if (!energy) return fail(std::move(energy.error()));
    s.energy_MeV = *energy;

    // A placeholder; every accepted type overwrites it, and an unknown type returns before it is
    // read.
    Result<Vec3d> position = fail("");
    if (tag == "parallel") {
        s.kind = SourceKind::Parallel;
        position = in.vec3({"source", "geometry", "center_m"});
        auto radius = in.number({"source", "geometry", "radius_m"});
        if (!radius) return fail(std::move(radius.error()));
        s.radius_m = *radius;
        auto spread = in.number({"source", "geometry", "angular_spread_rad"});
        if (!spread) return fail(std::move(spread.error()));
        s.half_angle_rad = *spread;
    } else if (tag == "pencil" || tag == "point") {
        // A pencil reads no angle, so its half-angle keeps the BeamSource default.
        s.kind = tag == "pencil" ? SourceKind::Pencil : SourceKind::Point;
        position = in.vec3({"source", "geometry", "position_m"});
        if (tag == "point") {
            auto angle = in.number({"source", "geometry", "half_angle_rad"});
            if (!angle) return fail(std::move(angle.error()));
            s.half_angle_rad = *angle;
        }
    } else if (tag == "disk") {
        s.kind = SourceKind::Disk;
        position = in.vec3({"source", "geometry", "center_m"});
        auto radius = in.number({"source", "geometry", "radius_m"});
        auto angle = in.number({"source", "geometry", "half_angle_rad"});
        // Both values are read before either is checked, and the radius error is reported first.
        if (!radius) return fail(std::move(radius.error()));
        if (!angle) return fail(std::move(angle.error()));
        s.radius_m = *radius;
        s.half_angle_rad = *angle;
    } else {
        return fail(fmt::format("source.geometry.type {} is not a source type", debug(tag)));
    }
    if (!position) return fail(std::move(position.error()));
    s.position_m = *position;
    auto direction = unit(in.vec3({"source", "geometry", "direction"}), "source.geometry.direction");
    if (!direction) return fail(std::move(direction.error()));
    s.direction = *direction;

    DetectorPlane& d = setup.detector;
    auto center = in.vec3({"detector", "center_m"});
    if (!center) return fail(std::move(center.error()));
    d.center_m = *center;
    auto normal = unit(in.vec3({"detector", "normal"}), "detector.normal");
    if (!normal) return fail(std::move(normal.error()));
    auto up = unit(in.vec3({"detector", "up"}), "detector.up");
    if (!up) return fail(std::move(up.error()));
    d.normal = *normal;
    d.up = *up;
    // For unit vectors, the cross product's length is the sine of their angle; below 1e-6 the two
    // count as parallel.
    if (norm(cross(d.normal, d.up)) < 1e-6) return fail("detector.up is parallel to detector.normal");
    auto width = in.number({"detector", "width_m"});
    auto height = in.number({"detector", "height_m"});
    if (!width) return fail(std::move(width.error()));
    if (!height) return fail(std::move(height.error()));
    // NaN is already excluded by number(), so this test rejects zero and negative sizes.
    if (!(*width > 0.0) || !(*height > 0.0))
        return fail("the detector has no area (width_m or height_m not positive)");
    d.width_m = *width;
    d.height_m = *height;
    return setup;
}

Result<BeamSetup> read_beam_setup(const std::filesystem::path& path) {
    auto text = read_regular_file(path, kMaxJsonBytes);
    if (!text) return fail(std::move(text.error()).context(fmt::format("Cannot read {}", debug(path))));
    auto setup = parse_beam_setup(*text);
    // Both read and parse errors gain the file's path as context.
    if (!setup) return fail(std::move(setup.error()).context(fmt::format("Cannot use {}", debug(path))));
    return setup;
}

Result<std::vector<double>> undeflected_fluence(const BeamSetup& setup, std::uint32_t rows,
                                                std::uint32_t cols) {
    // Checked before the pitches divide by cols and rows.
    if (rows == 0 || cols == 0) return fail("the pixel grid is empty");
    const PixelGrid grid{setup.detector, plane_axes(setup.detector),    rows,
                         cols,           setup.detector.width_m / cols, setup.detector.height_m / rows};
    BeamSource s = setup.source;
    // A disk without a cone sends its protons parallel: a parallel beam of the disk's radius.
    if (s.kind == SourceKind::Disk && s.half_angle_rad <= 0.0) s.kind = SourceKind::Parallel;
    const bool line = s.kind == SourceKind::Pencil ||
                      (s.kind == SourceKind::Point && s.half_angle_rad <= 0.0) ||
                      (s.kind == SourceKind::Parallel && s.radius_m <= 0.0);
    if (line) {
        // The message uses the kind as configured, so a converted disk of zero radius is reported
        // as a disk.
        return fail(
            fmt::format("a {} source without spread sends every proton along one line: there is no "
                        "undeflected fluence over the detector",
                        source_kind_name(setup.source.kind)));
    }
    // Parallel beams go to the footprint model; points and disks with a cone go to the solid-angle
    // model.
    if (s.kind == SourceKind::Parallel) return parallel_fluence(s, grid);
    return cone_fluence(s, grid);
}

}  // namespace tarvosk::imaging
