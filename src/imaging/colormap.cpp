/*
 * Converts colormap and scale enums to and from their text names, and maps one value to an 8-bit
 * colour. apply_colormap clamps the value, then takes one of two routes. Viridis and cividis
 * interpolate a 256-entry table with rounding. The other maps compute float channels in [0, 1]
 * from control points or a closed formula and truncate each to a byte. apply_diverging blends
 * linearly between three fixed byte colours around the midpoint.
 */
#include "imaging/colormap.hpp"

#include <fmt/format.h>

#include <cmath>
#include <span>

#include "common/format.hpp"
#include "imaging/colormap_points.hpp"
#include "imaging/colormap_tables.hpp"

namespace tarvosk::imaging {

std::string_view colormap_name(Colormap colormap) {
    switch (colormap) {
        case Colormap::RcfFilm:
            return "rcf_film";
        case Colormap::Scientific:
            return "scientific";
        case Colormap::Grayscale:
            return "grayscale";
        case Colormap::Hot:
            return "hot";
        case Colormap::Inverted:
            return "inverted";
        case Colormap::Viridis:
            return "viridis";
        case Colormap::Cividis:
            return "cividis";
    }
    // Reached only for a value outside the enumerators; it falls back to the film name.
    return "rcf_film";
}

std::string_view scale_name(Scale scale) {
    switch (scale) {
        case Scale::Linear:
            return "linear";
        case Scale::Log:
            return "log";
        case Scale::Sqrt:
            return "sqrt";
    }
    return "linear";
}

// An empty optional compares unequal to every name, so it falls through to the error, which shows
// the absent value through debug.
Result<Scale> parse_scale(std::optional<std::string_view> name) {
    if (name == "linear") return Scale::Linear;
    if (name == "log") return Scale::Log;
    if (name == "sqrt") return Scale::Sqrt;
    return fail(fmt::format("Unknown scale: {}. Use: linear, log, sqrt", debug(name)));
}

Result<Colormap> parse_colormap(std::optional<std::string_view> name) {
    if (name == "rcf" || name == "rcf_film") return Colormap::RcfFilm;
    if (name == "scientific") return Colormap::Scientific;
    if (name == "grayscale") return Colormap::Grayscale;
    if (name == "hot") return Colormap::Hot;
    if (name == "inverted") return Colormap::Inverted;
    if (name == "viridis") return Colormap::Viridis;
    if (name == "cividis") return Colormap::Cividis;
    return fail(
        fmt::format("Unknown colormap: {}. Use: rcf, scientific, grayscale, hot, inverted, viridis, cividis",
                    debug(name)));
}

namespace {

struct Channels {
    float r, g, b;
};

Channels piecewise(std::span<const ColorControlPoint> points, float x) {
    // Needs at least two points. For the film map at x = 0.4 the loop stops at i = 2 (0.4 < 0.5),
    // so t = (0.4 - 0.3) / 0.2 = 0.5 and red is 0.40 + (0.35 - 0.40) * 0.5 = 0.375; x at or above
    // the last point stays in the final segment.
    std::size_t seg = points.size() - 2;  // the last segment takes everything else
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        if (x < points[i + 1].x) {
            seg = i;
            break;
        }
    }
    const ColorControlPoint& p0 = points[seg];
    const ColorControlPoint& p1 = points[seg + 1];
    const float t = (x - p0.x) / p0.width;
    return {p0.r + (p1.r - p0.r) * t, p0.g + (p1.g - p0.g) * t, p0.b + (p1.b - p0.b) * t};
}

constexpr float kHotLow = 0.33333334f;
constexpr float kHotHigh = 0.6666667f;

std::uint8_t to_byte(float c) {
    // Clamps to [0, 255], then truncates, so a channel of 0.999 gives 254, not 255.
    return static_cast<std::uint8_t>(std::fmin(std::fmax(c * 255.0f, 0.0f), 255.0f));
}

// A 256-entry table read at x * 255, linear between neighbouring entries,
// rounded to the nearest byte. x is already in [0, 1].
Rgb sampled(const std::array<Rgb, 256>& table, float x) {
    const float t = x * 255.0f;
    // Capping the index at 254 keeps i + 1 inside the table; at x = 1, t = 255, so i = 254 and f =
    // 1, giving entry 255 exactly.
    const auto i = static_cast<std::size_t>(std::fmin(t, 254.0f));
    const float f = t - static_cast<float>(i);
    Rgb out{};
    for (std::size_t c = 0; c < 3; ++c) {
        const float a = table[i][c], b = table[i + 1][c];
        out[c] = static_cast<std::uint8_t>(std::lround(a + (b - a) * f));
    }
    return out;
}

}  // namespace

Rgb apply_colormap(Colormap colormap, float x) {
    // fmax/fmin drop a NaN operand, so NaN maps like 0.
    x = std::fmin(std::fmax(x, 0.0f), 1.0f);
    // The sampled maps return here, so the switch below computes float channels only for the other
    // five.
    if (colormap == Colormap::Viridis) return sampled(kViridisTable, x);
    if (colormap == Colormap::Cividis) return sampled(kCividisTable, x);
    Channels c{};
    switch (colormap) {
        case Colormap::RcfFilm:
            c = piecewise(kRcfFilmPoints, x);
            break;
        case Colormap::Scientific:
            c = piecewise(kScientificPoints, x);
            break;
        case Colormap::Grayscale:
            c = {x, x, x};
            break;
        case Colormap::Inverted: {
            const float v = 1.0f - x;
            c = {v, v, v};
            break;
        }
        case Colormap::Hot:
            if (x < kHotLow) {
                c = {3.0f * x, 0.0f, 0.0f};
            } else if (x < kHotHigh) {
                c = {1.0f, (x - kHotLow) * 3.0f, 0.0f};
            } else {
                // Over the width of the last third as stored (1 - 0.6666667f), not
                // times 3, so that x = 1 reaches full blue: white at the top.
                c = {1.0f, 1.0f, (x - kHotHigh) / (1.0f - kHotHigh)};
            }
            break;
        case Colormap::Viridis:
        case Colormap::Cividis:
            break;  // sampled above
    }
    return {to_byte(c.r), to_byte(c.g), to_byte(c.b)};
}

Rgb apply_diverging(float x) {
    constexpr float kCold[3] = {59.0f, 76.0f, 192.0f};
    constexpr float kMid[3] = {221.0f, 221.0f, 221.0f};
    constexpr float kWarm[3] = {180.0f, 4.0f, 38.0f};
    // x == x is false only for NaN, which becomes the neutral midpoint before clamping.
    if (!(x == x)) x = 0.5f;
    x = std::fmin(std::fmax(x, 0.0f), 1.0f);
    const float* a = x < 0.5f ? kCold : kMid;
    const float* b = x < 0.5f ? kMid : kWarm;
    // Each half is stretched to t in [0, 1]: x = 0.25 gives t = 0.5 between cold and mid, so red
    // is 59 + 0.5 * 162 = 140, truncated to a byte.
    const float t = x < 0.5f ? 2.0f * x : 2.0f * x - 1.0f;
    Rgb out;
    for (int k = 0; k < 3; ++k) out[k] = static_cast<std::uint8_t>(a[k] + t * (b[k] - a[k]));
    return out;
}

}  // namespace tarvosk::imaging
