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
constexpr std::uint32_t kMarginLeft = 110;
constexpr std::uint32_t kMarginTop = 56;
constexpr std::uint32_t kMarginBottom = 76;
constexpr std::uint32_t kBarGap = 28;
constexpr std::uint32_t kBarWidth = 28;
constexpr std::uint32_t kBarLabels = 84;
constexpr std::uint32_t kMarginRight = 40;
constexpr std::uint32_t kTickPx = 7;
constexpr Rgb kInk{0, 0, 0};

class Canvas {
public:
    Canvas(std::uint32_t width, std::uint32_t height) {
        image_.width = width;
        image_.height = height;
        image_.pixels.assign(std::size_t{width} * height * 3, 255);
    }

    void put(long x, long y, Rgb c) {
        if (x < 0 || y < 0 || x >= long(image_.width) || y >= long(image_.height)) return;
        std::copy(c.begin(), c.end(), image_.pixels.begin() + (std::size_t(y) * image_.width + x) * 3);
    }
    void fill(long x, long y, long w, long h, Rgb c) {
        for (long j = y; j < y + h; ++j) {
            for (long i = x; i < x + w; ++i) put(i, j, c);
        }
    }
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
                for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>((p[k] * (255 - a) + kInk[k] * a) / 255);
            }
        }
    }
    RgbImage take() { return std::move(image_); }

private:
    RgbImage image_;
};

// Text placed by an anchor: horizontally left/centre/right of x, vertically
// centred on y (by the text's line box).
enum class Align { Left, Centre, Right };
void place(Canvas& canvas, const TextBitmap& t, long x, long y, Align align) {
    long left = x;
    if (align == Align::Centre) left = x - long(t.width) / 2;
    if (align == Align::Right) left = x - long(t.width);
    canvas.text(t, left, y - long(t.height) / 2);
}

// The tick's text: as many decimals as the tick step needs.
std::string tick_text(double value, double step) {
    const int decimals = step >= 1.0 ? 0 : std::min(6, int(std::ceil(-std::log10(step) - 1e-9)));
    if (std::fabs(value) < step * 1e-6) value = 0.0;  // no "-0"
    return fixed(value, decimals);
}

// The colour-bar coordinate c in [0, 1] of a count value, as render_hitmap_f32
// computes it, and the inverse of the scale's normalisation.
struct BarScale {
    Scale scale;
    float max;
    float exposure;
    float gamma;

    double normalised(double v) const {
        switch (scale) {
            case Scale::Linear:
                return v / max;
            case Scale::Log:
                return v > 0 ? std::log1p(v) / std::log1p(double(max)) : 0.0;
            case Scale::Sqrt:
                return std::sqrt(std::max(v, 0.0) / max);
        }
        return 0.0;
    }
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
        return std::pow(std::clamp(normalised(v) * exposure, 0.0, 1.0), double(gamma));
    }
};

// Count values worth a tick on the bar between 0 and top.
std::vector<double> bar_ticks(const BarScale& s, double top) {
    if (s.scale != Scale::Log || top < 20.0) return nice_ticks(0.0, top, 6);
    std::vector<double> ticks{0.0};
    for (double decade = 1.0; decade <= top * (1 + 1e-9); decade *= 10.0) ticks.push_back(decade);
    return ticks;
}

}  // namespace

std::string figure_title(std::string_view deck_name, std::string_view source_type, float energy_MeV,
                         std::uint64_t n_particles) {
    return fmt::format("{} — {} source, {} MeV, {} protons", deck_name, source_type, display(energy_MeV),
                       n_particles);
}

std::vector<double> nice_ticks(double lo, double hi, int target) {
    std::vector<double> out;
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi) || target < 1) return out;
    const double rough = (hi - lo) / target;
    const double decade = std::pow(10.0, std::floor(std::log10(rough)));
    double step = decade;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * decade;
        if (step >= rough) break;
    }
    const double eps = step * 1e-9;
    for (double k = std::ceil((lo - eps) / step); k * step <= hi + eps; k += 1.0) {
        out.push_back(k * step + 0.0);  // + 0.0 turns -0 into 0
    }
    return out;
}

Result<RgbImage> render_figure(std::span<const float> values, std::uint32_t width, std::uint32_t height,
                               const RenderSettings& settings, const FigureInfo& info) {
    auto font_path = default_font_path();
    if (!font_path) return fail(std::move(font_path.error()));
    auto title_font = Font::open(*font_path, kTitlePx);
    if (!title_font) return fail(std::move(title_font.error()));
    auto font = Font::open(*font_path, kLabelPx);
    if (!font) return fail(std::move(font.error()));

    RenderSettings plain = settings;
    plain.colorbar = false;
    const RgbImage data = render_hitmap_f32(values, width, height, plain);

    const std::uint32_t bar_x = kMarginLeft + width + kBarGap;
    Canvas canvas(bar_x + kBarWidth + kBarLabels + kMarginRight, kMarginTop + height + kMarginBottom);
    const long top = kMarginTop;

    // The image, flipped so that z points up: data row 0 (most negative z) at the bottom.
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* src = data.pixels.data() + std::size_t{height - 1 - r} * width * 3;
        for (std::uint32_t c = 0; c < width; ++c) {
            canvas.put(kMarginLeft + c, top + r, {src[c * 3], src[c * 3 + 1], src[c * 3 + 2]});
        }
    }
    canvas.frame(kMarginLeft, top, width, height);

    // Axes in mm: y along the columns, z along the rows (upward).
    const double half_w = info.width_mm / 2.0, half_h = info.height_mm / 2.0;
    const auto y_ticks = nice_ticks(-half_w, half_w, std::max(4, int(width / 100)));
    const double y_step = y_ticks.size() > 1 ? y_ticks[1] - y_ticks[0] : 1.0;
    for (double y : y_ticks) {
        const long x = kMarginLeft + long(std::lround((y + half_w) / info.width_mm * width));
        canvas.fill(std::min<long>(x, kMarginLeft + width - 1), top + height + 1, 1, kTickPx, kInk);
        place(canvas, font->render(tick_text(y, y_step)), x, top + height + kTickPx + 12, Align::Centre);
    }
    const auto z_ticks = nice_ticks(-half_h, half_h, std::max(4, int(height / 100)));
    const double z_step = z_ticks.size() > 1 ? z_ticks[1] - z_ticks[0] : 1.0;
    for (double z : z_ticks) {
        const long y = top + long(std::lround((half_h - z) / info.height_mm * height));
        canvas.fill(kMarginLeft - 1 - kTickPx, std::min<long>(y, top + height - 1), kTickPx, 1, kInk);
        place(canvas, font->render(tick_text(z, z_step)), kMarginLeft - kTickPx - 5, y, Align::Right);
    }
    place(canvas, font->render("y (mm)"), kMarginLeft + width / 2, top + height + kTickPx + 42, Align::Centre);
    const TextBitmap z_label = rotate_left(font->render("z (mm)"));
    canvas.text(z_label, 16, top + long(height) / 2 - long(z_label.height) / 2);

    // The colour bar: the colormap from 0 (bottom) to the brightest value shown.
    const float max = normalization_max(values);
    const BarScale scale{settings.scale, max, settings.exposure, settings.gamma};
    const double n_top = settings.exposure > 1.0f ? 1.0 / settings.exposure : 1.0;
    const double v_top = scale.value_at(n_top);
    const double c_top = std::max(scale.colour(v_top), 1e-9);
    const double rows = std::max<double>(height - 1, 1);
    for (std::uint32_t r = 0; r < height; ++r) {
        canvas.fill(bar_x, top + r, kBarWidth, 1,
                    apply_colormap(settings.colormap, float(c_top * (1.0 - r / rows))));
    }
    canvas.frame(bar_x, top, kBarWidth, height);
    const auto ticks = bar_ticks(scale, v_top);
    const double bar_step = ticks.size() > 2 ? ticks[2] - ticks[1] : (ticks.size() > 1 ? ticks[1] : 1.0);
    long last_y = 1L << 30;
    for (double v : ticks) {
        const long y = top + long(std::lround((1.0 - scale.colour(v) / c_top) * rows));
        if (std::labs(last_y - y) < long(kLabelPx) + 2) continue;  // keep labels apart
        last_y = y;
        canvas.fill(bar_x + kBarWidth + 1, y, kTickPx, 1, kInk);
        const double step = settings.scale == Scale::Log ? std::max(v, 1.0) : bar_step;
        place(canvas, font->render(tick_text(v, step)), bar_x + kBarWidth + kTickPx + 5, y, Align::Left);
    }
    const TextBitmap bar_label = rotate_left(
        font->render(fmt::format("{} ({} scale)", info.counts_label, scale_name(settings.scale))));
    canvas.text(bar_label, bar_x + kBarWidth + kBarLabels - 6, top + long(height) / 2 - long(bar_label.height) / 2);

    place(canvas, title_font->render(info.title), kMarginLeft + width / 2, kMarginTop / 2, Align::Centre);
    return canvas.take();
}

Result<void> write_figure_png(const std::filesystem::path& path, std::span<const float> values,
                              std::uint32_t width, std::uint32_t height, const RenderSettings& settings,
                              const FigureInfo& info) {
    auto image = render_figure(values, width, height, settings, info);
    if (!image) return fail(std::move(image.error()));
    return write_png_rgb(path, *image);
}

}  // namespace tarvosk::imaging
