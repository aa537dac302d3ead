/*
 * Names, parses and computes the quantities a radiograph can show. The name and parse functions
 * map the two enums to and from fixed lowercase strings. plane_frame and pixel_area_mm2 turn the
 * detector size into an extent and a pixel area in the chosen plane through ObjectPlane.
 * quantity_values converts per-pixel counts into counts, fluence or contrast, using that area or
 * the undeflected fluence. contrast_limit picks the symmetric range that render_signed uses for
 * contrast.
 */
#include "imaging/quantity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/format.hpp"

namespace tarvosk::imaging {

namespace {

constexpr double kContrastPercentile = 0.95;
constexpr double kMinContrastLimit = 0.01;

}  // namespace

std::string_view quantity_name(Quantity quantity) {
    switch (quantity) {
        case Quantity::Counts:
            return "counts";
        case Quantity::Fluence:
            return "fluence";
        case Quantity::Contrast:
            return "contrast";
    }
    // Reached only for a Quantity value outside the three named cases.
    return "counts";
}

std::string_view axes_name(AxesPlane axes) { return axes == AxesPlane::Object ? "object" : "detector"; }

Result<Quantity> parse_quantity(std::optional<std::string_view> name) {
    // Comparing an empty std::optional with a string is false, so nullopt falls through to the
    // error.
    if (name == "counts") return Quantity::Counts;
    if (name == "fluence") return Quantity::Fluence;
    if (name == "contrast") return Quantity::Contrast;
    return fail(fmt::format("Unknown quantity: {}. Use: counts, fluence, contrast", debug(name)));
}

Result<AxesPlane> parse_axes(std::optional<std::string_view> name) {
    if (name == "detector") return AxesPlane::Detector;
    if (name == "object") return AxesPlane::Object;
    return fail(fmt::format("Unknown axes: {}. Use: detector, object", debug(name)));
}

// Object-plane edges are the detector edges mapped through ObjectPlane; e.g. width 40 mm, M 2 and
// offset 1 give y from −9 to 11.
PlaneFrame plane_frame(AxesPlane axes, const ObjectPlane& object, double width_mm, double height_mm) {
    PlaneFrame f;
    f.y_lo = -width_mm / 2.0;
    f.y_hi = width_mm / 2.0;
    f.z_lo = -height_mm / 2.0;
    f.z_hi = height_mm / 2.0;
    if (axes == AxesPlane::Object) {
        f.y_lo = object.y(f.y_lo);
        f.y_hi = object.y(f.y_hi);
        f.z_lo = object.z(f.z_lo);
        f.z_hi = object.z(f.z_hi);
    }
    const std::string_view plane = axes == AxesPlane::Object ? "object plane" : "detector plane";
    f.y_label = fmt::format("y (mm, {})", plane);
    f.z_label = fmt::format("z (mm, {})", plane);
    return f;
}

double pixel_area_mm2(AxesPlane axes, const ObjectPlane& object, double width_mm, double height_mm,
                      std::uint32_t cols, std::uint32_t rows) {
    // e.g. 40 × 20 mm over 400 × 200 pixels gives 0.01 mm² on the detector, and 0.0025 mm² on the
    // object plane with M 2.
    const double area = (width_mm / cols) * (height_mm / rows);
    if (axes == AxesPlane::Detector) return area;
    return area / (object.magnification * object.magnification);
}

std::string quantity_label(Quantity quantity, AxesPlane axes) {
    switch (quantity) {
        case Quantity::Counts:
            return "counts per pixel";
        case Quantity::Fluence:
            return fmt::format("fluence (protons/mm², {} plane)", axes_name(axes));
        case Quantity::Contrast:
            return "contrast I/I₀ − 1";
    }
    return "counts per pixel";
}

Result<std::vector<float>> quantity_values(Quantity quantity, std::span<const float> counts,
                                           std::span<const double> undeflected, double pixel_area_mm2) {
    // Works on a copy, so Counts returns the values unchanged.
    std::vector<float> out(counts.begin(), counts.end());
    switch (quantity) {
        case Quantity::Counts:
            break;
        case Quantity::Fluence:
            // Rejects zero, negative, NaN and infinite areas, which would turn every value
            // infinite, negative or NaN.
            if (!(pixel_area_mm2 > 0.0) || !std::isfinite(pixel_area_mm2)) {
                return fail(fmt::format("the pixel area {} mm² gives no fluence", display(pixel_area_mm2)));
            }
            // e.g. 50 counts over 0.0025 mm² gives 20000 protons/mm².
            for (float& v : out) v = static_cast<float>(v / pixel_area_mm2);
            break;
        case Quantity::Contrast:
            if (undeflected.size() != counts.size()) {
                return fail(fmt::format("the undeflected fluence holds {} values for {} pixels",
                                        undeflected.size(), counts.size()));
            }
            for (std::size_t i = 0; i < out.size(); ++i) {
                const double i0 = undeflected[i];
                // e.g. 30 counts against I₀ 20 give 0.5, and 10 against 20 give −0.5. An I₀ of 0
                // or less gives NaN, which render_signed paints with kNoValueColour.
                out[i] = i0 > 0.0 ? static_cast<float>(counts[i] / i0 - 1.0)
                                  : std::numeric_limits<float>::quiet_NaN();
            }
            break;
    }
    return out;
}

double contrast_limit(std::span<const float> contrast) {
    std::vector<float> magnitudes;
    magnitudes.reserve(contrast.size());
    for (float v : contrast) {
        // NaN and infinite contrasts are left out of the percentile.
        if (std::isfinite(v)) magnitudes.push_back(std::fabs(v));
    }
    if (magnitudes.empty()) return 1.0;
    // k is the rank floor(0.95 × (m − 1)); e.g. 101 finite magnitudes give k 95, the 96th
    // smallest.
    const auto k = static_cast<std::size_t>(kContrastPercentile * double(magnitudes.size() - 1));
    // nth_element places the k-th smallest value at index k without a full sort.
    std::nth_element(magnitudes.begin(), magnitudes.begin() + std::ptrdiff_t(k), magnitudes.end());
    // e.g. a uniform contrast of 0.002 gives 0.01, so a flat image does not stretch tiny noise
    // over the full colour range.
    return std::max(kMinContrastLimit, double(magnitudes[k]));
}

}  // namespace tarvosk::imaging
