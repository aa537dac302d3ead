// Turning a count array into an RGB image: normalisation (scale, exposure,
// gamma), the colormap, and the optional vertical colour bar on the right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imaging/colormap.hpp"
#include "imaging/render_settings.hpp"

namespace tarvosk::imaging {

inline constexpr std::uint32_t kColorbarWidthPx = 24;

// 8-bit RGB, 3 bytes per pixel, row 0 at the top.
struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 3
};

// The normalisation maximum: the largest value ignoring NaN, at least 1, so an
// all-zero or sub-unity image is never stretched.
float normalization_max(std::span<const float> values);

// values: width * height, row-major, data row y = image row y. The image is
// width (+ 24 with the colour bar) by height. Only gamma, exposure, colorbar,
// scale and colormap of the settings are read.
RgbImage render_hitmap_f32(std::span<const float> values, std::uint32_t width, std::uint32_t height,
                           const RenderSettings& settings);

// The colour of a pixel that has no value (NaN: a contrast where no proton is expected).
inline constexpr Rgb kNoValueColour{160, 160, 160};

// Signed values on the diverging map: -limit deepest blue, 0 white-grey, +limit
// deepest red (clamped beyond); NaN pixels kNoValueColour. No colour bar.
RgbImage render_signed(std::span<const float> values, std::uint32_t width, std::uint32_t height,
                       double limit);

// The picture of values of settings.quantity: contrast on the diverging map
// over ±contrast_limit, counts and fluence as render_hitmap_f32.
RgbImage render_quantity(std::span<const float> values, std::uint32_t width, std::uint32_t height,
                         const RenderSettings& settings);

// The colour a pixel with zero counts is painted with these settings: the
// colormap at the value zero normalises to (0 for every scale).
Rgb zero_count_color(const RenderSettings& settings);

}  // namespace tarvosk::imaging
