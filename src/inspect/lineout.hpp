// Lineouts: the mean of a band of pixels across a radiograph, as a profile
// along the other axis, with its Poisson error. A band "y = 0" of width w holds
// the pixel columns whose centres lie within w/2 of y = 0 (at least the nearest
// one), and the profile runs along z; "z = c" likewise holds rows.
//   counts:   S/n per pixel,          sigma = √S/n
//   fluence:  S/(n A) per mm²,        sigma = √S/(n A)
//   contrast: S/S₀ − 1,               sigma = √S/S₀
// with S the protons summed across the band at one position, S₀ their
// undeflected expectation, n the band's pixels and A a pixel's area in the plane
// of the axes (S is Poisson: its variance is its mean, estimated by S).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "imaging/quantity.hpp"

namespace tarvosk::inspect {

enum class ImageAxis : std::uint8_t { Y, Z };

struct LineoutRequest {
    ImageAxis fixed = ImageAxis::Y;  // the coordinate the band is centred on
    double at_mm = 0.0;
    std::optional<double> width_mm;  // absent: one pixel
    imaging::Quantity quantity = imaging::Quantity::Counts;
    imaging::AxesPlane axes = imaging::AxesPlane::Detector;
};

// "y=0", "z=-2.5", "y=1.5mm": the fixed coordinate in mm.
Result<LineoutRequest> parse_lineout(std::string_view text);
// "0.5mm", "500um", "500µm" or a bare number of mm; greater than 0.
Result<double> parse_width_mm(std::string_view text);

// The image the lineout reads: proton counts (rows × cols, row 0 at the most
// negative z), I₀ on the same grid (empty when the source has none), the
// detector's extent and the object plane.
struct LineoutImage {
    std::span<const float> counts;
    std::span<const double> undeflected;
    std::uint32_t rows = 0, cols = 0;
    double width_mm = 0.0, height_mm = 0.0;
    imaging::ObjectPlane object;
};

struct Lineout {
    ImageAxis along = ImageAxis::Z;
    double band_lo_mm = 0.0, band_hi_mm = 0.0;  // the band's pixels span these (pixel edges)
    std::uint32_t band_pixels = 0;              // pixels across the band
    std::vector<double> position_mm, value, sigma, protons, undeflected;
};

// Fails when the band lies outside the image or contrast has no I₀.
Result<Lineout> lineout(const LineoutImage& image, const LineoutRequest& request);

// "z_mm,{quantity column},sigma,protons,undeflected_protons" and one line per
// position (the last column only when I₀ is known); values as the shortest
// decimal, NaN as an empty field.
std::string lineout_csv(const Lineout& line, imaging::Quantity quantity, bool with_undeflected);

// "counts_per_pixel", "fluence_per_mm2", "contrast".
std::string_view quantity_column(imaging::Quantity quantity);

}  // namespace tarvosk::inspect
