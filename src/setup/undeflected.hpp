// The undeflected image I0: the protons a source puts in each detector pixel when
// no field acts, straight from the source model, so that contrast I/I0 - 1 needs
// no second run.
//
// Every source is a disk of radius a (0: a point) around its centre C, on the
// plane across its axis d, emitting each proton uniformly into the solid angle of
// a cone of half-angle theta about d (0: along d). On a plane with unit normal n
// the fluence (protons per unit area) at P is
//   collimated (theta = 0, a > 0): N / (pi a^2) |d.n| where P's distance from the
//     axis is at most a, else 0;
//   point (a = 0, theta > 0): N / (2 pi (1 - cos theta)) |w.n| / |w|^3, w = P - S,
//     inside the cone (w.d >= |w| cos theta), else 0;
//   disk (a > 0, theta > 0): the point fluence averaged over the disk;
//   pencil (a = 0, theta = 0): all N protons where the axis meets the plane.
// A pixel's expectation is the fluence integrated over its area (sub-sampled).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "loaders/config/sim_config.hpp"
#include "physics/layouts.hpp"

namespace tarvosk::setup {

struct BeamModel {
    std::array<double, 3> centre{};     // the point source or the disk's centre, m
    std::array<double, 3> direction{};  // unit axis d
    double radius_m = 0.0;              // a: 0 for a point
    double half_angle_rad = 0.0;        // theta: 0 for a collimated beam
    double n_particles = 0.0;
};

struct DetectorPlane {
    std::array<double, 3> centre{};
    std::array<double, 3> u_y{}, v_z{}, n{};  // the detector basis (columns, rows, normal)
    double half_width_m = 0.0, half_height_m = 0.0;
    std::uint32_t width_px = 1024, height_px = 1024;

    double pixel_area_m2() const {
        return (2.0 * half_width_m / width_px) * (2.0 * half_height_m / height_px);
    }
};

// The beam of a resolved configuration whose source sits at `source_position`
// (the beam centre of a parallel beam, as the setup derived it).
BeamModel beam_model(const loaders::config::SimConfig& config, const std::array<float, 3>& source_position);

// The detector plane of the push parameters, binned width x height.
DetectorPlane detector_plane(const physics::SimParams& params, std::uint32_t width_px,
                             std::uint32_t height_px);

// I0: expected protons per pixel, row-major (row = z), width_px x height_px values.
std::vector<float> undeflected_counts(const BeamModel& beam, const DetectorPlane& plane);

// The fluence at a plane point, protons per m^2 (a pencil's is 0 everywhere).
double undeflected_fluence(const BeamModel& beam, const DetectorPlane& plane, const std::array<double, 3>& p);

}  // namespace tarvosk::setup
