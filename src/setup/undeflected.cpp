/*
 * Predicts, with no field present, how many protons each detector pixel receives. beam_model
 * reduces the source geometry to a centre, unit direction, radius and cone half-angle;
 * detector_plane rebuilds the detector's orthonormal basis from the push parameters;
 * undeflected_fluence gives protons per unit plane area at a point, and undeflected_counts
 * integrates it over each pixel. A beam with neither radius nor half-angle is a pencil and lands
 * as a single hit.
 */
#include "setup/undeflected.hpp"

#include <cmath>
#include <numbers>
#include <variant>

namespace tarvosk::setup {

namespace {

namespace cfg = loaders::config;
using V = std::array<double, 3>;

double dot(const V& a, const V& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V sub(const V& a, const V& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V axpy(double s, const V& a, const V& b) { return {s * a[0] + b[0], s * a[1] + b[1], s * a[2] + b[2]}; }
V cross(const V& a, const V& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
V unit(const V& a) {
    const double l = std::sqrt(dot(a, a));
    // A zero vector falls back to +x rather than giving NaN components.
    return l > 0.0 ? V{a[0] / l, a[1] / l, a[2] / l} : V{1.0, 0.0, 0.0};
}
V widen(const cfg::Vec3f& v) { return {v[0], v[1], v[2]}; }
V widen(const physics::Vec4& v) { return {v.x, v.y, v.z}; }

// Points of the disk at equal areas (a sunflower: radius a sqrt((k + 1/2) / K),
// turning by the golden angle), for the disk's average of the point fluence.
constexpr int kDiskPoints = 32;

// Point fluence of a source at s: N / (2 pi (1 - cos theta)) |w.n| / |w|^3 inside the cone.
double point_fluence(const BeamModel& b, const V& s, const V& n, const V& p) {
    const V w = sub(p, s);
    const double r2 = dot(w, w);
    // A point at the source itself gets nothing instead of a division by zero.
    if (r2 <= 0.0) return 0.0;
    const double r = std::sqrt(r2);
    // Outside the cone when the angle between w and the axis exceeds the half-angle, tested as
    // w·dir < |w| cos θ without an acos.
    if (dot(w, b.direction) < r * std::cos(b.half_angle_rad)) return 0.0;
    const double solid_angle = 2.0 * std::numbers::pi * (1.0 - std::cos(b.half_angle_rad));
    // |w·n| / r³ is the cosine of incidence over r², spreading N evenly over the cone's solid
    // angle. Example: N = 1e6 and θ = 0.1 rad (Ω ≈ 0.0314 sr) give about 3.2e7 per m² on a head-on
    // plane 1 m away.
    return b.n_particles / solid_angle * std::fabs(dot(w, n)) / (r2 * r);
}

}  // namespace

BeamModel beam_model(const cfg::SimConfig& config, const std::array<float, 3>& source_position) {
    BeamModel b;
    b.n_particles = static_cast<double>(config.source.n_particles);
    b.centre = {source_position[0], source_position[1], source_position[2]};
    std::visit(
        [&](const auto& g) {
            using G = std::decay_t<decltype(g)>;
            b.direction = unit(widen(g.direction));
            // A parallel beam's angular spread becomes a cone half-angle, so a spread parallel
            // beam is averaged like a disk source; a pencil sets neither radius nor half-angle.
            if constexpr (std::is_same_v<G, cfg::ParallelGeometry>) {
                b.radius_m = g.radius_m;
                b.half_angle_rad = g.angular_spread_rad;
            } else if constexpr (std::is_same_v<G, cfg::PointGeometry>) {
                b.half_angle_rad = g.half_angle_rad;
            } else if constexpr (std::is_same_v<G, cfg::DiskGeometry>) {
                b.radius_m = g.radius_m;
                b.half_angle_rad = g.half_angle_rad;
            }
        },
        config.source.geometry);
    return b;
}

DetectorPlane detector_plane(const physics::SimParams& params, std::uint32_t width_px,
                             std::uint32_t height_px) {
    DetectorPlane d;
    d.centre = widen(params.detector_pos);
    // The same construction as the push's detector basis, in double precision.
    d.n = unit(widen(params.detector_normal));
    const V up = unit(widen(params.detector_up));
    // The up vector minus its component along the normal, normalised, so u_y lies in the plane
    // even when up is not exactly perpendicular; v_z = n × u_y completes a right-handed basis.
    d.u_y = unit(axpy(-dot(up, d.n), d.n, up));
    d.v_z = unit(cross(d.n, d.u_y));
    d.half_width_m = params.detector_extent.x;
    d.half_height_m = params.detector_extent.y;
    d.width_px = width_px;
    d.height_px = height_px;
    return d;
}

double undeflected_fluence(const BeamModel& b, const DetectorPlane& plane, const V& p) {
    const V& n = plane.n;
    // No cone: a uniform column, N/(πR²) per unit area across the beam, scaled by |d·n| on a
    // tilted plane; points behind the source get nothing.
    if (b.half_angle_rad <= 0.0) {
        if (b.radius_m <= 0.0) return 0.0;  // a pencil: no area
        const V w = sub(p, b.centre);
        const V off_axis = axpy(-dot(w, b.direction), b.direction, w);
        if (dot(off_axis, off_axis) > b.radius_m * b.radius_m || dot(w, b.direction) < 0.0) return 0.0;
        return b.n_particles / (std::numbers::pi * b.radius_m * b.radius_m) * std::fabs(dot(b.direction, n));
    }
    if (b.radius_m <= 0.0) return point_fluence(b, b.centre, n, p);
    // e1 is built from z, or from x when the axis is close to z, so the cross product never nears
    // zero.
    const V e1 = unit(cross(b.direction, std::fabs(b.direction[2]) < 0.9 ? V{0, 0, 1} : V{1, 0, 0}));
    const V e2 = cross(b.direction, e1);
    const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
    double sum = 0.0;
    for (int k = 0; k < kDiskPoints; ++k) {
        // Example: with 32 points the first sits at R·sqrt(0.5/32) ≈ 0.125 R and the last at
        // R·sqrt(31.5/32) ≈ 0.992 R, each point covering an equal area.
        const double rho = b.radius_m * std::sqrt((k + 0.5) / kDiskPoints);
        const double phi = golden * k;
        const V s = axpy(rho * std::sin(phi), e2, axpy(rho * std::cos(phi), e1, b.centre));
        sum += point_fluence(b, s, n, p);
    }
    return sum / kDiskPoints;
}

std::vector<float> undeflected_counts(const BeamModel& b, const DetectorPlane& plane) {
    const std::uint32_t w = plane.width_px, h = plane.height_px;
    std::vector<float> out(std::size_t{w} * h, 0.0f);
    // A zero-size image returns its empty buffer before dy and dz divide by the counts.
    if (w == 0 || h == 0) return out;
    const double dy = 2.0 * plane.half_width_m / w, dz = 2.0 * plane.half_height_m / h;
    if (b.half_angle_rad <= 0.0 && b.radius_m <= 0.0) {
        // A pencil: every proton where the axis meets the plane, in that pixel.
        const double dn = dot(b.direction, plane.n);
        if (dn == 0.0) return out;
        // t is the distance along the axis to the plane; a beam parallel to the plane or a plane
        // behind the source leaves the image empty.
        const double t = dot(sub(plane.centre, b.centre), plane.n) / dn;
        if (t < 0.0) return out;
        const V local = sub(axpy(t, b.direction, b.centre), plane.centre);
        const double u = dot(local, plane.u_y) / (2.0 * plane.half_width_m) + 0.5;
        const double v = dot(local, plane.v_z) / (2.0 * plane.half_height_m) + 0.5;
        if (!(u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0)) return out;
        // u exactly 1 would index one past the last column, hence the clamp.
        const auto col = std::min<std::uint32_t>(static_cast<std::uint32_t>(u * w), w - 1);
        const auto row = std::min<std::uint32_t>(static_cast<std::uint32_t>(v * h), h - 1);
        out[std::size_t{row} * w + col] = static_cast<float>(b.n_particles);
        return out;
    }
    // Sub-samples per pixel side: the disk's average is already a sum of points.
    const int s = b.radius_m > 0.0 && b.half_angle_rad > 0.0 ? 2 : 4;
    const double area = dy * dz / (s * s);
    for (std::uint32_t row = 0; row < h; ++row) {
        for (std::uint32_t col = 0; col < w; ++col) {
            double sum = 0.0;
            for (int j = 0; j < s; ++j) {
                const double z = -plane.half_height_m + (row + (j + 0.5) / s) * dz;
                for (int i = 0; i < s; ++i) {
                    const double y = -plane.half_width_m + (col + (i + 0.5) / s) * dy;
                    sum +=
                        undeflected_fluence(b, plane, axpy(z, plane.v_z, axpy(y, plane.u_y, plane.centre)));
                }
            }
            // Midpoint rule: each sample stands for dy·dz/s², so the pixel holds an expected
            // proton count. Rows follow v_z and columns u_y, row-major.
            out[std::size_t{row} * w + col] = static_cast<float>(sum * area);
        }
    }
    return out;
}

}  // namespace tarvosk::setup
