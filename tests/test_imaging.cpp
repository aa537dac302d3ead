// Detector imaging: colormaps, hit-map rendering, the detector response, PNG
// writing, count files, sidecars and the exports built from them.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>

#include "common/json_writer.hpp"
#include "imaging/colormap.hpp"
#include "imaging/count_files.hpp"
#include "imaging/detector_response.hpp"
#include "imaging/exports.hpp"
#include "imaging/hit_sample.hpp"
#include "imaging/hit_table.hpp"
#include "imaging/figure.hpp"
#include "imaging/output_prefs.hpp"
#include "imaging/radiograph_h5.hpp"
#include "imaging/run_extras.hpp"
#include "imaging/quantity.hpp"
#include "imaging/undeflected.hpp"
#include "loaders/config/deck.hpp"
#include "support/files.hpp"
#include "imaging/hitmap.hpp"
#include "imaging/png.hpp"
#include "random/chacha.hpp"
#include "random/poisson.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
using namespace tarvosk;
using namespace tarvosk::imaging;

namespace {

// Fed to colormaps, renderers and the detector response to check that NaN pixels are ignored by
// the maximum, painted like zero, or passed through untouched.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The directory is keyed by process id, so concurrent runs of the test binary do not share files.
// Removing it first means each test starts empty even after an earlier run failed halfway.
fs::path fresh_dir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("tarvosk_test_imaging_" + std::to_string(::getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Binary mode keeps the NUL bytes of the count files and the exact newlines of the sidecars, so
// both compare byte for byte with the expected strings.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Decoded dimensions plus tightly packed 8-bit RGB rows, three bytes per pixel, row after row.
struct PngRead {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

// Decodes with libpng's own reader, independent of our writer.
PngRead read_png(const fs::path& path) {
    // libpng's simplified API needs the struct zeroed and its version field set before begin_read.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
    // Asking for PNG_FORMAT_RGB makes libpng convert whatever the file holds to three channels, so
    // rgb compares directly with RgbImage::pixels.
    image.format = PNG_FORMAT_RGB;
    PngRead out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    // EXPECT rather than ASSERT, because ASSERT cannot return a value from a non-void helper. On
    // failure the zero-filled buffer comes back and the caller's comparisons fail instead.
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) << image.message;
    return out;
}

// Row-major, three bytes per pixel. For example, x = 1, y = 2 in a 536-wide image starts at byte
// (2·536 + 1)·3.
Rgb pixel(const RgbImage& img, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * img.width + x) * 3;
    return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]};
}

// With gamma and exposure 1 the painted value is the bare normalised count. Expected grey levels
// can then be worked by hand as value/max·255, truncated.
RenderSettings plain(Colormap colormap = Colormap::Grayscale, Scale scale = Scale::Linear) {
    RenderSettings s;
    s.gamma = 1.0f;
    s.exposure = 1.0f;
    s.scale = scale;
    s.colormap = colormap;
    return s;
}

// Only the pitches matter here. The blur sigma in micrometres is divided by them, so pitch 10 with
// sigma 20 µm gives 2 pixels.
DetectorGrid grid_with_pitch(double pitch_y_um, double pitch_z_um) {
    DetectorGrid g;
    g.pixel_pitch_y_um = pitch_y_um;
    g.pixel_pitch_z_um = pitch_z_um;
    return g;
}

// The argument order blur, background, noise, seed follows the brace initialisation of
// DetectorResponseConfig.
config::DetectorResponseConfig response(double blur_um, double background, bool noise = false,
                                        std::optional<std::uint64_t> seed = std::nullopt) {
    return {blur_um, background, noise, seed};
}

// For cases expected to succeed. An error records a failed expectation and yields an empty vector,
// so the test goes on without dereferencing an empty result.
std::vector<float> apply(const std::vector<float>& counts, std::uint32_t w, std::uint32_t h,
                         const DetectorGrid& g, const config::DetectorResponseConfig& r) {
    auto out = apply_detector_response(counts, w, h, g, r);
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::vector<float>{});
}

// Compares bytes, not values, so NaN equals NaN and −0 differs from +0. This is how the tests show
// that a stage left off does not touch the data at all.
bool bitwise_equal(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Colormaps

TEST(Colormap, ControlPointsClampingAndTruncation) {
    struct Case {
        Colormap map;
        float x;
        Rgb expected;
    };
    // Channels are truncated, not rounded: Grayscale 0.5 gives 127 from 127.5. The Hot entry one
    // float step below 1/3 sits just under a segment boundary and must still have green 0.
    const Case cases[] = {
        {Colormap::RcfFilm, 0.0f, {191, 224, 209}},  // light film colour
        {Colormap::RcfFilm, 0.05f, {172, 211, 206}},
        {Colormap::RcfFilm, 0.2f, {127, 169, 197}},  // inside a 0.2-wide segment
        {Colormap::RcfFilm, 0.5f, {89, 89, 165}},
        {Colormap::RcfFilm, 1.0f, {50, 25, 38}},      // 50.99998 truncates to 50
        {Colormap::RcfFilm, -3.0f, {191, 224, 209}},  // clamped to 0
        {Colormap::RcfFilm, 7.0f, {50, 25, 38}},      // clamped to 1
        {Colormap::RcfFilm, kNaN, {191, 224, 209}},   // NaN paints like 0
        {Colormap::Scientific, 0.0f, {5, 5, 12}},
        {Colormap::Scientific, 0.3f, {30, 71, 163}},
        {Colormap::Scientific, 1.0f, {255, 255, 178}},
        {Colormap::Grayscale, 0.5f, {127, 127, 127}},
        {Colormap::Grayscale, 1.0f, {255, 255, 255}},
        {Colormap::Inverted, 0.0f, {255, 255, 255}},
        {Colormap::Inverted, 0.5f, {127, 127, 127}},
        {Colormap::Inverted, 1.0f, {0, 0, 0}},
        {Colormap::Hot, 0.0f, {0, 0, 0}},
        {Colormap::Hot, std::nextafter(1.0f / 3.0f, 0.0f), {254, 0, 0}},  // never a green tint
        {Colormap::Hot, 0.5f, {255, 127, 0}},
        {Colormap::Hot, 1.0f, {255, 255, 255}},
    };
    for (const auto& c : cases) {
        // The colormap name and the input go into the failure message, so a broken case can be
        // told apart from its neighbours.
        EXPECT_EQ(apply_colormap(c.map, c.x), c.expected) << colormap_name(c.map) << " at " << c.x;
    }
}

TEST(Colormap, NamesAndParsers) {
    // "rcf" is the name of RcfFilm. The loops below check that every colormap and scale survives
    // the trip through its own name.
    EXPECT_EQ(parse_colormap("rcf").value(), Colormap::RcfFilm);
    for (auto map :
         {Colormap::RcfFilm, Colormap::Scientific, Colormap::Grayscale, Colormap::Hot, Colormap::Inverted}) {
        EXPECT_EQ(parse_colormap(colormap_name(map)).value(), map);
    }
    for (auto scale : {Scale::Linear, Scale::Log, Scale::Sqrt}) {
        EXPECT_EQ(parse_scale(scale_name(scale)).value(), scale);
    }
    // Parsing is case-sensitive. The message quotes the input in an option form: Some("…") for a
    // given string, None when no string was given.
    EXPECT_EQ(parse_scale("Log").error().message(), "Unknown scale: Some(\"Log\"). Use: linear, log, sqrt");
    EXPECT_EQ(parse_scale(std::nullopt).error().message(), "Unknown scale: None. Use: linear, log, sqrt");
    // The accepted list also names viridis and cividis, which are checked further down.
    EXPECT_EQ(parse_colormap("RCF").error().message(),
              "Unknown colormap: Some(\"RCF\"). Use: rcf, scientific, grayscale, hot, inverted, viridis, cividis");
    EXPECT_EQ(parse_colormap(std::nullopt).error().message(),
              "Unknown colormap: None. Use: rcf, scientific, grayscale, hot, inverted, viridis, cividis");
}

// ---------------------------------------------------------------------------
// render_hitmap_f32

TEST(Hitmap, ScalesExposureAndNormalisation) {
    // Each case renders a 2×2 image and keeps only the red channel, which equals the grey level
    // under Grayscale.
    struct Case {
        const char* what;
        std::vector<float> values;
        RenderSettings settings;
        std::vector<std::uint8_t> expected_gray;  // red channel per pixel
    };
    // Exposure multiplies the normalised value before it is clamped. In the second case 50/100·2 =
    // 1 already saturates, so 60 and 100 paint 255 as well.
    RenderSettings exposure2 = plain();
    exposure2.exposure = 2.0f;
    // Gamma is a power on the normalised value: 0.25^0.5 = 0.5, painted 127.
    RenderSettings gamma_half = plain();
    gamma_half.gamma = 0.5f;
    // Traced values: linear {0, 50, 100, 25} over max 100 gives 0, 0.5, 1, 0.25, painted 0, 127,
    // 255, 63. With max 0.5 the divisor stays 1, so 0.5 paints 127. Log takes log(1+v)/log(1+max):
    // 9 gives log 10/log 100 = 0.5. Sqrt: √(25/100) = 0.5 paints 127, √(4/100) = 0.2 paints 51.
    const Case cases[] = {
        {"linear", {0, 50, 100, 25}, plain(), {0, 127, 255, 63}},
        {"exposure 2 saturates above max/2", {0, 50, 60, 100}, exposure2, {0, 255, 255, 255}},
        {"sub-unity values are not stretched", {0, 0.5f, 0.25f, 0}, plain(), {0, 127, 63, 0}},
        {"log: zero and negative map to 0, max to 1",
         {0, -5, 99, kNaN},
         plain(Colormap::Grayscale, Scale::Log),
         {0, 0, 255, 0}},
        {"log midpoint", {0, 9, 99, 0}, plain(Colormap::Grayscale, Scale::Log), {0, 127, 255, 0}},
        {"sqrt", {0, 25, 100, 4}, plain(Colormap::Grayscale, Scale::Sqrt), {0, 127, 255, 51}},
        {"gamma 0.5 of a quarter is a half", {0, 25, 100, 0}, gamma_half, {0, 127, 255, 0}},
        {"NaN ignored by the maximum", {kNaN, 10, 20, 0}, plain(), {0, 127, 255, 0}},
    };
    for (const auto& c : cases) {
        const RgbImage img = render_hitmap_f32(c.values, 2, 2, c.settings);
        ASSERT_EQ(img.width, 2u) << c.what;
        ASSERT_EQ(img.height, 2u) << c.what;
        std::vector<std::uint8_t> red;
        // Every third byte is a red channel.
        for (std::size_t i = 0; i < img.pixels.size(); i += 3) red.push_back(img.pixels[i]);
        EXPECT_EQ(red, c.expected_gray) << c.what;
    }
}

TEST(Hitmap, AllZeroRendersColormapZero) {
    const std::vector<float> zeros(6, 0.0f);
    // With all zeros, every pixel takes the RcfFilm colour at 0 listed in the colormap cases,
    // under the default log scale.
    const RgbImage img = render_hitmap_f32(zeros, 3, 2, RenderSettings{});  // defaults: log, RCF, gamma 0.5
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 3; ++x) EXPECT_EQ(pixel(img, x, y), (Rgb{191, 224, 209}));
    }
}

TEST(Hitmap, ColourBarRunsFromOneAtTopToZeroAtBottom) {
    RenderSettings s = plain(Colormap::Hot);
    s.colorbar = true;
    // Exposure 0 drives every data pixel to colormap(0), while the bar still spans the full range.
    // Gamma 3 would bend the bar's middle row if it applied there.
    s.exposure = 0.0f;  // exposure and gamma do not reach the bar
    s.gamma = 3.0f;
    const std::vector<float> values(2 * 3, 1.0f);
    const RgbImage img = render_hitmap_f32(values, 2, 3, s);
    // The bar is appended to the right of the data, kColorbarWidthPx columns wide. Row y shows
    // colormap(1 − y/(h−1)), so three rows give 1, 0.5 and 0.
    ASSERT_EQ(img.width, 2u + kColorbarWidthPx);
    ASSERT_EQ(img.height, 3u);
    for (std::uint32_t x = 2; x < img.width; ++x) {
        EXPECT_EQ(pixel(img, x, 0), apply_colormap(Colormap::Hot, 1.0f));
        EXPECT_EQ(pixel(img, x, 1), apply_colormap(Colormap::Hot, 0.5f));
        EXPECT_EQ(pixel(img, x, 2), apply_colormap(Colormap::Hot, 0.0f));
    }
    // The data value 1 is the maximum, yet exposure 0 scales it down to colormap(0).
    EXPECT_EQ(pixel(img, 1, 1), apply_colormap(Colormap::Hot, 0.0f));  // data: exposure 0

    // A single row shows colormap(1); a width-0 array gives only the bar.
    const RgbImage one_row = render_hitmap_f32(std::vector<float>(2, 0.0f), 2, 1, s);
    // A single row leaves no span to spread the bar over, and the test shows it painting the top
    // value 1. Column 5 lies inside the bar, since the data is 2 wide.
    EXPECT_EQ(pixel(one_row, 5, 0), apply_colormap(Colormap::Hot, 1.0f));
    // Zero-width data is accepted. The image is the bar alone, and its bottom row still reaches 0.
    const RgbImage bar_only = render_hitmap_f32({}, 0, 4, s);
    EXPECT_EQ(bar_only.width, kColorbarWidthPx);
    EXPECT_EQ(bar_only.height, 4u);
    EXPECT_EQ(bar_only.pixels.size(), std::size_t{kColorbarWidthPx} * 4 * 3);
    EXPECT_EQ(pixel(bar_only, 0, 3), apply_colormap(Colormap::Hot, 0.0f));
}

// ---------------------------------------------------------------------------
// Detector response

TEST(DetectorResponse, StagesOffLeaveTheImageBitForBit) {
    // Negative, NaN and huge values are included so that bitwise equality shows they pass through
    // untouched.
    const std::vector<float> counts = {0, 1, 2.5f, -1, kNaN, 1e30f, 7, 0, 3};
    const DetectorGrid g = grid_with_pitch(1.0, 1.0);
    // Every configuration leaves both stages off: a blur of at most 1e-6 µm, a negative blur with
    // a negative background, and a background of negative zero.
    for (const auto& r :
         {response(0.0, 0.0), response(1e-6, 0.0), response(-4.0, -3.0), response(1e-6, -0.0)}) {
        EXPECT_TRUE(bitwise_equal(apply(counts, 3, 3, g, r), counts))
            << r.blur_sigma_um << " " << r.background_counts;
    }
}

// With a pitch of 1e-6 µm, sigma 1e-6 µm is exactly one pixel. The sigma that equals the threshold
// is left alone, while one a millionth above it blurs.
TEST(DetectorResponse, BlurThresholdIsStrict) {
    // With a 1e-6 um pitch, sigma = 1e-6 um would be a one-pixel blur if the
    // threshold were not strict.
    std::vector<float> impulse(9 * 9, 0.0f);
    impulse[4 * 9 + 4] = 100.0f;
    const DetectorGrid g = grid_with_pitch(1e-6, 1e-6);
    EXPECT_TRUE(bitwise_equal(apply(impulse, 9, 9, g, response(1e-6, 0.0)), impulse));
    const auto blurred = apply(impulse, 9, 9, g, response(1.000001e-6, 0.0));
    // The centre loses weight to its neighbours, and the pixel to its right gains some.
    EXPECT_LT(blurred[4 * 9 + 4], 100.0f);
    EXPECT_GT(blurred[4 * 9 + 5], 0.0f);
}

TEST(DetectorResponse, BlurKernelNormalisationAndAxes) {
    // sigma 2 px along y (columns) and 1 px along z (rows).
    const std::uint32_t n = 21;
    std::vector<float> impulse(n * n, 0.0f);
    const std::size_t c = 10;
    impulse[c * n + c] = 1000.0f;
    // Pitches 10 and 20 µm with sigma 20 µm give 2 px along the columns and 1 px along the rows.
    const auto out = apply(impulse, n, n, grid_with_pitch(10.0, 20.0), response(20.0, 0.0));

    // The centre tap of a Gaussian kernel with radius ceil(3σ), normalised to sum 1: 1/Σ
    // exp(−i²/2σ²). σ = 2 gives radius 6, σ = 1 gives radius 3.
    auto centre_tap = [](double sigma) {
        const int r = static_cast<int>(std::ceil(3.0 * sigma));
        double sum = 0.0;
        for (int i = -r; i <= r; ++i) sum += std::exp(-0.5 * (i / sigma) * (i / sigma));
        return 1.0 / sum;
    };
    // The blur is separable, so the centre keeps 1000 times the product of the two centre taps.
    EXPECT_NEAR(out[c * n + c], 1000.0 * centre_tap(2.0) * centre_tap(1.0), 1e-3);
    // Wider along the columns than along the rows.
    EXPECT_GT(out[c * n + c + 2], out[(c + 2) * n + c]);
    // Radius ceil(3 sigma): 6 columns and 3 rows reached, no further.
    EXPECT_GT(out[c * n + c + 6], 0.0f);
    // Column offset 7 lies past radius 6, so it is exactly zero rather than a small Gaussian tail.
    EXPECT_EQ(out[c * n + c + 7], 0.0f);
    EXPECT_GT(out[(c + 3) * n + c], 0.0f);
    // The same holds for rows: offset 3 is reached, offset 4 is not.
    EXPECT_EQ(out[(c + 4) * n + c], 0.0f);
    // Away from the borders the total is kept.
    EXPECT_NEAR(std::accumulate(out.begin(), out.end(), 0.0), 1000.0, 1e-2);
}

// Taps that fall off the image read the border pixel again. With the impulse in the corner, every
// off-image tap re-reads it, so the total rises well above the 1000 put in and the corner keeps
// more than its neighbour.
TEST(DetectorResponse, CornerBlurCountsTheBorderPixelAgain) {
    const std::uint32_t n = 16;
    std::vector<float> corner(n * n, 0.0f);
    corner[0] = 1000.0f;
    const auto out = apply(corner, n, n, grid_with_pitch(1.0, 1.0), response(2.0, 0.0));
    const double total = std::accumulate(out.begin(), out.end(), 0.0);
    EXPECT_GT(total, 1000.0 * 1.5);  // taps off the edge re-read the bright corner
    EXPECT_GT(out[0], out[1]);
}

// At pitch 1 µm, 1e9 µm is a sigma of 1e9 px, a radius of 3e9 px. That is far above the
// 1048576-pixel limit, so the call returns an error instead of a result.
TEST(DetectorResponse, AbsurdBlurIsRefusedNotAllocated) {
    // 1e9 µm at 1 µm pitch would need a kernel of 6e9 taps.
    std::vector<float> counts(4, 1.0f);
    auto out = apply_detector_response(counts, 2, 2, grid_with_pitch(1.0, 1.0), response(1e9, 0.0));
    ASSERT_FALSE(out.has_value());
    // The sigma is printed without a decimal part.
    EXPECT_EQ(out.error().message(),
              "Detector blur too wide: blur_sigma_um = 1000000000 gives a kernel radius above 1048576 pixels");
}

// A background that is infinite as the f32 it is added as is refused (it once
// sent the noise sampler into a loop); the largest f32 background still gives
// finite noisy counts, quickly.
TEST(DetectorResponse, BackgroundMustBeFiniteInSinglePrecision) {
    std::vector<float> counts(4, 1.0f);
    // 1e39 is finite as a double but beyond the largest float, so all three values are refused
    // with the same message prefix.
    for (const double background :
         {1e39, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        auto out =
            apply_detector_response(counts, 2, 2, grid_with_pitch(1.0, 1.0), response(0.0, background, true));
        ASSERT_FALSE(out.has_value()) << background;
        EXPECT_TRUE(out.error().message().starts_with("Invalid `detector_response.background_counts` = "));
    }
    // The largest float is still accepted: with noise on, every pixel comes out finite and
    // positive.
    auto largest = apply_detector_response(counts, 2, 2, grid_with_pitch(1.0, 1.0),
                                           response(0.0, std::numeric_limits<float>::max(), true));
    ASSERT_TRUE(largest.has_value()) << largest.error().report();
    for (float v : *largest) EXPECT_TRUE(std::isfinite(v) && v > 0.0f) << v;
}

// A kernel longer than the image folds its outer taps onto the border pixels:
// the same result as tap-by-tap border clamping, at the cost of the image.
TEST(DetectorResponse, KernelLongerThanTheImageMatchesBorderClamping) {
    // A 7×5 image of small integers, 0 to 10, in an irregular pattern.
    const std::uint32_t w = 7, h = 5;
    std::vector<float> counts(w * h);
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = float((i * 37) % 11);
    // Radii 5, 12 and 900 all give kernels longer than both sides of the image, so the folding of
    // outer taps is exercised in every case.
    for (const double sigma : {1.5, 4.0, 300.0}) {
        const auto out = apply(counts, w, h, grid_with_pitch(1.0, 1.0), response(sigma, 0.0));
        // Reference: the separable clamped convolution in double precision.
        const auto r = static_cast<int>(std::ceil(3.0 * float(sigma)));
        std::vector<double> taps(2 * r + 1);
        double sum = 0.0;
        for (int k = 0; k <= 2 * r; ++k) sum += taps[k] = std::exp(-0.5 * std::pow((k - r) / sigma, 2));
        for (double& t : taps) t /= sum;
        // Clamps an index to 0..n−1, so a tap past an edge reads the edge pixel.
        const auto at = [](int i, int n) { return std::clamp(i, 0, n - 1); };
        std::vector<double> tmp(w * h), ref(w * h);
        // The reference runs a horizontal pass into tmp, then a vertical pass into ref.
        for (int y = 0; y < int(h); ++y)
            for (int x = 0; x < int(w); ++x)
                for (int k = 0; k <= 2 * r; ++k) tmp[y * w + x] += taps[k] * counts[y * w + at(x - r + k, w)];
        for (int y = 0; y < int(h); ++y)
            for (int x = 0; x < int(w); ++x)
                for (int k = 0; k <= 2 * r; ++k) ref[y * w + x] += taps[k] * tmp[at(y - r + k, h) * w + x];
        // The tolerance is relative, 1e-4·(1 + ref), which leaves room for float accumulation in
        // the output against the double reference.
        for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(out[i], ref[i], 1e-4 * (1 + ref[i])) << sigma;
    }
}

// A background beyond single precision, or far beyond what the rejection
// sampler can handle, must still finish: inf stays inf, a huge mean is drawn
// from its normal limit.
TEST(DetectorResponse, NoiseOnHugeBackgroundsFinishes) {
    auto rng = random::ChaChaRng::from_u64(3);
    // Infinite and NaN means come straight back as inf and NaN rather than being sampled.
    EXPECT_TRUE(std::isinf(random::poisson(rng, std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(std::isnan(random::poisson(rng, std::numeric_limits<double>::quiet_NaN())));
    // Means from 1e15 up to near the float limit must each land within eight standard deviations
    // of the mean.
    for (const double lambda : {1e15, 1e20, 3e38}) {
        const double k = random::poisson(rng, lambda);
        EXPECT_NEAR(k, lambda, 8 * std::sqrt(lambda)) << lambda;
    }
    std::vector<float> counts(4, 0.0f);
    // At 3e38 one float step is about 2e31, larger than both the 1e30 tolerance and the Poisson
    // spread of about 1.7e19. The noisy value must therefore round back to 3e38f itself.
    auto r = response(0.0, 3e38);
    r.poisson_noise = true;
    r.noise_seed = 1;
    const auto out = apply(counts, 2, 2, grid_with_pitch(1.0, 1.0), r);
    for (float v : out) EXPECT_NEAR(v, 3e38f, 1e30f);
}

// With noise off, the background is a plain addition to every pixel, zero pixels included: 0 +
// 2.5, 1 + 2.5 and so on.
TEST(DetectorResponse, BackgroundAddsToEveryPixel) {
    const std::vector<float> counts = {0, 1, 2, 3};
    EXPECT_EQ(apply(counts, 2, 2, grid_with_pitch(1, 1), response(0.0, 2.5)),
              (std::vector<float>{2.5f, 3.5f, 4.5f, 5.5f}));
}

TEST(DetectorResponse, NoiseIsSeededAndSkipsEmptyPixels) {
    const DetectorGrid g = grid_with_pitch(1.0, 1.0);
    // Values i mod 40 run from 0 to 39, reaching both the small-mean and the large-mean sampler.
    std::vector<float> counts(64 * 64);
    for (std::size_t i = 0; i < counts.size(); ++i)
        counts[i] = static_cast<float>(i % 40);  // both sampler branches
    const auto a = apply(counts, 64, 64, g, response(0.0, 0.0, true, 42));
    const auto b = apply(counts, 64, 64, g, response(0.0, 0.0, true, 42));
    const auto other = apply(counts, 64, 64, g, response(0.0, 0.0, true, 43));
    // The same seed gives bit-identical output, and a different seed gives a different one.
    EXPECT_TRUE(bitwise_equal(a, b));
    EXPECT_FALSE(bitwise_equal(a, other));
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // Noisy counts are whole numbers. Zero pixels stay zero, because no background is added
        // here.
        EXPECT_EQ(a[i], std::floor(a[i]));
        if (counts[i] == 0.0f) {
            EXPECT_EQ(a[i], 0.0f) << i;
        }
    }

    // Zero, negative and NaN pixels take no draws: the non-empty pixels see the
    // same stream as an image without them.
    const auto with_gaps = apply({5, 0, -2, kNaN, 20, 3}, 6, 1, g, response(0.0, 0.0, true, 9));
    const auto without = apply({5, 20, 3}, 3, 1, g, response(0.0, 0.0, true, 9));
    EXPECT_EQ(with_gaps[0], without[0]);
    EXPECT_EQ(with_gaps[4], without[1]);
    EXPECT_EQ(with_gaps[5], without[2]);
    EXPECT_EQ(with_gaps[1], 0.0f);
    EXPECT_EQ(with_gaps[2], -2.0f);
    EXPECT_TRUE(std::isnan(with_gaps[3]));
}

// On a zero image the background alone is noised, so the mean and the variance of the 16384 pixels
// should both equal it.
TEST(DetectorResponse, NoisyBackgroundHasPoissonStatistics) {
    const DetectorGrid g = grid_with_pitch(1.0, 1.0);
    for (double mean : {3.0, 100.0}) {  // the direct and the rejection sampler
        const std::vector<float> zeros(128 * 128, 0.0f);
        const auto out = apply(zeros, 128, 128, g, response(0.0, mean, true, 1));
        double sum = 0.0, sum2 = 0.0;
        for (float v : out) {
            sum += v;
            sum2 += double{v} * v;
        }
        const double m = sum / out.size();
        const double var = sum2 / out.size() - m * m;
        // Five standard errors of the mean. For mean 100 that is 5·√(100/16384) ≈ 0.39.
        EXPECT_NEAR(m, mean, 5.0 * std::sqrt(mean / out.size())) << mean;
        // The variance-to-mean ratio of a Poisson draw is 1, and 5 % allows for sampling error.
        EXPECT_NEAR(var / mean, 1.0, 0.05) << mean;
    }
}

// ---------------------------------------------------------------------------
// PNG

TEST(Png, WrittenAndReadBack) {
    const fs::path dir = fresh_dir("png");
    RgbImage img{3, 2, {}};
    // Bytes i·14 for i < 18 run from 0 to 238, all different, so any swap of channels, pixels or
    // rows would show.
    for (std::uint8_t i = 0; i < 18; ++i) img.pixels.push_back(static_cast<std::uint8_t>(i * 14));
    ASSERT_TRUE(write_png_rgb(dir / "a.png", img).has_value());
    const PngRead back = read_png(dir / "a.png");
    EXPECT_EQ(back.width, 3u);
    EXPECT_EQ(back.height, 2u);
    EXPECT_EQ(back.rgb, img.pixels);

    // A missing directory fails with the operating-system error text.
    EXPECT_EQ(write_png_rgb(dir / "missing" / "a.png", img).error().message(),
              "No such file or directory (os error 2)");
    // A zero-width image is refused, and no file is left behind.
    EXPECT_FALSE(write_png_rgb(dir / "empty.png", RgbImage{0, 4, {}}).has_value());
    EXPECT_FALSE(fs::exists(dir / "empty.png"));
}

// ---------------------------------------------------------------------------
// Count files, sidecars and exports

namespace {

RunExportInfo sample_info() {
    RunExportInfo info;
    info.sim_params.detector_pos = {0.1f, 0.0f, 0.0f, 0.0f};
    info.sim_params.detector_normal = {1.0f, 0.0f, 0.0f, 0.0f};
    // The first two components are half-extents. 2·0.25 m over the 1024-pixel grid gives 488.28125
    // µm, and 2·0.125 m gives 244.140625 µm. The meta shows 500 mm of width and z from −125 to 125
    // mm.
    info.sim_params.detector_extent = {0.25f, 0.125f, 0.0f, 0.0f};  // pitches 488.28125 and 244.140625 um
    info.sim_params.n_particles = 1000;
    info.energy_MeV = 14.7f;
    info.source_type = "parallel";
    return info;
}

}  // namespace

TEST(Exports, EmptyRunRadiographWritesEveryFile) {
    // The nested directory does not exist yet. export_radiograph creates it.
    const fs::path dir = fresh_dir("empty_run") / "nested";
    RunExportInfo info = sample_info();
    info.detector_response = response(0.0, 2.0);
    // kGridPixels values of four bytes each give the 4194304-byte count files below, 1024×1024
    // pixels.
    const std::vector<std::uint32_t> raw(kGridPixels, 0);
    RenderSettings settings;
    // With the sidecar off, the _meta.json file must be absent, while the count files and their
    // meta files are still written.
    settings.write_sidecar = false;

    auto png = export_radiograph(dir, raw, info, settings);
    ASSERT_TRUE(png.has_value()) << png.error().report();
    const std::string base = png->stem().string();
    EXPECT_EQ(base.rfind("radiograph_", 0), 0u);
    // The stem starts with "radiograph_" and has a fixed length. The literal only supplies that
    // length.
    EXPECT_EQ(base.size(), std::string("radiograph_20240131_235959").size());

    const std::string raw_bytes = read_text(dir / (base + "_raw_counts.bin"));
    EXPECT_EQ(raw_bytes, std::string(4194304, '\0'));
    // Keys come out in sorted order with two-space indentation. The raw meta records the pitches,
    // the shape, the uint32 type and the zero totals.
    EXPECT_EQ(read_text(dir / (base + "_raw_counts_meta.json")),
              R"({
  "axes": {
    "col": "y_mm",
    "row": "z_mm"
  },
  "detector": {
    "pixel_pitch_y_um": 488.28125,
    "pixel_pitch_z_um": 244.140625
  },
  "dtype": "uint32",
  "endian": "little",
  "height_px": 1024,
  "max_count": 0,
  "shape": [
    1024,
    1024
  ],
  "total_hits": 0,
  "width_px": 1024
})");
    // The processed meta adds the response settings. processed_total is 2·1048576 = 2097152, the
    // background summed over every pixel, and max_count is the background itself.
    EXPECT_EQ(read_text(dir / (base + "_processed_counts_meta.json")),
              R"({
  "axes": {
    "col": "y_mm",
    "row": "z_mm"
  },
  "detector": {
    "pixel_pitch_y_um": 488.28125,
    "pixel_pitch_z_um": 244.140625
  },
  "detector_response": {
    "background_counts": 2.0,
    "blur_sigma_px_y": 0.0,
    "blur_sigma_px_z": 0.0,
    "blur_sigma_um": 0.0,
    "poisson_noise": {
      "enabled": false
    }
  },
  "dtype": "float32",
  "endian": "little",
  "height_px": 1024,
  "max_count": 2.0,
  "processed_total": 2097152.0,
  "raw_total": 0,
  "shape": [
    1024,
    1024
  ],
  "width_px": 1024
})");
    const std::string processed = read_text(dir / (base + "_processed_counts.bin"));
    ASSERT_EQ(processed.size(), 4194304u);
    float first = 0;
    std::memcpy(&first, processed.data(), 4);
    // The first float of the processed file is the background 2, stored in the byte order the meta
    // states.
    EXPECT_EQ(first, 2.0f);
    EXPECT_FALSE(fs::exists(dir / (base + "_meta.json")));

    // The background of 2 is the maximum: log(3)/log(3) = 1 everywhere.
    const PngRead img = read_png(*png);
    EXPECT_EQ(img.width, 1024u);
    EXPECT_EQ(img.height, 1024u);
    const Rgb top = apply_colormap(Colormap::RcfFilm, 1.0f);
    EXPECT_EQ(std::vector<std::uint8_t>(img.rgb.begin(), img.rgb.begin() + 3),
              std::vector<std::uint8_t>(top.begin(), top.end()));
}

TEST(Exports, ResizedRadiographAndItsSidecar) {
    const fs::path dir = fresh_dir("resized");
    RunExportInfo info = sample_info();
    info.detector_response = response(50.0, 0.0, true, 7);
    // A 512×256 output from the 1024 grid samples grid column 2x and grid row 4y. That is why grid
    // row 8, column 2 lands on output row 2, column 1.
    std::vector<std::uint32_t> raw(kGridPixels, 0);
    raw[0] = 4;             // grid (0, 0) -> output (0, 0)
    raw[8 * 1024 + 2] = 9;  // grid row 8, col 2 -> output row 2, col 1
    RenderSettings settings = plain();
    settings.output_size = std::pair{512u, 256u};
    // The 24-pixel colour bar makes the PNG 536 wide.
    settings.colorbar = true;
    // No blur here, so the resampled pixels are the noisy grid pixels themselves.
    info.detector_response.blur_sigma_um = 0.0;

    auto png = export_radiograph(dir, raw, info, settings);
    ASSERT_TRUE(png.has_value()) << png.error().report();
    const PngRead img = read_png(*png);
    EXPECT_EQ(img.width, 512u + 24u);
    EXPECT_EQ(img.height, 256u);

    // The full sidecar is written here because RenderSettings keeps write_sidecar on by default,
    // unlike the empty-run test.
    const auto meta = nlohmann::json::parse(read_text(dir / (png->stem().string() + "_meta.json")));
    EXPECT_EQ(meta["image"], nlohmann::json::parse(R"({"colorbar_width_px": 24, "data_height_px": 256,
        "data_width_px": 512, "png_height_px": 256, "png_width_px": 536})"));
    EXPECT_EQ(meta["detector"]["width_mm"], 500.0);
    EXPECT_EQ(meta["detector"]["z_range_mm"], nlohmann::json::parse("[-125.0, 125.0]"));
    // total_hits sums the raw counts, 4 + 9 = 13, not the noisy samples.
    EXPECT_EQ(meta["render"]["total_hits"], 13);
    EXPECT_EQ(meta["render"]["colormap"], "grayscale");
    // Under Grayscale, zero is painted black.
    EXPECT_EQ(meta["render"]["zero_count_color"], nlohmann::json::parse("[0, 0, 0]"));
    EXPECT_EQ(meta["source"], nlohmann::json::parse(R"({"energy_MeV": 14.7, "n_particles": 1000,
        "source_type": "parallel"})"));
    EXPECT_EQ(meta["detector_response"], nlohmann::json::parse(R"({"background_counts": 0.0,
        "blur_sigma_um": 0.0, "poisson_noise": true})"));

    // The processed meta records the seed and notes that the noise follows blur and background.
    const auto processed_meta =
        nlohmann::json::parse(read_text(dir / (png->stem().string() + "_processed_counts_meta.json")));
    EXPECT_EQ(processed_meta["detector_response"]["poisson_noise"],
              nlohmann::json::parse(R"({"enabled": true, "seed": 7,
                  "note": "Applied to processed detector counts after blur/background."})"));

    // The normalisation maximum is the larger noisy sample; the two pixels are
    // drawn in index order from seed 7.
    auto rng = random::ChaChaRng::from_u64(7);
    // Zero pixels take no draws, and draws follow pixel index order. The two non-zero pixels
    // therefore use the first two draws of seed 7, reproduced here.
    const double p0 = random::poisson(rng, 4.0);
    const double p1 = random::poisson(rng, 9.0);
    // The normalisation maximum is never below 1.
    const double max = std::max({p0, p1, 1.0});
    EXPECT_EQ(meta["render"]["max_count"], static_cast<float>(max));
    // Byte 0 is the red channel of output pixel (0, 0), truncated from p0/max·255.
    EXPECT_EQ(img.rgb[0],
              static_cast<std::uint8_t>(static_cast<float>(p0) / static_cast<float>(max) * 255.0f));
    // Output row 2, column 1 of the 536-wide PNG starts at byte (2·536 + 1)·3.
    EXPECT_EQ(img.rgb[(2 * 536 + 1) * 3],
              static_cast<std::uint8_t>(static_cast<float>(p1) / static_cast<float>(max) * 255.0f));
}

TEST(Exports, ResampleTakesNearestGridPixel) {
    std::vector<float> grid(8 * 8);
    std::iota(grid.begin(), grid.end(), 0.0f);
    // Output pixel x takes grid column floor(x·8/4) = 2x, and row y takes grid row 4y. Row 1
    // therefore starts at grid index 32.
    EXPECT_EQ(resample_nearest(grid, 8, 8, 4, 2), (std::vector<float>{0, 2, 4, 6, 32, 34, 36, 38}));
    EXPECT_EQ(resample_nearest(grid, 8, 8, 8, 8), grid);
    // Three columns from eight: floor(8/3) = 2 and floor(16/3) = 5.
    EXPECT_EQ(resample_nearest(grid, 8, 8, 3, 1), (std::vector<float>{0, 2, 5}));
}

TEST(Exports, RunDirectoryCountsAndRadiograph) {
    const fs::path root = fresh_dir("run_dir_export") / "run";
    fs::create_directories(root / "counts");
    fs::create_directories(root / "images");
    RunFilePaths paths;
    paths.raw_counts = root / "counts/raw_counts.bin";
    paths.processed_counts = root / "counts/processed_counts.bin";
    paths.radiograph_png = root / "images/radiograph.png";
    std::vector<std::uint32_t> raw(kGridPixels, 0);
    // Pixel 5 starts at byte 20 of the file. The last value fills all four bytes, which shows
    // their order.
    raw[5] = 3;
    raw[kGridPixels - 1] = 0xDEADBEEF;

    tarvosk::testing::LogCapture logs;
    // The default settings leave the detector response off, so processed equals raw converted to
    // float.
    auto processed = export_run_counts(paths, raw, sample_info(), RenderSettings{});
    ASSERT_TRUE(processed.has_value()) << processed.error().report();
    EXPECT_EQ(*processed, std::vector<float>(raw.begin(), raw.end()));  // response off: processed = raw

    const std::string bytes = read_text(root / "counts" / "raw_counts.bin");
    ASSERT_EQ(bytes.size(), 4194304u);
    // Pixel 5 holds 3, least significant byte first.
    EXPECT_EQ(bytes.substr(20, 4), std::string("\x03\0\0\0", 4));
    // The last pixel's bytes come out in reverse order of significance, matching the little-endian
    // layout the meta files declare.
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "\xEF\xBE\xAD\xDE");
    EXPECT_EQ(read_text(root / "counts" / "processed_counts.bin").size(), 4194304u);
    EXPECT_EQ(read_png(paths.radiograph_png).width, 1024u);
    // The counts directory holds exactly the two count files, with no meta files beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "counts"), fs::directory_iterator()), 2);
    // The log lines follow the write order: raw, processed, radiograph.
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "Wrote raw counts → \"" + (root / "counts/raw_counts.bin").string() + "\"",
                  "Wrote processed counts → \"" + (root / "counts/processed_counts.bin").string() + "\"",
                  "Wrote radiograph       → \"" + (root / "images/radiograph.png").string() + "\"",
              }));

    fs::remove_all(root / "images");
    // With the images directory gone, the counts are written first and the PNG step fails. The
    // report names the PNG file.
    EXPECT_EQ(export_run_counts(paths, raw, sample_info(), RenderSettings{}).error().report(),
              "Failed to save radiograph.png: No such file or directory (os error 2)");
    fs::remove_all(root / "counts");
    // With counts gone as well, the first step fails, and its report carries a "Caused by" chain.
    EXPECT_EQ(export_run_counts(paths, raw, sample_info(), RenderSettings{}).error().report(),
              "Failed to write raw_counts.bin\n\nCaused by:\n    No such file or directory (os error 2)");
}

// Crossings held in memory (sorted by id) as a run's source of crossings.
physics::CrossingSource crossings_of(const std::vector<physics::PlaneCrossing>& all, std::uint64_t n_particles) {
    // Serves the crossings whose ids fall in [first, first + count), scanning all on every call.
    // The lambda holds all by reference, so the vector must outlive the returned source, as every
    // caller here keeps it in a local.
    return {n_particles, [&all](std::uint64_t first, std::uint64_t count) -> Result<std::vector<physics::PlaneCrossing>> {
                std::vector<physics::PlaneCrossing> out;
                for (const auto& c : all) {
                    if (c.particle_id >= first && c.particle_id < first + count) out.push_back(c);
                }
                return out;
            }};
}

TEST(Exports, HitTableAndSidecar) {
    const fs::path dir = fresh_dir("hits");
    // 100 MeV as specific kinetic energy, J/kg.
    const auto e100 = static_cast<float>(100.0 * 1.602176634e-13 / 1.67262192369e-27);
    // Crossing 3 is on the detector at the origin. Crossing 999 is off it with zero energy.
    const std::vector<physics::PlaneCrossing> all = {{3, {0.0f, 0.0f}, e100, {1.0f, 0.0f, 0.0f}, true},
                                                     {999, {-0.0125f, 0.002f}, 0.0f, {1.0f, 0.0f, 0.0f}, false}};
    const auto crossings = crossings_of(all, 1000);
    // No cap means no sampling: every crossing becomes a row, drawn by id in sampling order.
    auto sample = plan_hit_sample(crossings, std::nullopt, 1);
    ASSERT_TRUE(sample.has_value());
    EXPECT_FALSE(sample->sampled());
    tarvosk::testing::LogCapture logs;
    ASSERT_TRUE(export_hit_table(dir / "hits.csv", crossings, *sample, sample_info()).has_value());

    const std::string csv = read_text(dir / "hits.csv");
    std::istringstream lines(csv);
    std::string header, first, second;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(header, "y_mm,z_mm,ke_MeV,particle_id,on_detector");
    // Positions are written in millimetres with six decimals, so −0.0125 m becomes −12.500000.
    EXPECT_EQ(first.substr(0, 18), "0.000000,0.000000,");
    EXPECT_NEAR(std::stod(first.substr(18)), 100.0, 1e-5);
    // The last two fields are the particle id and a 1 or 0 for on_detector.
    EXPECT_EQ(first.substr(first.find(",3,")), ",3,1");
    EXPECT_EQ(second, "-12.500000,2.000000,0.000000,999,0");
    EXPECT_EQ(csv.back(), '\n');
    // The header and two rows, each ending in a newline.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);

    // n_hits counts the crossings on the detector, as metadata.json and the count image do.
    EXPECT_EQ(read_text(dir / "hits_meta.json"), R"J({
  "columns": [
    "y_mm",
    "z_mm",
    "ke_MeV",
    "particle_id",
    "on_detector"
  ],
  "detector_extent_m": [
    0.25,
    0.125
  ],
  "detector_normal": [
    1.0,
    0.0,
    0.0
  ],
  "detector_pos_m": [
    0.1,
    0.0,
    0.0
  ],
  "energy_units": "MeV",
  "n_crossings": 2,
  "n_hits": 1,
  "n_particles": 1000,
  "n_rows": 2,
  "position_units": "mm  (detector-plane: y_mm along up-axis, z_mm along cross(normal,up))",
  "sampling_fraction": 1.0
})J");
    // The log counts every row written, including the off-detector one, whereas n_hits counts only
    // the crossings on the detector.
    EXPECT_EQ(logs.messages().back(), "Exported 2 hits to \"" + (dir / "hits.csv").string() + "\"");

    // A missing directory fails at file creation, and the report chains the operating-system
    // error.
    EXPECT_EQ(export_hit_table(dir / "nodir" / "x.csv", crossings, *sample, sample_info()).error().report(),
              "Failed to create export file\n\nCaused by:\n    No such file or directory (os error 2)");
}

// A capped hit table keeps exactly max_hits crossings, chosen by (seed, id):
// the same set every time, a different set for another seed, and no corner of the beam or range of ids
// favoured (the protons here are ordered in space by id, the worst case for a
// table that keeps the first or lowest ids).
TEST(Exports, CappedHitTableIsAnUnbiasedDeterministicSample) {
    // Of 20000 ids every fifth is skipped, leaving 16000 crossings. y < 0 for ids below 10000 puts
    // 8000 of them on the detector. A cap of 1600 is a fraction of 0.1.
    constexpr std::uint32_t n = 20000;
    std::vector<physics::PlaneCrossing> all;
    for (std::uint32_t id = 0; id < n; id += 1) {
        if (id % 5 == 4) continue;  // every fifth proton misses the plane
        const float y = static_cast<float>(id) / n - 0.5f;
        all.push_back({id, {y, 0.0f}, 1.0f, {1.0f, 0.0f, 0.0f}, y < 0.0f});
    }
    const auto crossings = crossings_of(all, n);
    auto sample = plan_hit_sample(crossings, 1600, 42);
    ASSERT_TRUE(sample.has_value());
    EXPECT_TRUE(sample->sampled());
    EXPECT_EQ(sample->crossings, 16000u);
    EXPECT_EQ(sample->on_detector, 8000u);
    EXPECT_EQ(sample->rows, 1600u);
    EXPECT_DOUBLE_EQ(sample->fraction(), 0.1);

    // keep decides from the id alone, so filtering all must give exactly max_hits ids.
    std::vector<std::uint32_t> kept;
    for (const auto& c : all) {
        if (sample->keep(c.particle_id)) kept.push_back(c.particle_id);
    }
    ASSERT_EQ(kept.size(), 1600u);
    // Each tenth of the beam holds its share (160 expected, binomial sd ≈ 12).
    std::vector<int> per_tenth(10, 0);
    // id·10/n names the tenth of the beam. Each tenth holds 1600 crossings, so 160 kept are
    // expected, and 60 is about five standard deviations.
    for (std::uint32_t id : kept) per_tenth[id * 10 / n] += 1;
    for (int t = 0; t < 10; ++t) EXPECT_NEAR(per_tenth[t], 160, 60) << "tenth " << t;

    // The same plan again, and another seed.
    auto again = plan_hit_sample(crossings, 1600, 42);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->cut, sample->cut);
    auto other = plan_hit_sample(crossings, 1600, 43);
    std::size_t shared = 0;
    for (std::uint32_t id : kept) shared += other->keep(id) ? 1 : 0;
    // Two independent 10 % choices share about 160 ids, and 400 leaves a wide margin.
    EXPECT_LT(shared, 400u);  // about 10 % of 1600 by chance

    // A cap at or above the crossings keeps every one; a cap of zero is refused.
    EXPECT_FALSE(plan_hit_sample(crossings, 16000, 42)->sampled());
    EXPECT_EQ(plan_hit_sample(crossings, 0, 42).error().report(), "output.max_hits must be at least 1, got 0");

    // The CSV holds the sampled rows in id order and says what it is.
    const fs::path dir = fresh_dir("hits_sampled");
    ASSERT_TRUE(export_hit_table(dir / "hits.csv", crossings, *sample, sample_info()).has_value());
    std::istringstream lines(read_text(dir / "hits.csv"));
    std::string line;
    std::getline(lines, line);
    std::vector<std::uint32_t> ids;
    while (std::getline(lines, line)) {
        // Field 3 is particle_id, by the header's column order.
        const auto fields = split_csv_fields(line);
        ids.push_back(static_cast<std::uint32_t>(std::stoul(fields[3])));
    }
    // all is sorted by id, so kept lists ids in the same order as the CSV rows.
    EXPECT_EQ(ids, kept);
    const auto meta = nlohmann::json::parse(read_text(dir / "hits_meta.json"));
    EXPECT_EQ(meta["n_rows"], 1600);
    EXPECT_EQ(meta["n_crossings"], 16000);
    EXPECT_EQ(meta["n_hits"], 8000);
    EXPECT_DOUBLE_EQ(meta["sampling_fraction"].get<double>(), 0.1);
}

TEST(Exports, NoHitsWritesNothing) {
    const fs::path dir = fresh_dir("no_hits");
    tarvosk::testing::LogCapture logs;
    const std::vector<physics::PlaneCrossing> none;
    const auto crossings = crossings_of(none, 10);
    // With nothing to export, no CSV and no sidecar are created, only a single warning.
    ASSERT_TRUE(export_hit_table(dir / "hits.csv", crossings, *plan_hit_sample(crossings, std::nullopt, 0),
                                 sample_info())
                    .has_value());
    EXPECT_TRUE(fs::is_empty(dir));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, log::Level::Warn);
    EXPECT_EQ(logs.lines()[0].message, "No hits to export");
}

TEST(Exports, HitTableSidecarName) {
    // The sidecar sits beside the table, named after its stem plus _meta.json. Only the last
    // extension is dropped, so a.b.csv gives a.b_meta.json.
    EXPECT_EQ(hit_table_sidecar_path("out/hits.csv"), fs::path("out/hits_meta.json"));
    EXPECT_EQ(hit_table_sidecar_path("hits"), fs::path("hits_meta.json"));
    EXPECT_EQ(hit_table_sidecar_path("out/a.b.csv"), fs::path("out/a.b_meta.json"));
    // A stem of bytes that are not valid UTF-8, or an empty one, falls back to "output".
    EXPECT_EQ(hit_table_sidecar_path("out/\xff\xfe.csv"), fs::path("out/output_meta.json"));
    EXPECT_EQ(hit_table_sidecar_path("out/"), fs::path("out/output_meta.json"));
}

// ---------------------------------------------------------------------------
// Hit tables

TEST(HitTable, CsvFields) {
    const struct {
        std::string line;
        std::vector<std::string> fields;
    } cases[] = {
        {"1,2,3", {"1", "2", "3"}},
        {" y_mm , z_mm ", {"y_mm", "z_mm"}},
        {R"("1.5","-2",x)", {"1.5", "-2", "x"}},
        {R"("a,b",  "say ""hi""" ,)", {"a,b", R"(say "hi")", ""}},
        {R"("unclosed,1)", {"unclosed,1"}},
        {"", {""}},
    };
    // Traced rules: spaces around unquoted fields are trimmed, and quotes keep commas inside a
    // field. A doubled quote gives one quote, and spaces after a closing quote are dropped. An
    // unclosed quote runs to the end of the line, a trailing comma gives an empty last field, and
    // an empty line is one empty field.
    for (const auto& c : cases) EXPECT_EQ(split_csv_fields(c.line), c.fields) << c.line;
}

// Rows bin by the engine's rule on a 10 x 10 mm, 10 x 10 px detector: the
// edges ±5 mm are inside (the far edge in the last pixel), anything past them
// is outside; quoted numbers and a byte-order mark read as plain ones.
TEST(HitTable, BinsAsTheEngineDoes) {
    // Width and height in millimetres, then pixel columns and rows. A row at y falls in column
    // floor((y + 5)/10·10), and the far edge +5 is kept in pixel 9.
    const HitBinning det{10.0, 10.0, 10, 10};
    // The byte-order mark, a comment line before the header, quoted header names and a CRLF ending
    // are all accepted.
    const std::string table =
        "\xEF\xBB\xBF# comment before the header\n"
        "\"y_mm\",\"z_mm\",\"weight\"\r\n"
        "\"-5\",\"-5\",2\n"       // corner: (0, 0)
        "5,5\n"                   // far corner: (9, 9)
        "-5.0001,0\n"             // just outside
        "0,5.0001\n"              // just outside
        "0.999999,0\n"            // column 5 (uv = 0.5999999)
        "inf,0\n"
        "nan,0\n"                 // skipped
        "x,1\n"                   // skipped
        "1\n";                    // no z: skipped
    auto r = bin_hit_table_text(table, det);
    ASSERT_TRUE(r) << r.error().report();
    // Three hits: (0, 0), (9, 9) and column 5, row 5. 0.999999 gives uv 0.5999999, so its column
    // is floor of 5.999999, which is 5.
    EXPECT_EQ(r->hits, 3u);
    // Outside: −5.0001, 5.0001 and inf.
    EXPECT_EQ(r->outside, 3u);
    // Skipped: NaN, the non-numeric x, and the row with no z.
    EXPECT_EQ(r->skipped_rows, 3u);
    EXPECT_EQ(r->counts[0], 2.0f);
    EXPECT_EQ(r->counts[99], 1.0f);
    // z = 0 lands in row 5, so index 5·10 + 5.
    EXPECT_EQ(r->counts[5 * 10 + 5], 1.0f);
    // The total is 4 because the first row carries a weight of 2.
    EXPECT_EQ(std::accumulate(r->counts.begin(), r->counts.end(), 0.0f), 4.0f);

    // The same table through a file gives the same result.
    const fs::path dir = fresh_dir("hit_table");
    std::ofstream(dir / "hits.csv", std::ios::binary) << table;
    auto f = bin_hit_table_file(dir / "hits.csv", det);
    ASSERT_TRUE(f) << f.error().report();
    EXPECT_EQ(f->counts, r->counts);
}

TEST(HitTable, Refusals) {
    const HitBinning det{10.0, 10.0, 4, 4};
    const std::string long_line(kMaxHitTableLineBytes + 1, '1');
    const struct {
        std::string table;
        HitBinning binning;
        std::string error;
    } cases[] = {
        {"y_mm,z_mm\n" + long_line + "\n", det, "line 2 is longer than 1048576 bytes"},
        {"y_mm,z_mm\n" + long_line, det, "line 2 is longer than 1048576 bytes"},
        {"z_mm,weight\n", det, "CSV missing 'y_mm' column"},
        {"# nothing\n", det, "CSV has no header row"},
        {"y_mm,z_mm\n", {std::nan(""), 10.0, 4, 4}, "Detector width must be a positive number of millimetres, got NaN"},
        {"y_mm,z_mm\n", {10.0, -2.0, 4, 4}, "Detector height must be a positive number of millimetres, got -2.0"},
        {"y_mm,z_mm\n", {10.0, 1e-320, 4, 4}, "Detector height must be a positive number of millimetres, got 1e-320"},
        {"y_mm,z_mm\n", {10.0, 10.0, 0, 4}, "Image size 0×4 cannot hold a hit table"},
    };
    // Each table goes through both the in-memory reader and the file reader.
    const fs::path dir = fresh_dir("hit_table_refusals");
    for (const auto& c : cases) {
        auto r = bin_hit_table_text(c.table, c.binning);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().report(), c.error);
        // Truncating keeps a shorter table from inheriting the tail of the previous one.
        std::ofstream(dir / "t.csv", std::ios::binary | std::ios::trunc) << c.table;
        auto f = bin_hit_table_file(dir / "t.csv", c.binning);
        ASSERT_FALSE(f) << c.error;
        // The file reader wraps the error, so only the last link of its chain matches the
        // in-memory message.
        EXPECT_EQ(f.error().chain().back(), c.error);
    }
}
// Perceptually uniform colormaps, the zero-count colour, the figure, the HDF5
// writer's checks and the deck's output preferences.

TEST(SampledColormaps, EndpointsNamesAndRisingLightness) {
    using imaging::Colormap;
    EXPECT_EQ(imaging::apply_colormap(Colormap::Viridis, 0.0f), (imaging::Rgb{68, 1, 84}));
    EXPECT_EQ(imaging::apply_colormap(Colormap::Viridis, 1.0f), (imaging::Rgb{253, 231, 37}));
    EXPECT_EQ(imaging::apply_colormap(Colormap::Cividis, 0.0f), (imaging::Rgb{0, 34, 78}));
    // Inputs above 1 clamp to 1, and NaN paints like 0.
    EXPECT_EQ(imaging::apply_colormap(Colormap::Cividis, 2.0f), imaging::apply_colormap(Colormap::Cividis, 1.0f));
    EXPECT_EQ(imaging::apply_colormap(Colormap::Viridis, std::nanf("")),
              imaging::apply_colormap(Colormap::Viridis, 0.0f));
    for (Colormap c : {Colormap::Viridis, Colormap::Cividis}) {
        auto parsed = imaging::parse_colormap(imaging::colormap_name(c));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, c);
        // What makes them readable in print and for colour-blind readers: the
        // lightness rises monotonically from 0 to 1.
        double last = -1.0;
        for (int i = 0; i <= 1000; ++i) {
            const auto rgb = imaging::apply_colormap(c, i / 1000.0f);
            // Rec. 709 luma weights on the 0–255 channels.
            const double luma = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
            // last is the running maximum, so a dip of up to 0.75 is allowed for 8-bit rounding
            // without letting small dips add up.
            EXPECT_GE(luma, last - 0.75) << imaging::colormap_name(c) << " at " << i;
            last = std::max(last, luma);
        }
    }
}

TEST(ZeroCountColor, IsTheColourZeroIsPaintedWith) {
    struct Case {
        imaging::Colormap colormap;
        imaging::Scale scale;
        imaging::Rgb expected;
    } cases[] = {
        {imaging::Colormap::RcfFilm, imaging::Scale::Log, {191, 224, 209}},
        {imaging::Colormap::Inverted, imaging::Scale::Linear, {255, 255, 255}},
        {imaging::Colormap::Viridis, imaging::Scale::Sqrt, {68, 1, 84}},
    };
    for (const auto& c : cases) {
        imaging::RenderSettings s;
        s.colormap = c.colormap;
        s.scale = c.scale;
        // Each of log, sqrt and linear maps zero to 0, so the zero colour is colormap(0). Under
        // Inverted that is white.
        EXPECT_EQ(imaging::zero_count_color(s), c.expected) << imaging::colormap_name(c.colormap);
        // The colour a zero pixel of a real image gets.
        const std::vector<float> values{0.0f, 7.0f};
        const auto image = imaging::render_hitmap_f32(values, 2, 1, s);
        EXPECT_EQ((imaging::Rgb{image.pixels[0], image.pixels[1], image.pixels[2]}), c.expected);
    }
}

TEST(Figure, NiceTicks) {
    // The span 80 over a target of 8 gives step 10. Ticks are the multiples of the step inside
    // [lo, hi].
    EXPECT_EQ(imaging::nice_ticks(-40, 40, 8), (std::vector<double>{-40, -30, -20, -10, 0, 10, 20, 30, 40}));
    // The step is the first of 1, 2, 5 x 10^k not below (hi - lo) / target.
    const auto from_zero = imaging::nice_ticks(0, 7, 6);
    // 7/6 ≈ 1.17 rounds up to step 2, giving 0, 2, 4 and 6.
    EXPECT_EQ(from_zero, (std::vector<double>{0, 2, 4, 6}));
    // The first tick is +0, not −0.
    EXPECT_FALSE(std::signbit(from_zero[0]));  // never "-0"
    // 25/4 = 6.25 rounds up to 10, and only −10, 0 and 10 lie inside ±12.5.
    EXPECT_EQ(imaging::nice_ticks(-12.5, 12.5, 4), (std::vector<double>{-10, 0, 10}));
    // 0.0032/3 ≈ 0.00107 rounds up to 0.002.
    EXPECT_EQ(imaging::nice_ticks(0.001, 0.0042, 3), (std::vector<double>{0.002, 0.004}));
    // An empty span or an infinite bound gives no ticks.
    EXPECT_TRUE(imaging::nice_ticks(1, 1, 4).empty());
    EXPECT_TRUE(imaging::nice_ticks(0, std::numeric_limits<double>::infinity(), 4).empty());
}

TEST(Figure, ZPointsUpAndTheFrameHoldsTheData) {
    // One bright pixel in data row 0 (the most negative z), column 0 (the most negative y);
    // wide enough (512 pixels or more) to be drawn pixel for pixel.
    constexpr std::uint32_t w = 520, h = 100;
    // At 520 columns the data is drawn one figure pixel per data pixel, so positions can be
    // checked exactly.
    std::vector<float> values(w * h, 0.0f);
    values[0] = 50.0f;
    imaging::RenderSettings s;
    s.scale = imaging::Scale::Linear;
    s.gamma = 1.0f;
    s.colormap = imaging::Colormap::Grayscale;
    // Title, width and height in millimetres, colour-bar label, then an empty last member.
    imaging::FigureInfo info{"test — parallel source, 14.7 MeV, 10 protons", 80.0, 40.0, "counts per pixel", {}};
    auto figure = imaging::render_figure(values, w, h, s, info);
    ASSERT_TRUE(figure) << figure.error().report();
    ASSERT_GT(figure->width, w);
    ASSERT_GT(figure->height, h);
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t at = (std::size_t{y} * figure->width + x) * 3;
        return imaging::Rgb{figure->pixels[at], figure->pixels[at + 1], figure->pixels[at + 2]};
    };
    // Find the data area: the black (grayscale 0) block; its bottom-left pixel is the bright one.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> white;
    std::uint32_t black = 0;
    for (std::uint32_t y = 0; y < figure->height; ++y) {
        for (std::uint32_t x = 0; x < figure->width; ++x) {
            if (pixel(x, y) == imaging::Rgb{0, 0, 0}) ++black;
        }
    }
    // Black covers every data pixel but the bright one. The black frame and text ink only add to
    // the count.
    EXPECT_GE(black, w * h - 1);  // the data area (plus frame and text ink)
    // The scan starts at 1 and stops short of the last row and column, so the four neighbour reads
    // stay in range.
    for (std::uint32_t y = 1; y + 1 < figure->height && !white; ++y) {
        for (std::uint32_t x = 1; x + 1 < figure->width; ++x) {
            // A white pixel with black to its right and above: the bright data pixel.
            const imaging::Rgb k{0, 0, 0};
            // Black on all four sides: above and to the right are data, while to the left and
            // below is the frame. This pins the bright pixel to the bottom-left data corner,
            // showing that data row 0 (most negative z) is drawn at the bottom.
            if (pixel(x, y) == imaging::Rgb{255, 255, 255} && pixel(x + 1, y) == k && pixel(x, y - 1) == k &&
                pixel(x - 1, y) == k && pixel(x, y + 1) == k) {
                white = std::pair{x, y};
                break;
            }
        }
    }
    ASSERT_TRUE(white);
    // It is the bottom-left data pixel: below it the frame, then the tick-label margin;
    // the data area (black) reaches h - 1 rows above it and w - 1 columns right of it
    // (tick marks stand at the corner itself, so look a few pixels beside it).
    const auto [x0, y0] = *white;
    // Two rows below, past the frame line, lies the white margin.
    EXPECT_EQ(pixel(x0 + 3, y0 + 2), (imaging::Rgb{255, 255, 255}));
    EXPECT_EQ(pixel(x0 - 2, y0 - 3), (imaging::Rgb{255, 255, 255}));
    // The top-right data pixel, h − 1 rows up and w − 1 columns across, is still black.
    EXPECT_EQ(pixel(x0 + w - 1, y0 - (h - 1)), (imaging::Rgb{0, 0, 0}));
    // One row above the top data row is the frame, and one more is the white margin.
    EXPECT_EQ(pixel(x0 + w - 1, y0 - h - 1), (imaging::Rgb{255, 255, 255}));
}

TEST(Figure, MissingFontIsAnError) {
    ::setenv("TARVOSK_FONT", "/nonexistent/font.ttf", 1);
    // TARVOSK_FONT selects the font file. It is unset again before any ASSERT, so a failure cannot
    // leave it set for later tests.
    const std::vector<float> values(4, 0.0f);
    auto figure = imaging::render_figure(values, 2, 2, imaging::RenderSettings{}, imaging::FigureInfo{});
    ::unsetenv("TARVOSK_FONT");
    ASSERT_FALSE(figure);
    EXPECT_EQ(figure.error().message(), "Cannot open font \"/nonexistent/font.ttf\"");
}

TEST(RadiographH5, RefusesMismatchedArraysAndLeavesNoPartialFile) {
    const auto dir = tarvosk::testing::fresh_dir("h5");
    const std::vector<std::uint32_t> raw(6, 1);
    const std::vector<float> processed(5, 1.0f);
    // 6 raw values against 5 processed ones for 2×3 is refused.
    auto r = imaging::write_radiograph_h5(dir / "r.h5", raw, processed, 2, 3, std::nullopt, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Count arrays hold 6 and 5 values, expected 6 (2×3)");
    const std::vector<float> ok(6, 1.0f);
    // A missing directory fails at creation.
    auto missing = imaging::write_radiograph_h5(dir / "no" / "r.h5", raw, ok, 2, 3, std::nullopt, {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("Cannot create")) << missing.error().report();
    // After the two refusals and one success, only r.h5 remains, with no leftover file from the
    // failed attempts.
    ASSERT_TRUE(imaging::write_radiograph_h5(dir / "r.h5", raw, ok, 2, 3, std::nullopt, {}));
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
    EXPECT_EQ(files, std::vector<fs::path>{"r.h5"});
    // Four pixels over 4 mm, centred on zero: centres at ±0.5 and ±1.5 mm.
    EXPECT_EQ(imaging::pixel_centres_mm(4.0, 4), (std::vector<double>{-1.5, -0.5, 0.5, 1.5}));
}

TEST(ProtonOutcomes, AccountForEveryProton) {
    const std::vector<std::uint32_t> raw{3, 0, 4};
    // The raw counts sum to 7, on the detector. The first number 12 is the total, and 8 − 7 = 1 is
    // off the detector. 1 and 2 are the two early endings, and 12 − 8 − 1 − 2 = 1 is unfinished.
    // The five outcomes add back up to 12.
    const auto o = imaging::proton_outcomes({12, 8, 1, 2}, raw);
    EXPECT_EQ(o, (std::vector<std::pair<std::string, std::uint64_t>>{{"on_detector", 7},
                                                                     {"off_detector", 1},
                                                                     {"left_domain", 1},
                                                                     {"out_of_steps", 2},
                                                                     {"unfinished", 1}}));
}

// --- The undeflected fluence ------------------------------------------------

namespace {

BeamSetup detector_at(double x_mm, double size_mm) {
    BeamSetup b;
    // A plane at x_mm, with its normal along x and its up axis along y, size_mm square. Lengths
    // are in metres.
    b.detector = {{x_mm * 1e-3, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, size_mm * 1e-3, size_mm * 1e-3};
    b.source.n_particles = 1000000;
    b.source.energy_MeV = 14.7;
    return b;
}

double total(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

}  // namespace

TEST(UndeflectedFluence, PointSourceFollowsTheSolidAngleLaw) {
    // A cone wider than the detector: the detector receives N·Ω_det/Ω_cap, and
    // per unit area the fluence falls as cos³θ from the foot of the source.
    BeamSetup b = detector_at(100.0, 80.0);
    // The source at −100 mm and the detector at +100 mm give the distance h = 200 mm used below.
    b.source.position_m = {-0.1, 0.0, 0.0};
    b.source.half_angle_rad = 0.4;
    auto f = undeflected_fluence(b, 64, 64);
    ASSERT_TRUE(f) << f.error().message();
    const double h = 200.0, half = 40.0;
    // The solid angle of a square of half-side a at distance h on its axis: 4·atan(a²/(h·√(2a² +
    // h²))).
    const double omega_det = 4.0 * std::atan(half * half / (h * std::sqrt(2.0 * half * half + h * h)));
    // The solid angle of the emission cone: 2π(1 − cos α), with α = 0.4.
    const double omega_cap = 2.0 * 3.141592653589793 * (1.0 - std::cos(0.4));
    EXPECT_NEAR(total(*f), 1e6 * omega_det / omega_cap, 1.0);
    // The pixels are 80/64 = 1.25 mm. The centre pixel (32, 32) has its centre 0.625 mm off the
    // axis in y and z, and the corner pixel 40 − 0.625 mm off in each.
    const double centre = (*f)[32 * 64 + 32], corner = (*f)[0];
    const double r = std::hypot(40.0 - 0.625, 40.0 - 0.625), cos_theta = h / std::hypot(r, h);
    const double c_in = h / std::hypot(0.625 * std::sqrt(2.0), h);
    // Fluence per area goes as cos³θ, so the ratio of the two pixels is (cos θ_corner / cos
    // θ_centre)³.
    EXPECT_NEAR(corner / centre, std::pow(cos_theta / c_in, 3), 1e-3);
}

TEST(UndeflectedFluence, BeamsInsideTheDetectorPutEveryProtonOnIt) {
    const struct {
        const char* name;
        SourceKind kind;
        double radius_m, angle_rad;
    } cases[] = {{"point", SourceKind::Point, 0.0, 0.1},
                 {"disk", SourceKind::Disk, 0.002, 0.1},
                 {"parallel", SourceKind::Parallel, 0.02, 0.0},
                 {"parallel with spread", SourceKind::Parallel, 0.02, 0.02},
                 {"disk without a cone", SourceKind::Disk, 0.02, 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BeamSetup b = detector_at(100.0, 80.0);
        b.source.kind = c.kind;
        // The beam is shifted 3 mm in y and −2 mm in z, yet stays on the 80 mm detector.
        b.source.position_m = {-0.1, 0.003, -0.002};
        b.source.radius_m = c.radius_m;
        b.source.half_angle_rad = c.angle_rad;
        auto f = undeflected_fluence(b, 128, 128);
        ASSERT_TRUE(f) << f.error().message();
        // Every one of the 1e6 protons lands, within 2e3.
        EXPECT_NEAR(total(*f), 1e6, 2e3);
        EXPECT_EQ((*f)[0], 0.0);  // the corner lies outside the beam
        if (c.kind == SourceKind::Parallel && c.angle_rad == 0.0) {
            // Uniform inside: N/(πR²) per unit area.
            EXPECT_NEAR((*f)[64 * 128 + 64], 1e6 / (3.141592653589793 * 400.0) * 0.625 * 0.625, 1e-6);
        }
    }
}

TEST(UndeflectedFluence, RefusesBeamsWithoutSpreadAndIncompleteConfigurations) {
    BeamSetup b = detector_at(100.0, 40.0);
    b.source.kind = SourceKind::Pencil;
    // A pencil beam without angular spread is refused outright.
    EXPECT_EQ(
        undeflected_fluence(b, 8, 8).error().message(),
        "a pencil source without spread sends every proton along one line: there is no undeflected fluence "
        "over the detector");
    b.source.kind = SourceKind::Point;
    // The source at +200 mm lies past the detector plane at +100 mm.
    b.source.position_m = {0.2, 0.0, 0.0};
    b.source.half_angle_rad = 0.1;
    EXPECT_EQ(undeflected_fluence(b, 8, 8).error().message(),
              "the source lies 100 mm behind the detector plane: no proton reaches it");
    // The JSON names no source.geometry.position_m, and parsing stops there.
    const auto missing = parse_beam_setup(
        R"({"source": {"n_particles": 5, "particle_energy_mev": 3.0, "geometry": {"type": "point",
           "direction": [1, 0, 0], "half_angle_rad": 0.1}}, "detector": {}})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "source.geometry.position_m is missing");
}

TEST(PngGrey, SixteenBitSamplesReadBackInRowOrder) {
    const fs::path dir = tarvosk::testing::fresh_dir("png_grey");
    const fs::path path = dir / "counts.png";
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // Written with libpng's low-level writer, so read_png_grey is checked against a file the
        // project's own writer did not produce.
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, file);
        // 3 columns, 2 rows, 16-bit grey, with samples stored big-endian as PNG requires.
        png_set_IHDR(png, info, 3, 2, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        // Rows 0 and 1: 1, 300, 65535 and 0, 2, 40000, big-endian.
        png_byte rows[2][6] = {{0, 1, 1, 44, 255, 255}, {0, 0, 0, 2, 156, 64}};
        png_write_row(png, rows[0]);
        png_write_row(png, rows[1]);
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
    }
    // The samples come back in row order, decoded to host integers.
    auto grey = read_png_grey(path);
    ASSERT_TRUE(grey) << grey.error().message();
    EXPECT_EQ(grey->bit_depth, 16);
    EXPECT_EQ(grey->samples, (std::vector<std::uint16_t>{1, 300, 65535, 0, 2, 40000}));
    RgbImage rgb{2, 2, std::vector<std::uint8_t>(12, 7)};
    ASSERT_TRUE(write_png_rgb(dir / "rgb.png", rgb));
    // An RGB file is refused, not converted.
    EXPECT_EQ(read_png_grey(dir / "rgb.png").error().message(),
              "it is a colour, palette or transparent PNG, not a grey-level image of counts");
}

// Binning sums blocks, keeps every count, and refuses a factor that does not
// divide both sides (a 6 x 4 grid, columns x rows).
TEST(Imaging, BinCountsSumsBlocks) {
    std::vector<float> grid(6 * 4);
    for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = static_cast<float>(i);
    // Factor 2 turns the 6×4 grid into 3×2, each value the sum of a 2×2 block. Row 1's first block
    // is 12 + 13 + 18 + 19 = 62.
    const auto two = tarvosk::imaging::bin_counts(grid, 6, 4, 2);
    ASSERT_TRUE(two) << two.error().report();
    // Row 0 of the result: (0 + 1 + 6 + 7), (2 + 3 + 8 + 9), (4 + 5 + 10 + 11).
    EXPECT_EQ(*two, (std::vector<float>{14, 22, 30, 62, 70, 78}));
    // Factor 1 returns the grid unchanged.
    EXPECT_EQ(*tarvosk::imaging::bin_counts(grid, 6, 4, 1), grid);
    // 0 is refused, 3 divides 6 but not 4, 4 divides 4 but not 6, and 7 divides neither.
    for (std::uint32_t bad : {0u, 3u, 4u, 7u}) {
        EXPECT_FALSE(tarvosk::imaging::bin_counts(grid, 6, 4, bad)) << bad;
    }
    // 24 values do not fit a declared 4×4 grid.
    EXPECT_FALSE(tarvosk::imaging::bin_counts(grid, 4, 4, 2));  // 24 values are no 4 x 4 grid
}

// --- Quantities and planes ----------------------------------------------------

TEST(Quantity, ValuesFromProtonCounts) {
    const std::vector<float> counts{0.0f, 4.0f, 10.0f, 3.0f};
    const std::vector<double> i0{0.0, 2.0, 10.0, 4.0};
    EXPECT_EQ(*quantity_values(Quantity::Counts, counts, {}, 0.25), counts);
    // Fluence divides counts by the pixel area: 0.25 mm² multiplies them by 4.
    EXPECT_EQ(*quantity_values(Quantity::Fluence, counts, {}, 0.25), (std::vector<float>{0.0f, 16.0f, 40.0f, 12.0f}));
    // Contrast is counts/i0 − 1: 4/2 − 1 = 1, 10/10 − 1 = 0 and 3/4 − 1 = −0.25. Where i0 is 0 the
    // result is NaN.
    const auto contrast = *quantity_values(Quantity::Contrast, counts, i0, 0.25);
    EXPECT_TRUE(std::isnan(contrast[0]));  // no proton expected: no contrast
    EXPECT_FLOAT_EQ(contrast[1], 1.0f);
    EXPECT_FLOAT_EQ(contrast[2], 0.0f);
    EXPECT_FLOAT_EQ(contrast[3], -0.25f);
    // An expected fluence of the wrong length is refused.
    EXPECT_EQ(quantity_values(Quantity::Contrast, counts, std::vector<double>{1.0}, 1.0).error().message(),
              "the undeflected fluence holds 1 values for 4 pixels");
    EXPECT_EQ(parse_quantity("fluence").value(), Quantity::Fluence);
    EXPECT_EQ(parse_quantity("Contrast").error().message(),
              "Unknown quantity: Some(\"Contrast\"). Use: counts, fluence, contrast");
    EXPECT_EQ(parse_axes(std::nullopt).error().message(), "Unknown axes: None. Use: detector, object");
}

// Object-plane axes divide by M about the source's foot; a pixel's object-plane
// area is the detector's over M², so fluence integrates to the same protons.
TEST(Quantity, ObjectPlaneFrameAndPixelArea) {
    // Magnification 2.5 with offsets 0.4 mm in y and −0.2 mm in z.
    const ObjectPlane object{2.5, 0.4, -0.2};
    // In detector axes a 50×30 mm detector spans ±25 and ±15 mm.
    const PlaneFrame detector = plane_frame(AxesPlane::Detector, object, 50.0, 30.0);
    EXPECT_EQ(detector.y_lo, -25.0);
    EXPECT_EQ(detector.z_hi, 15.0);
    EXPECT_EQ(detector.y_label, "y (mm, detector plane)");
    // In object axes it spans ±25/2.5 = ±10 mm shifted by 0.4, and ±6 mm shifted by −0.2.
    const PlaneFrame frame = plane_frame(AxesPlane::Object, object, 50.0, 30.0);
    EXPECT_DOUBLE_EQ(frame.y_lo, -10.0 + 0.4);
    EXPECT_DOUBLE_EQ(frame.y_hi, 10.0 + 0.4);
    EXPECT_DOUBLE_EQ(frame.z_lo, -6.0 - 0.2);
    EXPECT_EQ(frame.z_label, "z (mm, object plane)");
    // 50·30 mm over 100·60 px is 0.25 mm² per pixel. In the object plane it is divided by M² =
    // 6.25.
    EXPECT_DOUBLE_EQ(pixel_area_mm2(AxesPlane::Detector, object, 50.0, 30.0, 100, 60), 0.25);
    EXPECT_DOUBLE_EQ(pixel_area_mm2(AxesPlane::Object, object, 50.0, 30.0, 100, 60), 0.25 / 6.25);
    EXPECT_EQ(quantity_label(Quantity::Fluence, AxesPlane::Object), "fluence (protons/mm², object plane)");
}

// A view's ticks are nice numbers of the plane the axes are in, placed where
// that plane's value falls on the detector: with M = 2.5 and offsets, a tick
// labelled x sits at detector mm (x − offset)·M, on either axis.
TEST(Quantity, PlaneAxisTicksLabelTheChosenPlane) {
    const ObjectPlane object{2.5, 0.4, -0.2};
    struct Case {
        AxesPlane axes;
        bool along_z;
        double offset;
        double magnification;
    };
    for (const Case& c :
         {Case{AxesPlane::Detector, false, 0.0, 1.0}, Case{AxesPlane::Object, false, 0.4, 2.5},
          Case{AxesPlane::Object, true, -0.2, 2.5}}) {
        const auto ticks = plane_axis_ticks(c.axes, object, c.along_z, -25.0, 35.0, 6);
        ASSERT_GE(ticks.size(), 4u);
        for (const AxisTick& t : ticks) {
            const double value = std::stod(t.text);
            // Each tick's detector position is (value − offset)·M, and it lies inside the
            // requested range.
            EXPECT_NEAR(t.detector_mm, (value - c.offset) * c.magnification, 1e-9) << t.text;
            EXPECT_GE(t.detector_mm, -25.0 - 1e-9);
            EXPECT_LE(t.detector_mm, 35.0 + 1e-9);
        }
    }
    // Object plane, y: 60 detector mm span 24 object mm, ticks 5 mm apart from -5 to 10 mm.
    std::vector<std::string> texts;
    // −25..35 detector mm becomes −9.6..14.4 object mm. A span of 24 over 6 targets is 4, rounded
    // up to step 5, giving −5, 0, 5 and 10.
    for (const AxisTick& t : plane_axis_ticks(AxesPlane::Object, object, false, -25.0, 35.0, 6))
        texts.push_back(t.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"-5", "0", "5", "10"}));
    // −1..1 detector mm spans 0.8 object mm, so the step falls below a millimetre and the labels
    // keep decimals.
    const auto fine = plane_axis_ticks(AxesPlane::Object, object, false, -1.0, 1.0, 4);
    ASSERT_FALSE(fine.empty());
    EXPECT_NE(fine.front().text.find('.'), std::string::npos) << "sub-mm ticks keep their decimals";
}

// A figure of a coarse grid is enlarged to a readable size and at least as wide
// as its title; contrast (with NaN where no proton is expected) renders.
TEST(Quantity, FiguresOfCoarseGridsAndContrast) {
    std::vector<float> values(16 * 8, 0.5f);
    values[0] = std::numeric_limits<float>::quiet_NaN();
    RenderSettings settings;
    settings.quantity = Quantity::Contrast;
    FigureInfo info;
    // A 120-character title is wider than the data area, which forces the figure to widen.
    info.title = std::string(120, 'x');
    info.width_mm = 16.0;
    info.height_mm = 8.0;
    auto figure = render_figure(values, 16, 8, settings, info);
    ASSERT_TRUE(figure) << figure.error().message();
    // 8 rows enlarged 32-fold reach 256.
    EXPECT_GE(figure->height, 256u);  // 8 rows enlarged 32-fold
    auto plain = render_figure(values, 16, 8, settings, FigureInfo{"t", 16.0, 8.0, "counts per pixel", {}});
    ASSERT_TRUE(plain);
    // The same grid with a one-character title is the baseline, and it is still at least 512 wide.
    EXPECT_GT(figure->width, plain->width);  // widened for its title
    EXPECT_GE(plain->width, 512u);
}
