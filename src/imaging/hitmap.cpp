/*
 * Turns a grid of float values into an 8-bit RGB image. render_hitmap_f32 normalises each value
 * against normalization_max with the chosen scale, then applies exposure and gamma and maps the
 * result through the colormap. When asked, it also appends a colour-bar strip to every row.
 * render_signed maps signed values onto the diverging map around a limit, and render_quantity
 * chooses between the two by settings.quantity, taking the limit from contrast_limit.
 * zero_count_color runs the hitmap path on one zero-valued pixel, so its colour matches what the
 * renderer paints.
 */
#include "imaging/hitmap.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "common/log.hpp"

namespace tarvosk::imaging {

// Starts at 0 rather than at the first element, so an empty span or all-negative values end at 1
// after the final clamp; e.g. {0.2, 0.5} gives 1 and {3, NaN, 7} gives 7.
float normalization_max(std::span<const float> values) {
    float max = 0.0f;
    for (float v : values) max = std::fmax(max, v);  // fmax drops NaN
    return std::fmax(max, 1.0f);
}

namespace {

// Linear v / max, log ln(1 + v) / ln(1 + max) for v > 0 (else 0), sqrt sqrt(v / max).
struct Normaliser {
    Scale scale;
    float max;
    float log_max;  // ln(1 + max), once per image

    // With max at least 1, log_max = ln(1 + max) is positive, so no branch divides by zero; e.g.
    // max 99 and v 9 give linear 0.0909, log ln 10 / ln 100 = 0.5 and sqrt 0.3015. A negative v
    // gives 0 under log and NaN under sqrt.
    float operator()(float v) const {
        switch (scale) {
            case Scale::Linear:
                return v / max;
            case Scale::Log:
                return v > 0.0f ? std::log(1.0f + v) / log_max : 0.0f;
            case Scale::Sqrt:
                return std::sqrt(v / max);
        }
        // Reached only for a Scale value outside the three named cases.
        return 0.0f;
    }
};

}  // namespace

RgbImage render_hitmap_f32(std::span<const float> values, std::uint32_t width, std::uint32_t height,
                           const RenderSettings& settings) {
    // A value array that does not fill the grid gives an empty image, which every
    // writer refuses, instead of reading past its end.
    if (values.size() != std::size_t{width} * height) {
        log::error("tarvosk::imaging", "Cannot render {} values as a {}×{} image", values.size(), width,
                   height);
        return RgbImage{};
    }
    const float max = normalization_max(values);
    // ln(1 + max) is computed here once for the whole image instead of once per pixel.
    const Normaliser normalise{settings.scale, max, std::log(1.0f + max)};
    const std::uint32_t bar = settings.colorbar ? kColorbarWidthPx : 0;

    RgbImage image;
    image.width = width + bar;
    image.height = height;
    image.pixels.resize(std::size_t{image.width} * height * 3);

    // Dividing by height − 1 makes the top row exactly 1 and the bottom row exactly 0; e.g. height
    // 5 gives 1, 0.75, 0.5, 0.25, 0. Raising height to at least 2 keeps a one-row image from
    // dividing by zero, so that row gets colormap(1).
    const float bar_denominator = static_cast<float>(std::max<std::uint32_t>(height, 2) - 1);
    std::uint8_t* out = image.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        const float* row = values.data() + std::size_t{y} * width;
        for (std::uint32_t x = 0; x < width; ++x) {
            const float n = normalise(row[x]);
            // fmax/fmin drop NaN (a NaN count paints like 0).
            const float c = std::pow(std::fmin(std::fmax(n * settings.exposure, 0.0f), 1.0f), settings.gamma);
            const Rgb rgb = apply_colormap(settings.colormap, c);
            // All pixels go through one moving pointer in row order, so each row's bar pixels must
            // come right after its data pixels to keep the width + bar stride.
            out = std::copy(rgb.begin(), rgb.end(), out);
        }
        if (bar) {
            // The bar runs from colormap(1) in the top row to colormap(0) in the bottom row.
            const Rgb rgb = apply_colormap(settings.colormap, 1.0f - static_cast<float>(y) / bar_denominator);
            for (std::uint32_t x = 0; x < bar; ++x) out = std::copy(rgb.begin(), rgb.end(), out);
        }
    }
    return image;
}

Rgb zero_count_color(const RenderSettings& settings) {
    RenderSettings one = settings;
    one.colorbar = false;
    const float zero = 0.0f;
    // A one-value span passes the 1 × 1 size check, so this call never gets the empty image, and
    // pixels[0..2] exist.
    const RgbImage pixel = render_hitmap_f32(std::span<const float>(&zero, 1), 1, 1, one);
    return {pixel.pixels[0], pixel.pixels[1], pixel.pixels[2]};
}

RgbImage render_signed(std::span<const float> values, std::uint32_t width, std::uint32_t height,
                       double limit) {
    if (values.size() != std::size_t{width} * height) {
        log::error("tarvosk::imaging", "Cannot render {} values as a {}×{} image", values.size(), width,
                   height);
        return RgbImage{};
    }
    // Zero, negative and NaN limits fall back to 1 so the division below stays defined.
    if (!(limit > 0.0)) limit = 1.0;
    RgbImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(values.size() * 3);
    std::uint8_t* out = image.pixels.data();
    for (float v : values) {
        // v = limit maps to 1, v = −limit to 0 and 0 to 0.5; e.g. limit 0.2 and v 0.05 give 0.625.
        // Values beyond ±limit reach apply_diverging outside [0, 1].
        const Rgb rgb =
            std::isnan(v) ? kNoValueColour : apply_diverging(static_cast<float>(0.5 + 0.5 * v / limit));
        out = std::copy(rgb.begin(), rgb.end(), out);
    }
    return image;
}

RgbImage render_quantity(std::span<const float> values, std::uint32_t width, std::uint32_t height,
                         const RenderSettings& settings) {
    // Contrast reads none of the settings' scale, exposure, gamma, colormap or colorbar; only the
    // values decide the limit.
    if (settings.quantity == Quantity::Contrast) {
        return render_signed(values, width, height, contrast_limit(values));
    }
    return render_hitmap_f32(values, width, height, settings);
}

}  // namespace tarvosk::imaging
