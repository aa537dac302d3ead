/*
 * Turns the --lineout and --width option text into a request, then cuts a lineout from a counts
 * image: a band of pixels around a fixed y or z, summed across the band at each pixel position
 * along the other axis. Each position gets a value in the requested quantity (mean counts per
 * pixel, fluence per mm², or contrast against the undeflected fluence) and a Poisson error taken
 * from the summed counts. parse_lineout and parse_width_mm supply the axis, position and width
 * that lineout reads. lineout_csv then writes the result as CSV, with an empty cell wherever a
 * value is not finite.
 */
#include "inspect/lineout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/format.hpp"

namespace tarvosk::inspect {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copied into a std::string so strtod gets a terminated string. The end pointer must reach the
// end, so "1.5x" fails, and infinities and NaN are refused.
std::optional<double> number(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A non-finite value, such as the NaN of a missing I₀ or a zero I₀, becomes an empty CSV cell.
std::string field(double v) { return std::isfinite(v) ? display(v) : std::string(); }

}  // namespace

Result<LineoutRequest> parse_lineout(std::string_view text) {
    LineoutRequest r;
    const auto bad = [&] {
        return fail(fmt::format("--lineout expects y=VALUE or z=VALUE (mm), got {}", debug(text)));
    };
    // Needs an axis letter, '=' and at least one value character. "z=0.25mm" gives Z at 0.25 mm;
    // the "mm" suffix is optional because millimetres are the unit.
    if (text.size() < 3 || text[1] != '=') return bad();
    if (text[0] == 'y') {
        r.fixed = ImageAxis::Y;
    } else if (text[0] == 'z') {
        r.fixed = ImageAxis::Z;
    } else {
        return bad();
    }
    std::string_view value = text.substr(2);
    if (value.ends_with("mm")) value.remove_suffix(2);
    const auto v = number(value);
    if (!v) return bad();
    r.at_mm = *v;
    return r;
}

Result<double> parse_width_mm(std::string_view text) {
    std::string_view value = text;
    double scale = 1.0;
    // The suffix chooses the unit, and no suffix means millimetres. "500um" and "500µm" both give
    // 0.5.
    if (value.ends_with("mm")) {
        value.remove_suffix(2);
    } else if (value.ends_with("um")) {
        value.remove_suffix(2);
        scale = 1e-3;
    } else if (value.ends_with("µm")) {
        value.remove_suffix(std::string_view("µm").size());
        scale = 1e-3;
    }
    const auto v = number(value);
    // Rejects zero, negative and unparsable widths.
    if (!v || !(*v > 0.0)) {
        return fail(fmt::format("--width expects a width greater than 0 such as 0.5mm or 500um, got {}",
                                debug(text)));
    }
    return *v * scale;
}

std::string_view quantity_column(imaging::Quantity quantity) {
    switch (quantity) {
        case imaging::Quantity::Counts:
            return "counts_per_pixel";
        case imaging::Quantity::Fluence:
            return "fluence_per_mm2";
        case imaging::Quantity::Contrast:
            return "contrast";
    }
    // Reached only for a value outside the three enumerators.
    return "counts_per_pixel";
}

Result<Lineout> lineout(const LineoutImage& image, const LineoutRequest& request) {
    const std::uint32_t rows = image.rows, cols = image.cols;
    if (rows == 0 || cols == 0 || image.counts.size() != std::size_t{rows} * cols) {
        return fail(fmt::format("{} counts do not make a {} × {} image", image.counts.size(), cols, rows));
    }
    // An undeflected array of any other size, including an empty one, means no I₀. Counts and
    // fluence still work, but contrast fails.
    const bool have_i0 = image.undeflected.size() == image.counts.size();
    if (request.quantity == imaging::Quantity::Contrast && !have_i0) {
        return fail("a contrast lineout needs the undeflected fluence, which this source does not have");
    }
    const imaging::PlaneFrame frame =
        imaging::plane_frame(request.axes, image.object, image.width_mm, image.height_mm);
    // Pixel centres and pitch along the band's cross axis, in the plane's mm.
    const bool fixed_y = request.fixed == ImageAxis::Y;
    // A fixed y selects a band of columns and runs along the rows (z). A fixed z selects a band of
    // rows and runs along the columns (y). The pixel index is row × cols + column.
    const std::uint32_t across = fixed_y ? cols : rows, along = fixed_y ? rows : cols;
    const double lo = fixed_y ? frame.y_lo : frame.z_lo, hi = fixed_y ? frame.y_hi : frame.z_hi;
    const double pitch = (hi - lo) / across;
    // Both image edges are allowed; a NaN position fails the test.
    if (!(request.at_mm >= lo && request.at_mm <= hi)) {
        return fail(fmt::format("{} = {} mm lies outside the image ({} to {} mm)", fixed_y ? 'y' : 'z',
                                display(request.at_mm), fixed(lo, 3), fixed(hi, 3)));
    }
    const double half = request.width_mm.value_or(0.0) / 2.0;
    std::uint32_t first = across, last = 0;
    for (std::uint32_t k = 0; k < across; ++k) {
        const double centre = lo + (k + 0.5) * pitch;
        // The band is every pixel whose centre lies within half the width of at_mm; the tiny
        // tolerance keeps a centre exactly on the edge despite rounding. Example: lo 0, hi 10, 10
        // pixels (pitch 1), at 5, width 2 gives centres 4.5 and 5.5, so the band is 4–6 mm with 2
        // pixels.
        if (std::fabs(centre - request.at_mm) <= half + 1e-9 * std::fabs(pitch)) {
            first = std::min(first, k);
            last = std::max(last, k);
        }
    }
    // With no width (half = 0), at 5 matches no centre, so pixel ⌊5/1⌋ = 5 is used. At 10, the
    // clamp keeps the pixel at 9.
    if (first > last) {  // narrower than a pixel: the pixel the line crosses
        const auto k =
            static_cast<std::uint32_t>(std::clamp((request.at_mm - lo) / pitch, 0.0, across - 1.0));
        first = last = k;
    }

    Lineout out;
    out.along = fixed_y ? ImageAxis::Z : ImageAxis::Y;
    out.band_lo_mm = lo + first * pitch;
    // The band edges are pixel edges, not at_mm ± width/2.
    out.band_hi_mm = lo + (last + 1) * pitch;
    out.band_pixels = last - first + 1;
    const double along_lo = fixed_y ? frame.z_lo : frame.y_lo, along_hi = fixed_y ? frame.z_hi : frame.y_hi;
    const double along_pitch = (along_hi - along_lo) / along;
    const double area =
        imaging::pixel_area_mm2(request.axes, image.object, image.width_mm, image.height_mm, cols, rows);
    const double n = out.band_pixels;
    for (std::uint32_t i = 0; i < along; ++i) {
        double s = 0.0, s0 = 0.0;
        for (std::uint32_t k = first; k <= last; ++k) {
            const std::size_t index = fixed_y ? std::size_t{i} * cols + k : std::size_t{k} * cols + i;
            s += image.counts[index];
            if (have_i0) s0 += image.undeflected[index];
        }
        double value = 0.0, sigma = 0.0;
        switch (request.quantity) {
            case imaging::Quantity::Counts:
                // The Poisson error of the summed count, spread over the band's pixels. Example: 2
                // pixels holding 50 and 48 give value 49 and sigma √98/2 ≈ 4.95.
                value = s / n;
                sigma = std::sqrt(s) / n;
                break;
            case imaging::Quantity::Fluence:
                value = s / (n * area);
                sigma = std::sqrt(s) / (n * area);
                break;
            case imaging::Quantity::Contrast:
                // The band sum over the band's I₀, minus 1. A zero I₀ gives NaN, which the CSV
                // prints as an empty cell.
                value = s0 > 0.0 ? s / s0 - 1.0 : kNaN;
                sigma = s0 > 0.0 ? std::sqrt(s) / s0 : kNaN;
                break;
        }
        out.position_mm.push_back(along_lo + (i + 0.5) * along_pitch);
        out.value.push_back(value);
        out.sigma.push_back(sigma);
        out.protons.push_back(s);
        // NaN when there is no I₀, so that column comes out empty.
        out.undeflected.push_back(have_i0 ? s0 : kNaN);
    }
    return out;
}

// The header reads like "z_mm,contrast,sigma,protons", naming the axis the lineout runs along. The
// undeflected_protons column is added to the header and to every row only when with_undeflected is
// set.
std::string lineout_csv(const Lineout& line, imaging::Quantity quantity, bool with_undeflected) {
    std::string out = fmt::format("{}_mm,{},sigma,protons{}\n", line.along == ImageAxis::Z ? 'z' : 'y',
                                  quantity_column(quantity), with_undeflected ? ",undeflected_protons" : "");
    for (std::size_t i = 0; i < line.position_mm.size(); ++i) {
        out += fmt::format("{},{},{},{}", field(line.position_mm[i]), field(line.value[i]),
                           field(line.sigma[i]), field(line.protons[i]));
        if (with_undeflected) out += fmt::format(",{}", field(line.undeflected[i]));
        out += '\n';
    }
    return out;
}

}  // namespace tarvosk::inspect
