#include "imaging/detector_response.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/format.hpp"
#include "random/chacha.hpp"
#include "random/poisson.hpp"

namespace tarvosk::imaging {

namespace {

// Normalised Gaussian taps exp(-0.5 ((i - r) / sigma)^2), i = 0 .. 2r, with
// r = ceil(3 sigma), all in single precision; the normalising sum runs in index
// order from -0.0.
// Kernel radius r = ceil(3 sigma) as a saturating float -> unsigned conversion:
// negative (and NaN) -> 0, too large -> the maximum.
std::size_t kernel_radius(float sigma_px) {
    const float reach = std::ceil(3.0f * sigma_px);
    if (reach >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return reach > 0.0f ? static_cast<std::size_t>(reach) : 0;
}

// A kernel longer than the image folds its outer taps onto the border pixels
// (FoldedKernel), so width only costs the taps themselves; past this radius
// those alone would take gigabytes, and such a blur is refused.
constexpr std::size_t kMaxBlurRadiusPx = std::size_t{1} << 20;

std::vector<float> gaussian_kernel(float sigma_px) {
    const std::size_t r = kernel_radius(sigma_px);
    std::vector<float> taps(2 * r + 1);
    const float rf = static_cast<float>(r);
    float sum = -0.0f;
    for (std::size_t i = 0; i < taps.size(); ++i) {
        const float d = (static_cast<float>(i) - rf) / sigma_px;
        taps[i] = std::exp(-0.5f * (d * d));
        sum += taps[i];
    }
    for (float& t : taps) t /= sum;
    return taps;
}

std::size_t clamp_index(std::ptrdiff_t i, std::size_t n) {
    return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, static_cast<std::ptrdiff_t>(n) - 1));
}

// The weights of a kernel reaching past both ends of a line of n samples, for
// output i: the taps that land before the first sample (they all read it), the
// range of taps inside, and the taps past the last sample. A kernel longer than
// the line thus costs no more than the line itself.
struct FoldedTaps {
    float before = 0.0f;
    std::size_t first = 0;  // first tap inside the line
    std::size_t last = 0;   // one past the last tap inside
    float after = 0.0f;
};

class FoldedKernel {
public:
    explicit FoldedKernel(const std::vector<float>& taps) : taps_(taps), prefix_(taps.size() + 1, 0.0) {
        for (std::size_t k = 0; k < taps.size(); ++k) prefix_[k + 1] = prefix_[k] + taps[k];
    }
    FoldedTaps at(std::size_t i, std::size_t n) const {
        const auto r = static_cast<std::ptrdiff_t>(taps_.size() / 2);
        const auto size = static_cast<std::ptrdiff_t>(taps_.size());
        const auto pos = static_cast<std::ptrdiff_t>(i);
        const auto first = std::clamp<std::ptrdiff_t>(r - pos, 0, size);
        const auto last = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(n) - pos + r, first, size);
        return {static_cast<float>(prefix_[first]), static_cast<std::size_t>(first), static_cast<std::size_t>(last),
                static_cast<float>(prefix_[taps_.size()] - prefix_[last])};
    }
    const std::vector<float>& taps() const { return taps_; }

private:
    const std::vector<float>& taps_;
    std::vector<double> prefix_;
};

// Horizontal pass (kernel along y, the columns) into a temporary, then the
// vertical pass (along z, the rows) back into the image. Taps falling outside
// the image read the border pixel again.
void blur(std::vector<float>& image, std::size_t width, std::size_t height, float sigma_y, float sigma_z) {
    const std::vector<float> ky = gaussian_kernel(sigma_y);
    const std::vector<float> kz = gaussian_kernel(sigma_z);
    const auto ry = static_cast<std::ptrdiff_t>(ky.size() / 2);
    const auto rz = static_cast<std::ptrdiff_t>(kz.size() / 2);

    std::vector<float> tmp(image.size(), 0.0f);
    const auto w = static_cast<std::ptrdiff_t>(width);
    if (ky.size() > width) {
        const FoldedKernel fold(ky);
        for (std::size_t row = 0; row < height; ++row) {
            const float* in = image.data() + row * width;
            float* out = tmp.data() + row * width;
            for (std::size_t x = 0; x < width; ++x) {
                const FoldedTaps t = fold.at(x, width);
                float acc = t.before * in[0];
                for (std::size_t k = t.first; k < t.last; ++k) acc += ky[k] * in[x + k - static_cast<std::size_t>(ry)];
                out[x] = acc + t.after * in[width - 1];
            }
        }
    } else {
        for (std::size_t row = 0; row < height; ++row) {
            const float* in = image.data() + row * width;
            float* out = tmp.data() + row * width;
            for (std::ptrdiff_t x = 0; x < w; ++x) {
                const std::ptrdiff_t base = x - ry;
                float acc = 0.0f;
                if (base >= 0 && base + 2 * ry < w) {  // every tap inside the row
                    const float* src = in + base;
                    for (std::size_t k = 0; k < ky.size(); ++k) acc += ky[k] * src[k];
                } else {
                    for (std::size_t k = 0; k < ky.size(); ++k) {
                        acc += ky[k] * in[clamp_index(base + static_cast<std::ptrdiff_t>(k), width)];
                    }
                }
                out[x] = acc;
            }
        }
    }
    // Row by row, so the inner loop runs over contiguous columns; each output
    // still sums its taps in increasing k.
    std::vector<float> acc(width);
    const auto add_row = [&](float weight, std::size_t source_row) {
        const float* src = tmp.data() + source_row * width;
        for (std::size_t x = 0; x < width; ++x) acc[x] += weight * src[x];
    };
    const bool folded = kz.size() > height;
    const FoldedKernel fold_z(kz);
    for (std::size_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        if (folded) {
            const FoldedTaps t = fold_z.at(y, height);
            add_row(t.before, 0);
            for (std::size_t k = t.first; k < t.last; ++k) add_row(kz[k], y + k - static_cast<std::size_t>(rz));
            add_row(t.after, height - 1);
        } else {
            const auto base = static_cast<std::ptrdiff_t>(y) - rz;
            for (std::size_t k = 0; k < kz.size(); ++k) {
                add_row(kz[k], clamp_index(base + static_cast<std::ptrdiff_t>(k), height));
            }
        }
        std::copy(acc.begin(), acc.end(), image.begin() + static_cast<std::ptrdiff_t>(y * width));
    }
}

constexpr double kMinPoissonMean = 1e-9;

}  // namespace

double blur_sigma_px(const config::DetectorResponseConfig& response, double pixel_pitch_um) {
    return response.blur_sigma_um > kMinBlurSigmaUm ? response.blur_sigma_um / pixel_pitch_um : 0.0;
}

Result<std::vector<float>> apply_detector_response(std::span<const float> counts, std::uint32_t width,
                                                   std::uint32_t height, const DetectorGrid& grid,
                                                   const config::DetectorResponseConfig& response) {
    if (counts.size() != std::size_t{width} * height) {
        return fail(fmt::format("Count array holds {} values, a {}×{} grid needs {}", counts.size(), width, height,
                                std::size_t{width} * height));
    }
    // The background is added in single precision: one that is not finite there
    // would fill every pixel with infinity (and give the noise nothing to draw).
    const double background = response.background_counts;
    if (!std::isfinite(static_cast<float>(background))) {
        return fail(
            fmt::format("Invalid `detector_response.background_counts` = {}: must be a finite number (within "
                        "single precision)",
                        debug(background)));
    }
    std::vector<float> image(counts.begin(), counts.end());

    if (response.blur_sigma_um > kMinBlurSigmaUm && !image.empty()) {
        const auto sigma_y = static_cast<float>(response.blur_sigma_um / grid.pixel_pitch_y_um);
        const auto sigma_z = static_cast<float>(response.blur_sigma_um / grid.pixel_pitch_z_um);
        if (std::max(kernel_radius(sigma_y), kernel_radius(sigma_z)) > kMaxBlurRadiusPx) {
            return fail(fmt::format(
                "Detector blur too wide: blur_sigma_um = {} gives a kernel radius above {} pixels",
                display(response.blur_sigma_um), kMaxBlurRadiusPx));
        }
        blur(image, width, height, sigma_y, sigma_z);
    }

    if (response.background_counts > 0.0) {
        const auto background = static_cast<float>(response.background_counts);
        for (float& v : image) v += background;
    }

    if (response.poisson_noise) {
        auto rng = response.noise_seed
                       ? Result<random::ChaChaRng>(random::ChaChaRng::from_u64(*response.noise_seed))
                       : random::ChaChaRng::from_entropy();
        if (!rng) return fail(std::move(rng.error()));
        for (float& v : image) {
            if (!(v > 0.0f)) continue;  // zero, negative and NaN take no draws
            const double lambda = std::max(static_cast<double>(v), kMinPoissonMean);
            v = static_cast<float>(random::poisson(*rng, lambda));
        }
    }
    return image;
}

}  // namespace tarvosk::imaging
