// What a radiograph shows and in which plane: counts per pixel, fluence
// (protons per mm²) or contrast I/I₀ − 1 against the undeflected fluence I₀ of
// the same source, on detector-plane or object-plane axes.
//
// Object-plane coordinates come from detector ones by the projection from the
// source: x = X/M + offset, with M = (l_s + l_d)/l_s for a point or disk source
// at distance l_s before the object plane and l_d before the detector (M = 1 for
// a parallel beam); the offset is zero when the source sits on the detector's
// centre normal. Fluence is per mm² of the plane the axes are in, so it
// integrates to the protons either way (object-plane fluence = M² × detector-plane).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvosk::imaging {

enum class Quantity : std::uint8_t { Counts = 0, Fluence = 1, Contrast = 2 };
enum class AxesPlane : std::uint8_t { Detector = 0, Object = 1 };

// "counts", "fluence", "contrast".
std::string_view quantity_name(Quantity quantity);
// "detector", "object".
std::string_view axes_name(AxesPlane axes);
// Exact, case-sensitive names; an absent name is an error too.
Result<Quantity> parse_quantity(std::optional<std::string_view> name);
Result<AxesPlane> parse_axes(std::optional<std::string_view> name);

// Detector-plane millimetres (X, along y and z) to object-plane ones: x = X/M + offset.
struct ObjectPlane {
    double magnification = 1.0;
    double offset_y_mm = 0.0;
    double offset_z_mm = 0.0;

    double y(double detector_y_mm) const { return detector_y_mm / magnification + offset_y_mm; }
    double z(double detector_z_mm) const { return detector_z_mm / magnification + offset_z_mm; }
    // The inverse: X = (x − offset)·M.
    double detector_y(double object_y_mm) const { return (object_y_mm - offset_y_mm) * magnification; }
    double detector_z(double object_z_mm) const { return (object_z_mm - offset_z_mm) * magnification; }
};

// The picture's extent and labels in the chosen plane: columns span [y_lo, y_hi]
// and rows [z_lo, z_hi] (mm), for a detector width_mm × height_mm centred on 0.
struct PlaneFrame {
    double y_lo = 0.0, y_hi = 0.0, z_lo = 0.0, z_hi = 0.0;
    std::string y_label;  // "y (mm, detector plane)" / "y (mm, object plane)"
    std::string z_label;
};
PlaneFrame plane_frame(AxesPlane axes, const ObjectPlane& object, double width_mm, double height_mm);

// One pixel's area in mm² in the chosen plane (the detector pixel divided by M²).
double pixel_area_mm2(AxesPlane axes, const ObjectPlane& object, double width_mm, double height_mm,
                      std::uint32_t cols, std::uint32_t rows);

// The quantity with its unit, as a colour bar or a plot axis names it:
// "counts per pixel", "fluence (protons/mm², object plane)", "contrast I/I₀ − 1".
std::string quantity_label(Quantity quantity, AxesPlane axes);

// The quantity from proton counts per pixel: counts as they are, counts /
// pixel_area_mm2, or counts/I₀ − 1 (NaN where I₀ is zero: no proton expected
// there). `undeflected` (I₀ per pixel, same grid) is read for contrast only, and
// must then hold one value per count.
Result<std::vector<float>> quantity_values(Quantity quantity, std::span<const float> counts,
                                           std::span<const double> undeflected, double pixel_area_mm2);

// The half-range of a contrast colour scale: the 95th percentile of |contrast|
// over the pixels that have one (so a few noisy pixels at the beam's rim do not
// wash the picture out), at least 0.01.
double contrast_limit(std::span<const float> contrast);

}  // namespace tarvosk::imaging
