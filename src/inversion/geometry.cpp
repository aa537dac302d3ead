/*
 * Builds the paraxial projection from a beam set-up and an object point. make_geometry rejects
 * pencil beams and protons without energy, then places the object plane l_d in front of the
 * detector along its normal. For a parallel beam it sets only offsets from the beam's tilt; for a
 * point or disk source it sets l_s, the magnification and offsets from the source's foot on the
 * detector. object_plane cuts that result down to the scaling the figure and file axes use, and
 * box_centre gives the object point from a field box.
 */
#include "inversion/geometry.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/format.hpp"
#include "physics/kinematics.hpp"

namespace tarvosk::inversion {

namespace {

using imaging::Vec3d;

double dot(const Vec3d& a, const Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3d minus(const Vec3d& a, const Vec3d& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Rays further than this from the detector normal leave the paraxial model
// (the deflection's obliquity correction exceeds about 3%).
constexpr double kParaxialLimitRad = 0.175;

}  // namespace

// Moves the origin by the in-plane millimetre coordinates, turned into metres along the detector's
// y and z axes: (1000, 0) mm moves 1 m along axes.y.
Vec3d Geometry::object_point_m(double y_mm, double z_mm) const {
    Vec3d p = object_origin_m;
    for (int k = 0; k < 3; ++k) p[k] += 1e-3 * (y_mm * axes.y[k] + z_mm * axes.z[k]);
    return p;
}

Result<Geometry> make_geometry(const imaging::BeamSetup& beam, const Vec3d& object_point_m) {
    Geometry g;
    g.beam = beam;
    g.axes = imaging::plane_axes(beam.detector);
    const imaging::BeamSource& s = beam.source;
    if (s.kind == imaging::SourceKind::Pencil) {
        return fail("a pencil beam images nothing: the inversion needs a point, disk or parallel source");
    }
    if (!(s.energy_MeV > 0.0)) return fail("the protons have no kinetic energy");
    g.brho_Tm = physics::magnetic_rigidity_from_energy(s.energy_MeV);

    const Vec3d& c = beam.detector.center_m;
    // l_d is the signed depth of the object point in front of the detector along n, in mm; it must
    // be positive, with the object on the incoming side of the detector.
    const double l_d = dot(minus(c, object_point_m), g.axes.n) * 1000.0;
    if (!(l_d > 0.0)) {
        return fail(fmt::format("the object lies {} mm behind the detector plane", fixed(-l_d, 3)));
    }
    g.object_detector_mm = l_d;
    // The origin is the detector centre pulled back l_d along n, so only the depth of
    // object_point_m is kept and its in-plane position is dropped.
    for (int k = 0; k < 3; ++k) g.object_origin_m[k] = c[k] - 1e-3 * l_d * g.axes.n[k];

    // A disk with no spread angle sends parallel rays, so it takes the parallel branch.
    const bool parallel = s.kind == imaging::SourceKind::Parallel ||
                          (s.kind == imaging::SourceKind::Disk && s.half_angle_rad <= 0.0);
    if (parallel) {
        const double dn = dot(s.direction, g.axes.n);
        if (!(dn > 0.0)) return fail("the beam does not travel towards the detector");
        // Undeflected, the proton through object point x lands at x + l_d·d⊥/(d·n).
        g.offset_y_mm = -l_d * dot(s.direction, g.axes.y) / dn;
        g.offset_z_mm = -l_d * dot(s.direction, g.axes.z) / dn;
        // acos(dn) is the beam's angle off the normal, and min keeps a dn rounded just above 1
        // from giving NaN; 0.175 rad is about 10°.
        if (std::acos(std::min(1.0, dn)) > kParaxialLimitRad) {
            g.warnings.push_back(
                fmt::format("The beam meets the detector {}° off its normal: the paraxial inversion is off "
                            "by several percent",
                            fixed(std::acos(dn) * 180.0 / 3.141592653589793, 1)));
        }
        return g;
    }
    const Vec3d& src = s.position_m;
    // l_s is the source's depth behind the object plane along n; zero or negative means the source
    // is not upstream of the object.
    const double l_s = dot(minus(object_point_m, src), g.axes.n) * 1000.0;
    if (!(l_s > 0.0)) {
        return fail(
            fmt::format("the source lies {} mm beyond the object plane: the object must lie between the "
                        "source and the detector",
                        fixed(-l_s, 3)));
    }
    g.source_object_mm = l_s;
    // With l_s = 100 mm and l_d = 300 mm, M = 4.
    g.magnification = (l_s + l_d) / l_s;
    // The source's foot on the detector plane, s: x = s + (X − s)/M.
    const double foot_y = dot(minus(src, c), g.axes.y) * 1000.0;
    const double foot_z = dot(minus(src, c), g.axes.z) * 1000.0;
    // Expanding x = s + (X − s)/M gives X/M + s(1 − 1/M): with M = 4 and a foot 8 mm along y,
    // offset_y = 6 mm.
    g.offset_y_mm = foot_y * (1.0 - 1.0 / g.magnification);
    g.offset_z_mm = foot_z * (1.0 - 1.0 / g.magnification);
    return g;
}

Result<imaging::ObjectPlane> object_plane(const imaging::BeamSetup& beam, const Vec3d& object_point_m) {
    // A pencil beam magnifies nothing; its object-plane axes are the detector's.
    if (beam.source.kind == imaging::SourceKind::Pencil) return imaging::ObjectPlane{};
    auto g = make_geometry(beam, object_point_m);
    if (!g) return fail(std::move(g.error()));
    return imaging::ObjectPlane{g->magnification, g->offset_y_mm, g->offset_z_mm};
}

Vec3d box_centre(const std::array<float, 6>& bounds) {
    return {0.5 * (double(bounds[0]) + bounds[1]), 0.5 * (double(bounds[2]) + bounds[3]),
            0.5 * (double(bounds[4]) + bounds[5])};
}

}  // namespace tarvosk::inversion
