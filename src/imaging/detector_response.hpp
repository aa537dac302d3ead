// The detector response model: raw per-pixel hit counts -> "processed" counts
// that imitate a real detector (optical/scatter blur, uniform background,
// counting noise).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "config/detector_response.hpp"
#include "imaging/detector_grid.hpp"

namespace tarvosk::imaging {

// Blur sigmas below or at this many micrometres leave the image unblurred.
inline constexpr double kMinBlurSigmaUm = 1e-6;

// Applies, on a copy of `counts` (width * height, row-major, column along the
// detector's y axis, row along z), in this order:
//  1. a separable Gaussian blur of `blur_sigma_um` (pixel sigmas from the grid's
//     pitches), edges clamped, when blur_sigma_um > 1e-6;
//  2. `background_counts` added to every pixel, when > 0;
//  3. Poisson noise, when enabled: every pixel with a value > 0 becomes a
//     Poisson sample of mean max(value, 1e-9), visiting pixels in index order
//     with one ChaCha12 stream keyed from `noise_seed` (or from the system's
//     entropy source without a seed). Zero, negative and NaN pixels are left as
//     they are and take no draws.
// With a fixed seed the result is bit-for-bit reproducible. The only failure is
// an unreadable entropy source when no seed is given.
Result<std::vector<float>> apply_detector_response(std::span<const float> counts, std::uint32_t width,
                                                   std::uint32_t height, const DetectorGrid& grid,
                                                   const config::DetectorResponseConfig& response);

// The blur sigma along one axis in pixels, as the sidecars record it: the
// f64 quotient sigma_um / pitch_um when the blur is on, else 0.
double blur_sigma_px(const config::DetectorResponseConfig& response, double pixel_pitch_um);

}  // namespace tarvosk::imaging
