// The radiography geometry an inversion works in: the source, the object plane
// (through the object, parallel to the detector) and the detector, with the
// scaling of detector coordinates back onto the object plane.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "imaging/quantity.hpp"
#include "imaging/undeflected.hpp"

namespace tarvosk::inversion {

struct Geometry {
    imaging::BeamSetup beam;
    imaging::PlaneAxes axes;           // the detector's y, z and normal n
    imaging::Vec3d object_origin_m{};  // the object-plane point with coordinates (0, 0): C − l_d·n
    double source_object_mm = 0.0;     // l_s along n (0 for a parallel beam)
    double object_detector_mm = 0.0;   // l_d along n
    double magnification = 1.0;        // M = (l_s + l_d)/l_s, 1 for a parallel beam
    // x = X/M + offset: the object-plane point an undeflected proton crossed
    // before landing at detector point X (both in mm along y and z).
    double offset_y_mm = 0.0;
    double offset_z_mm = 0.0;
    double brho_Tm = 0.0;  // p/e of the source's protons
    std::vector<std::string> warnings;

    double object_y(double detector_y_mm) const { return detector_y_mm / magnification + offset_y_mm; }
    double object_z(double detector_z_mm) const { return detector_z_mm / magnification + offset_z_mm; }
    // A point of the object plane in the lab frame (m).
    imaging::Vec3d object_point_m(double y_mm, double z_mm) const;
};

// The geometry of a beam set-up with its object plane through `object_point_m`
// (the centre of the field box for a run). Point and disk sources project from
// the source point (the disk's centre); a parallel beam does not magnify.
// Fails for a pencil beam, and when the object does not lie between the source
// and the detector.
Result<Geometry> make_geometry(const imaging::BeamSetup& beam, const imaging::Vec3d& object_point_m);

// The detector-to-object-plane scaling of make_geometry (magnification and
// offsets), for the figure's and the HDF5 file's object-plane axes.
Result<imaging::ObjectPlane> object_plane(const imaging::BeamSetup& beam,
                                          const imaging::Vec3d& object_point_m);

// The centre of a field box (x_min, x_max, y_min, y_max, z_min, z_max, m).
imaging::Vec3d box_centre(const std::array<float, 6>& bounds);

}  // namespace tarvosk::inversion
