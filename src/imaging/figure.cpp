/*
 * Turns value grids and profiles into annotated RGB figures and writes them as PNGs. A local
 * Canvas holds a white RGB buffer; every drawing call on it clips to the canvas, so callers may
 * draw partly off the edge, and take() moves the finished image out. compose_figure places an
 * already coloured picture, enlarging it first if it is small and flipping it so row 0 is at the
 * bottom. It then draws the arrows, the frame, the axes (through draw_axes and nice_ticks), a
 * colour bar driven by the ColourBar callbacks, and the title. render_figure builds that panel and
 * bar from RenderSettings, and render_line_plot draws a curve with its error band on the same
 * Canvas. Each render opens its two fonts at the start and returns the first font error unchanged.
 */
#include "imaging/figure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/format.hpp"
#include "imaging/png.hpp"
#include "imaging/text.hpp"

namespace tarvosk::imaging {

namespace {

// Layout in pixels.
constexpr std::uint32_t kTitlePx = 22;
constexpr std::uint32_t kLabelPx = 17;
// Leaves room for the right-aligned y tick labels and for the rotated axis label, which draw_axes
// draws at x = 16.
constexpr std::uint32_t kMarginLeft = 110;
constexpr std::uint32_t kMarginTop = 56;
constexpr std::uint32_t kMarginBottom = 76;
constexpr std::uint32_t kBarGap = 28;
constexpr std::uint32_t kBarWidth = 28;
// Space right of the colour bar for its tick labels; the rotated bar label is drawn 6 px before
// the end of this space.
constexpr std::uint32_t kBarLabels = 84;
constexpr std::uint32_t kMarginRight = 40;
constexpr std::uint32_t kTickPx = 7;
// A picture smaller than this (its longer side, pixels) is enlarged by a whole
// factor, each pixel a block, so that coarse binnings give a readable figure.
constexpr std::uint32_t kMinPicturePx = 512;
constexpr Rgb kInk{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
// Arrows are drawn twice: first 3 px wide in the outline colour, then 1 px wide in this colour on
// top, so they stay visible on both light and dark pixels.
constexpr Rgb kArrowInk{255, 255, 255};
constexpr Rgb kArrowOutline{0, 0, 0};

// A white RGB canvas with clipped drawing primitives; nothing is drawn outside [0, width) × [0,
// height).
class Canvas {
public:
    Canvas(std::uint32_t width, std::uint32_t height) {
        image_.width = width;
        image_.height = height;
        // Interleaved R, G, B bytes, row-major, 3 per pixel; every byte set to 255 gives white.
        image_.pixels.assign(std::size_t{width} * height * 3, 255);
    }

    void put(long x, long y, Rgb c) {
        // Pixels off the canvas are dropped silently, which lets frame() draw at x - 1 when x is
        // 0.
        if (x < 0 || y < 0 || x >= long(image_.width) || y >= long(image_.height)) return;
        std::copy(c.begin(), c.end(), image_.pixels.begin() + (std::size_t(y) * image_.width + x) * 3);
    }
    // Draws nothing when w or h is zero or negative.
    void fill(long x, long y, long w, long h, Rgb c) {
        for (long j = y; j < y + h; ++j) {
            for (long i = x; i < x + w; ++i) put(i, j, c);
        }
    }
    // The one-pixel outline lies just outside the w × h rectangle, so the content inside it is
    // never overwritten.
    void frame(long x, long y, long w, long h) {
        fill(x - 1, y - 1, w + 2, 1, kInk);
        fill(x - 1, y + h, w + 2, 1, kInk);
        fill(x - 1, y - 1, 1, h + 2, kInk);
        fill(x + w, y - 1, 1, h + 2, kInk);
    }
    // Ink blended by coverage; (x, y) is the bitmap's top-left corner.
    void text(const TextBitmap& t, long x, long y) {
        for (std::uint32_t r = 0; r < t.height; ++r) {
            for (std::uint32_t c = 0; c < t.width; ++c) {
                const unsigned a = t.coverage[std::size_t{r} * t.width + c];
                if (a == 0) continue;
                const long px = x + c, py = y + r;
                if (px < 0 || py < 0 || px >= long(image_.width) || py >= long(image_.height)) continue;
                std::uint8_t* p = &image_.pixels[(std::size_t(py) * image_.width + px) * 3];
                for (int k = 0; k < 3; ++k)
                    p[k] = static_cast<std::uint8_t>((p[k] * (255 - a) + kInk[k] * a) / 255);
            }
        }
    }
    // A straight line of the given half-thickness, in canvas pixels.
    void line(double x0, double y0, double x1, double y1, Rgb c, int half) {
        // Samples at twice the length plus one, so neighbouring samples are at most half a pixel
        // apart; a 10 px line gets 21 steps. Each sample is a square of side 2·half − 1: 1 px for
        // half 1, 3 px for half 2.
        const int steps = int(std::ceil(std::hypot(x1 - x0, y1 - y0) * 2.0)) + 1;
        for (int k = 0; k <= steps; ++k) {
            const double t = double(k) / steps;
            const long px = std::lround(x0 + t * (x1 - x0)), py = std::lround(y0 + t * (y1 - y0));
            fill(px - half + 1, py - half + 1, 2 * half - 1, 2 * half - 1, c);
        }
    }
    // A line of the given half-thickness from (x0, y0) to (x1, y1) with a head
    // of two strokes at (x1, y1), in canvas pixels.
    void arrow(double x0, double y0, double x1, double y1, Rgb c, int half) {
        const double dx = x1 - x0, dy = y1 - y0, len = std::hypot(dx, dy);
        // Skips arrows shorter than half a pixel, which have no usable direction; the negated test
        // also rejects a NaN length.
        if (!(len > 0.5)) return;
        const auto line = [&](double ax, double ay, double bx, double by) {
            const int steps = int(std::ceil(std::hypot(bx - ax, by - ay) * 2.0)) + 1;
            for (int k = 0; k <= steps; ++k) {
                const double t = double(k) / steps;
                const long px = std::lround(ax + t * (bx - ax)), py = std::lround(ay + t * (by - ay));
                fill(px - half + 1, py - half + 1, 2 * half - 1, 2 * half - 1, c);
            }
        };
        line(x0, y0, x1, y1);
        // The head strokes are 35 % of the shaft, capped at 6 px. They run back from the tip,
        // turned ±30° (cos ≈ 0.87, sin 0.5) from the shaft. For a rightward arrow with a 6 px
        // head, they end at (x1 − 5.22, y1 ∓ 3).
        const double head = std::min(0.35 * len, 6.0), ux = dx / len, uy = dy / len;
        line(x1, y1, x1 - head * (ux * 0.87 - uy * 0.5), y1 - head * (uy * 0.87 + ux * 0.5));
        line(x1, y1, x1 - head * (ux * 0.87 + uy * 0.5), y1 - head * (uy * 0.87 - ux * 0.5));
    }
    // Moves the buffer out, leaving the canvas without its image, so call it once, last.
    RgbImage take() { return std::move(image_); }

private:
    RgbImage image_;
};

// Text placed by an anchor: horizontally left/centre/right of x, vertically
// centred on y (by the text's line box).
enum class Align { Left, Centre, Right };
// For example, Centre with a 40 px wide bitmap and x = 100 puts its left edge at 80.
void place(Canvas& canvas, const TextBitmap& t, long x, long y, Align align) {
    long left = x;
    if (align == Align::Centre) left = x - long(t.width) / 2;
    if (align == Align::Right) left = x - long(t.width);
    canvas.text(t, left, y - long(t.height) / 2);
}

// The tick's text: as many decimals as the tick step needs.
std::string tick_text(double value, double step) {
    // The epsilon keeps exact powers of ten from getting an extra decimal. Step 0.1 gives
    // ceil(0.999…) = 1 decimal, and step 0.05 gives ceil(1.30) = 2 decimals; the count is capped
    // at 6.
    const int decimals = step >= 1.0 ? 0 : std::min(6, int(std::ceil(-std::log10(step) - 1e-9)));
    // Any value within a millionth of a step of zero is printed as exactly 0.
    if (std::fabs(value) < step * 1e-6) value = 0.0;  // no "-0"
    return fixed(value, decimals);
}

// The ticks and labels of a plot frame at (left, top) of width × height pixels:
// `x` runs left to right along the bottom, `y` bottom to top up the left side,
// each with about `ticks` values; the axis titles below and rotated at the left.
struct AxisSpan {
    double lo;
    double hi;
    int ticks;
};
// Value v sits at left + (v − lo)/(hi − lo)·width, so a tick at hi falls on the frame line. Its
// mark is pulled one pixel inside, but its label is not.
void draw_axes(Canvas& canvas, const Font& font, long left, long top, std::uint32_t width,
               std::uint32_t height, AxisSpan x, AxisSpan y, const std::string& x_label,
               const std::string& y_label) {
    const auto x_ticks = nice_ticks(x.lo, x.hi, x.ticks);
    // Decimals come from the step between the first two ticks; a single tick falls back to step 1,
    // which gives integer text.
    const double x_step = x_ticks.size() > 1 ? x_ticks[1] - x_ticks[0] : 1.0;
    for (double v : x_ticks) {
        const long px = left + long(std::lround((v - x.lo) / (x.hi - x.lo) * width));
        canvas.fill(std::min<long>(px, left + width - 1), top + height + 1, 1, kTickPx, kInk);
        place(canvas, font.render(tick_text(v, x_step)), px, top + height + kTickPx + 12, Align::Centre);
    }
    const auto y_ticks = nice_ticks(y.lo, y.hi, y.ticks);
    const double y_step = y_ticks.size() > 1 ? y_ticks[1] - y_ticks[0] : 1.0;
    for (double v : y_ticks) {
        // The y axis is inverted: hi maps to the top row and lo to top + height.
        const long py = top + long(std::lround((y.hi - v) / (y.hi - y.lo) * height));
        canvas.fill(left - 1 - kTickPx, std::min<long>(py, top + height - 1), kTickPx, 1, kInk);
        place(canvas, font.render(tick_text(v, y_step)), left - kTickPx - 5, py, Align::Right);
    }
    place(canvas, font.render(x_label), left + width / 2, top + height + kTickPx + 42, Align::Centre);
    const TextBitmap rotated = rotate_left(font.render(y_label));
    canvas.text(rotated, 16, top + long(height) / 2 - long(rotated.height) / 2);
}

}  // namespace

// The tick values are chosen in the displayed plane's mm and then mapped back to detector mm, so
// shown and placed must be inverses of each other. If the mapping reverses the order of lo and hi,
// nice_ticks gets hi ≤ lo and no ticks come back.
std::vector<AxisTick> plane_axis_ticks(AxesPlane axes, const ObjectPlane& object, bool along_z, double lo_mm,
                                       double hi_mm, int target) {
    const bool on_object = axes == AxesPlane::Object;
    auto shown = [&](double detector_mm) {
        if (!on_object) return detector_mm;
        return along_z ? object.z(detector_mm) : object.y(detector_mm);
    };
    auto placed = [&](double value_mm) {
        if (!on_object) return value_mm;
        return along_z ? object.detector_z(value_mm) : object.detector_y(value_mm);
    };
    const auto values = nice_ticks(shown(lo_mm), shown(hi_mm), target);
    const double step = values.size() > 1 ? values[1] - values[0] : 1.0;
    std::vector<AxisTick> ticks;
    ticks.reserve(values.size());
    for (double v : values) ticks.push_back({placed(v), tick_text(v, step)});
    return ticks;
}

namespace {

// The colour-bar coordinate c in [0, 1] of a count value, as render_hitmap_f32
// computes it, and the inverse of the scale's normalisation.
struct BarScale {
    // Which of the three normalisations below applies.
    Scale scale;
    float max;
    float exposure;
    float gamma;

    // Maps a count to [0, 1]-ish. For Log with max 99 and v 9: ln 10 / ln 100 = 0.5. Linear and
    // Sqrt can exceed 1 above max; colour() clamps.
    double normalised(double v) const {
        switch (scale) {
            case Scale::Linear:
                return v / max;
            case Scale::Log:
                return v > 0 ? std::log1p(v) / std::log1p(double(max)) : 0.0;
            case Scale::Sqrt:
                return std::sqrt(std::max(v, 0.0) / max);
        }
        // Reached only for a scale outside the three cases.
        return 0.0;
    }
    // The inverse of normalised. For Log with max 99 and n 0.5, expm1(0.5·ln 100) = 9.
    double value_at(double n) const {
        switch (scale) {
            case Scale::Linear:
                return n * max;
            case Scale::Log:
                return std::expm1(n * std::log1p(double(max)));
            case Scale::Sqrt:
                return n * n * max;
        }
        return 0.0;
    }
    double colour(double v) const {
        // Exposure scales before the clamp, so with exposure 2 everything above half the
        // normalised range saturates; gamma then shapes the clamped value.
        return std::pow(std::clamp(normalised(v) * exposure, 0.0, 1.0), double(gamma));
    }
};

// Count values worth a tick on the bar between 0 and top.
std::vector<double> bar_ticks(const BarScale& s, double top) {
    // Decade ticks are used only for log bars reaching at least 20; below that, decades would give
    // too few ticks.
    if (s.scale != Scale::Log || top < 20.0) return nice_ticks(0.0, top, 6);
    std::vector<double> ticks{0.0};
    // Ticks are 0 then powers of ten up to top; top 500 gives 0, 1, 10, 100. The tolerance keeps
    // 1000 when top is 1000 up to rounding.
    for (double decade = 1.0; decade <= top * (1 + 1e-9); decade *= 10.0) ticks.push_back(decade);
    return ticks;
}

// Each pixel as a factor × factor block.
RgbImage enlarge(const RgbImage& in, std::uint32_t factor) {
    RgbImage out;
    out.width = in.width * factor;
    out.height = in.height * factor;
    out.pixels.resize(std::size_t{out.width} * out.height * 3);
    for (std::uint32_t r = 0; r < out.height; ++r) {
        // Output row r reads source row r / factor, and column c reads c / factor; with factor 3,
        // output rows 0–2 all copy source row 0.
        const std::uint8_t* src = in.pixels.data() + std::size_t{r / factor} * in.width * 3;
        std::uint8_t* dst = out.pixels.data() + std::size_t{r} * out.width * 3;
        for (std::uint32_t c = 0; c < out.width; ++c) std::copy_n(src + (c / factor) * 3, 3, dst + c * 3);
    }
    return out;
}

}  // namespace

std::string figure_title(std::string_view deck_name, std::string_view source_type, float energy_MeV,
                         std::uint64_t n_particles) {
    // The energy's text comes from display(); the particle count is printed as a plain integer.
    return fmt::format("{} — {} source, {} MeV, {} protons", deck_name, source_type, display(energy_MeV),
                       n_particles);
}

// Example: lo 0, hi 37, target 6 gives rough 6.17 and decade 1. The multiples 1, 2 and 5 fall
// short and 10 fits, so the ticks are 0, 10, 20, 30.
std::vector<double> nice_ticks(double lo, double hi, int target) {
    std::vector<double> out;
    // Returns empty for an empty or reversed range, non-finite bounds, or a target below 1.
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi) || target < 1) return out;
    const double rough = (hi - lo) / target;
    const double decade = std::pow(10.0, std::floor(std::log10(rough)));
    double step = decade;
    // Because decade ≤ rough < 10·decade, the loop always stops by m = 10 at the latest.
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * decade;
        if (step >= rough) break;
    }
    const double eps = step * 1e-9;
    // The eps tolerance keeps a bound that is a multiple of step, up to rounding, as a tick.
    for (double k = std::ceil((lo - eps) / step); k * step <= hi + eps; k += 1.0) {
        out.push_back(k * step + 0.0);  // + 0.0 turns -0 into 0
    }
    return out;
}

ColourBar linear_colour_bar(double lo, double hi, std::function<Rgb(double)> colour, std::string label) {
    // A degenerate range is widened by one unit upward, so lo = hi = 3 becomes [3, 4] and position
    // never divides by zero.
    if (!(hi > lo)) hi = lo + 1.0;
    ColourBar bar;
    bar.colour = std::move(colour);
    bar.position = [lo, hi](double v) { return (v - lo) / (hi - lo); };
    bar.ticks = nice_ticks(lo, hi, 6);
    // With one tick or none, the whole range serves as the step for choosing decimals.
    const double step = bar.ticks.size() > 1 ? bar.ticks[1] - bar.ticks[0] : (hi - lo);
    bar.tick_text = [step](double v) { return tick_text(v, step); };
    bar.label = std::move(label);
    return bar;
}

Result<RgbImage> compose_figure(const RgbImage& picture, const FigurePanel& panel, const ColourBar& bar) {
    const std::uint32_t longer = std::max(picture.width, picture.height);
    // The smallest whole factor that lifts the longer side to at least 512: 100 × 60 gives (512 +
    // 99)/100 = 6, hence 600 × 360. An empty picture keeps factor 1.
    const std::uint32_t factor =
        longer > 0 && longer < kMinPicturePx ? (kMinPicturePx + longer - 1) / longer : 1;
    const RgbImage enlarged = factor > 1 ? enlarge(picture, factor) : RgbImage{};
    // `enlarged` stays empty when no enlargement is needed; `data` refers to whichever image is
    // drawn.
    const RgbImage& data = factor > 1 ? enlarged : picture;
    auto font_path = default_font_path();
    if (!font_path) return fail(std::move(font_path.error()));
    auto title_font = Font::open(*font_path, kTitlePx);
    if (!title_font) return fail(std::move(title_font.error()));
    auto font = Font::open(*font_path, kLabelPx);
    if (!font) return fail(std::move(font.error()));

    const std::uint32_t width = data.width, height = data.height;
    const std::uint32_t bar_x = kMarginLeft + width + kBarGap;
    const TextBitmap title = title_font->render(panel.title);
    // Wide enough for the title, centred over the picture where it fits.
    const std::uint32_t canvas_width =
        std::max(bar_x + kBarWidth + kBarLabels + kMarginRight, title.width + 2 * kMarginRight);
    Canvas canvas(canvas_width, kMarginTop + height + kMarginBottom);
    const long top = kMarginTop;

    // The picture, flipped so that z points up: data row 0 (most negative z) at the bottom.
    for (std::uint32_t r = 0; r < height; ++r) {
        // Reads source rows from the last one back, so data row 0 (most negative z) lands on the
        // bottom canvas row.
        const std::uint8_t* src = data.pixels.data() + std::size_t{height - 1 - r} * width * 3;
        for (std::uint32_t c = 0; c < width; ++c) {
            canvas.put(kMarginLeft + c, top + r, {src[c * 3], src[c * 3 + 1], src[c * 3 + 2]});
        }
    }

    // Axes in mm: y along the columns, z along the rows (upward).
    const double y_span = panel.y_hi - panel.y_lo, z_span = panel.z_hi - panel.z_lo;
    // Maps mm to canvas pixels with the full axis span across the picture; z is inverted so that
    // z_hi is at the top.
    const auto canvas_x = [&](double y) { return kMarginLeft + (y - panel.y_lo) / y_span * width; };
    const auto canvas_y = [&](double z) { return top + (panel.z_hi - z) / z_span * height; };
    for (const FigureArrow& a : panel.arrows) {
        const double x0 = canvas_x(a.y), y0 = canvas_y(a.z);
        const double x1 = canvas_x(a.y + a.dy), y1 = canvas_y(a.z + a.dz);
        // The outline pass must come first so the thinner ink pass lies on top of it.
        canvas.arrow(x0, y0, x1, y1, kArrowOutline, 2);
        canvas.arrow(x0, y0, x1, y1, kArrowInk, 1);
    }
    canvas.frame(kMarginLeft, top, width, height);

    // Asks for about one tick per 100 px, but at least 4; a 600 px wide picture asks for 6.
    draw_axes(canvas, *font, kMarginLeft, top, width, height,
              {panel.y_lo, panel.y_hi, std::max(4, int(width / 100))},
              {panel.z_lo, panel.z_hi, std::max(4, int(height / 100))}, panel.y_label, panel.z_label);

    // The colour bar, bottom (position 0) to top (position 1).
    const double rows = std::max<double>(height - 1, 1);
    // Row r gets position 1 − r/rows, so the top row is 1 and the bottom row is 0. With rows =
    // height − 1 (at least 1), a 360 px bar spans 359 steps.
    for (std::uint32_t r = 0; r < height; ++r)
        canvas.fill(bar_x, top + r, kBarWidth, 1, bar.colour(1.0 - r / rows));
    canvas.frame(bar_x, top, kBarWidth, height);
    // Starts far away so that the first tick in range is always drawn.
    long last_y = 1L << 30;
    for (double v : bar.ticks) {
        const double p = bar.position(v);
        // Skips ticks whose position falls outside the bar, beyond a small rounding tolerance.
        if (!(p >= -1e-9 && p <= 1.0 + 1e-9)) continue;
        const long y = top + long(std::lround((1.0 - p) * rows));
        // A tick within label height + 2 px of the last drawn tick is dropped. The comparison is
        // only with the previous drawn tick, so this relies on the ticks being in order.
        if (std::labs(last_y - y) < long(kLabelPx) + 2) continue;  // keep labels apart
        last_y = y;
        canvas.fill(bar_x + kBarWidth + 1, y, kTickPx, 1, kInk);
        place(canvas, font->render(bar.tick_text(v)), bar_x + kBarWidth + kTickPx + 5, y, Align::Left);
    }
    const TextBitmap bar_label = rotate_left(font->render(bar.label));
    canvas.text(bar_label, bar_x + kBarWidth + kBarLabels - 6,
                top + long(height) / 2 - long(bar_label.height) / 2);

    // Centres the title over the picture, but keeps it kMarginRight from both canvas edges.
    // Because canvas_width ≥ title.width + 2·kMarginRight, the lower clamp bound never exceeds the
    // upper.
    const long title_centre =
        std::clamp<long>(kMarginLeft + width / 2, long(title.width) / 2 + kMarginRight,
                         long(canvas_width) - long(title.width) / 2 - long(kMarginRight));
    place(canvas, title, title_centre, kMarginTop / 2, Align::Centre);
    return canvas.take();
}

Result<RgbImage> render_figure(std::span<const float> values, std::uint32_t width, std::uint32_t height,
                               const RenderSettings& settings, const FigureInfo& info) {
    FigurePanel panel;
    panel.title = info.title;
    // The axis ranges and labels come from plane_frame for the plane settings.axes names.
    const PlaneFrame frame = plane_frame(settings.axes, info.object, info.width_mm, info.height_mm);
    panel.y_lo = frame.y_lo;
    panel.y_hi = frame.y_hi;
    panel.z_lo = frame.z_lo;
    panel.z_hi = frame.z_hi;
    panel.y_label = frame.y_label;
    panel.z_label = frame.z_label;

    if (settings.quantity == Quantity::Contrast) {
        // Signed: the diverging map, linear and symmetric about no contrast.
        const double limit = contrast_limit(values);
        const RgbImage data = render_signed(values, width, height, limit);
        ColourBar bar = linear_colour_bar(
            -limit, limit, [](double p) { return apply_diverging(static_cast<float>(p)); },
            fmt::format("{} (linear scale)", quantity_label(Quantity::Contrast, settings.axes)));
        return compose_figure(data, panel, bar);
    }

    RenderSettings plain = settings;
    // Asks render_hitmap_f32 for no colour bar of its own, because the figure draws its own bar
    // beside the picture.
    plain.colorbar = false;
    const RgbImage data = render_hitmap_f32(values, width, height, plain);

    // The colour bar: the colormap from 0 (bottom) to the brightest value shown.
    const float max = normalization_max(values);
    const BarScale scale{settings.scale, max, settings.exposure, settings.gamma};
    // With exposure above 1, colour saturates at normalised value 1/exposure, so the bar ends
    // there. For linear, max 200 and exposure 2: n_top 0.5, v_top 100.
    const double n_top = settings.exposure > 1.0f ? 1.0 / settings.exposure : 1.0;
    const double v_top = scale.value_at(n_top);
    // The floor keeps position() from dividing by zero when the top colour is 0.
    const double c_top = std::max(scale.colour(v_top), 1e-9);
    ColourBar bar;
    const Colormap colormap = settings.colormap;
    // Bar colour at position p is the colormap at c_top·p, so the top of the bar shows the
    // brightest colour the picture reaches.
    bar.colour = [colormap, c_top](double p) { return apply_colormap(colormap, float(c_top * p)); };
    // Divides by c_top so that a value's bar position is exactly where the bar shows the colour
    // the picture uses for that value.
    bar.position = [scale, c_top](double v) { return scale.colour(v) / c_top; };
    bar.ticks = bar_ticks(scale, v_top);
    const double bar_step =
        bar.ticks.size() > 2 ? bar.ticks[2] - bar.ticks[1] : (bar.ticks.size() > 1 ? bar.ticks[1] : 1.0);
    const bool log_scale = settings.scale == Scale::Log;
    bar.tick_text = [log_scale, bar_step](double v) {
        // In log mode each label's decimals come from its own value floored at 1, which gives
        // whole numbers; bar_step applies only to the other scales.
        return tick_text(v, log_scale ? std::max(v, 1.0) : bar_step);
    };
    const std::string label = settings.quantity == Quantity::Counts
                                  ? info.counts_label
                                  : quantity_label(settings.quantity, settings.axes);
    bar.label = fmt::format("{} ({} scale)", label, scale_name(settings.scale));
    return compose_figure(data, panel, bar);
}

Result<RgbImage> render_line_plot(const LinePlot& plot) {
    constexpr std::uint32_t kPlotWidth = 720, kPlotHeight = 420;
    constexpr Rgb kLine{25, 60, 150};
    constexpr Rgb kBand{180, 200, 235};
    constexpr Rgb kZero{150, 150, 150};
    auto font_path = default_font_path();
    if (!font_path) return fail(std::move(font_path.error()));
    auto title_font = Font::open(*font_path, kTitlePx);
    if (!title_font) return fail(std::move(title_font.error()));
    auto font = Font::open(*font_path, kLabelPx);
    if (!font) return fail(std::move(font.error()));

    // Ranges: x over the points, y over value ± sigma, padded by 5 %.
    double x_lo = 0.0, x_hi = 1.0, y_lo = 0.0, y_hi = 1.0;
    // Tracks whether any finite y has been seen; until then the y range stays at the default [0,
    // 1].
    bool any = false;
    // Indexes y and sigma by x's size, so both must hold at least x.size() entries. Points with a
    // non-finite y are skipped, and a non-finite sigma counts as 0.
    for (std::size_t i = 0; i < plot.x.size(); ++i) {
        if (!std::isfinite(plot.y[i])) continue;
        const double s = std::isfinite(plot.sigma[i]) ? plot.sigma[i] : 0.0;
        if (!any) {
            y_lo = plot.y[i] - s;
            y_hi = plot.y[i] + s;
            any = true;
        }
        y_lo = std::min(y_lo, plot.y[i] - s);
        y_hi = std::max(y_hi, plot.y[i] + s);
    }
    if (!plot.x.empty()) {
        // The x range is taken from the first and last points, which relies on x being ascending.
        x_lo = plot.x.front();
        x_hi = plot.x.back();
    }
    if (!(x_hi > x_lo)) x_hi = x_lo + 1.0;
    if (plot.from_zero && y_lo >= 0.0) y_lo = 0.0;
    if (!(y_hi > y_lo)) y_hi = y_lo + 1.0;
    const double pad = 0.05 * (y_hi - y_lo);
    y_hi += pad;
    // When anchored at zero, only the top is padded. For y in [2, 10] with from_zero, the range
    // becomes [0, 10.5].
    if (!(plot.from_zero && y_lo == 0.0)) y_lo -= pad;

    const std::uint32_t left = kMarginLeft, top = kMarginTop;
    Canvas canvas(left + kPlotWidth + kMarginRight + 20, top + kPlotHeight + kMarginBottom);
    const auto cx = [&](double x) { return left + (x - x_lo) / (x_hi - x_lo) * kPlotWidth; };
    const auto cy = [&](double y) { return top + (y_hi - y) / (y_hi - y_lo) * kPlotHeight; };

    // The error band, then the zero line, then the curve (gaps where a value is missing).
    for (std::size_t i = 0; i + 1 < plot.x.size(); ++i) {
        // For each pixel column between two finite points, y and sigma are interpolated linearly
        // and a vertical band strip is drawn, clipped to the plot's height.
        if (!std::isfinite(plot.y[i]) || !std::isfinite(plot.y[i + 1])) continue;
        const long xa = std::lround(cx(plot.x[i])), xb = std::lround(cx(plot.x[i + 1]));
        for (long x = xa; x <= xb; ++x) {
            // Both points on one column give t = 0, drawing that column once.
            const double t = xb > xa ? double(x - xa) / double(xb - xa) : 0.0;
            const double y = plot.y[i] + t * (plot.y[i + 1] - plot.y[i]);
            const double s = plot.sigma[i] + t * (plot.sigma[i + 1] - plot.sigma[i]);
            // A non-finite interpolated sigma leaves that column without a band.
            if (!std::isfinite(s)) continue;
            const long hi = std::lround(cy(y + s)), lo = std::lround(cy(y - s));
            // A band wholly outside the plot gives a zero or negative height, which fill ignores.
            canvas.fill(x, std::max<long>(hi, top), 1,
                        std::min<long>(lo, top + kPlotHeight) - std::max<long>(hi, top) + 1, kBand);
        }
    }
    // The grey zero line appears only when 0 lies strictly inside the y range.
    if (y_lo < 0.0 && y_hi > 0.0) canvas.fill(left, std::lround(cy(0.0)), kPlotWidth, 1, kZero);
    for (std::size_t i = 0; i + 1 < plot.x.size(); ++i) {
        if (!std::isfinite(plot.y[i]) || !std::isfinite(plot.y[i + 1])) continue;
        // Segments with a non-finite end are skipped, leaving a gap in the curve.
        canvas.line(cx(plot.x[i]), cy(plot.y[i]), cx(plot.x[i + 1]), cy(plot.y[i + 1]), kLine, 1);
    }
    // White outside the frame again, where a band or line ran over it.
    canvas.fill(0, 0, left - 1, top + kPlotHeight + 1, kWhite);
    // The right margin is whitened too; the frame drawn next restores the one-pixel rim that these
    // fills leave.
    canvas.fill(left + kPlotWidth + 1, 0, kMarginRight + 20, top + kPlotHeight + 1, kWhite);
    canvas.frame(left, top, kPlotWidth, kPlotHeight);

    // Asks for about 7 ticks along x and 6 along y.
    draw_axes(canvas, *font, left, top, kPlotWidth, kPlotHeight, {x_lo, x_hi, 7}, {y_lo, y_hi, 6},
              plot.x_label, plot.y_label);
    // The title is centred over the plot without clamping, so a very wide title is cut off at the
    // edges.
    place(canvas, title_font->render(plot.title), left + kPlotWidth / 2, kMarginTop / 2, Align::Centre);
    return canvas.take();
}

Result<void> write_line_plot_png(const std::filesystem::path& path, const LinePlot& plot) {
    auto image = render_line_plot(plot);
    // A render failure, which can only come from a font, is passed on without writing any file.
    if (!image) return fail(std::move(image.error()));
    return write_png_rgb(path, *image);
}

Result<void> write_figure_png(const std::filesystem::path& path, std::span<const float> values,
                              std::uint32_t width, std::uint32_t height, const RenderSettings& settings,
                              const FigureInfo& info) {
    auto image = render_figure(values, width, height, settings, info);
    // Font errors from rendering are returned before any file is written.
    if (!image) return fail(std::move(image.error()));
    return write_png_rgb(path, *image);
}

}  // namespace tarvosk::imaging
