/*
 * Turns a loaded detector image and its undeflected reference into the binned, masked pair of
 * fluences that the inversion solves with. `prepare` first picks a pixel region, either given in
 * object-plane mm or found where the reference beam is strong. It then chooses a bin size, crops
 * and bins the counts, reference and mask, and rejects bins where the reference has no protons.
 * Finally it scales the reference, fills masked bins harmonically, optionally smooths, floors
 * near-empty bins and rescales the reference so both totals agree. Notes and warnings describing
 * each step are collected in the result.
 */
#include "inversion/prepare.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/format.hpp"
#include "inversion/fill.hpp"

namespace tarvosk::inversion {

namespace {

// The automatic region keeps the blocks where I₀ reaches this share of its
// largest block: the beam's footprint, without its edge.
constexpr double kBeamShare = 0.5;
// Fewest bins per side the automatic binning leaves, and an explicit one may.
constexpr std::uint32_t kMinBinsAuto = 16;
// The minimum bins per side for an explicit `--bin`, and the smallest image or region that is
// accepted at all.
constexpr std::uint32_t kMinBins = 8;
// The largest power-of-two bin the automatic choice tries.
constexpr std::uint32_t kMaxAutoBin = 64;
// A bin without a count (a void the field swept clear) is held at half a
// proton, so that the logarithm of the fluence stays finite.
constexpr double kVoidCounts = 0.5;

// Pixel rows r0..r1 and columns c0..c1 of the detector image.
struct PixelRect {
    std::uint32_t r0, r1, c0, c1;  // half-open
    std::uint32_t rows() const { return r1 - r0; }
    std::uint32_t cols() const { return c1 - c0; }
};

std::string mm(double v) { return fixed(v, 3); }

// The largest rectangle of whole blocks, centred on the image and shrunk
// equally from every side, in which every block of I₀ reaches kBeamShare of
// the largest.
Result<PixelRect> automatic_region(const DetectorImage& im, const std::vector<double>& reference) {
    // The block side is 1 to 16 pixels, about a 64th of the shorter side. For example, 300 × 300
    // pixels give blocks of 4 and 75 × 75 blocks; pixels past the last whole block are ignored
    // here.
    const std::uint32_t block =
        std::max<std::uint32_t>(1, std::min<std::uint32_t>(16, std::min(im.rows, im.cols) / 64));
    const std::uint32_t br = im.rows / block, bc = im.cols / block;
    const Image sums = bin_blocks(reference, im.rows, im.cols, block);
    const double top = *std::max_element(sums.begin(), sums.end());
    if (!(top > 0.0)) return fail("the undeflected fluence is zero over the whole image");
    const auto good = [&](std::uint32_t r, std::uint32_t c) {
        return sums[std::size_t{r} * bc + c] >= kBeamShare * top;
    };
    std::uint32_t k = 0;
    // Each pass peels one more ring of blocks from every side. The search fails once fewer than 4
    // blocks per side would remain.
    for (;; ++k) {
        if (2 * k + 4 > br || 2 * k + 4 > bc) {
            return fail(
                "the beam covers too little of the detector to choose a region; give one with --region");
        }
        bool all = true;
        for (std::uint32_t r = k; r < br - k && all; ++r) {
            for (std::uint32_t c = k; c < bc - k; ++c) {
                // Only the ring k matters once the inner rings passed, but a full scan is cheap.
                if (!good(r, c)) {
                    all = false;
                    break;
                }
            }
        }
        if (all) break;
    }
    // With no ring removed, the whole image is used, including any remainder pixels outside whole
    // blocks.
    if (k == 0) return PixelRect{0, im.rows, 0, im.cols};
    return PixelRect{k * block, (br - k) * block, k * block, (bc - k) * block};
}

Result<PixelRect> given_region(const DetectorImage& im, const Geometry& g, const Region& region) {
    if (!(region.y_lo < region.y_hi) || !(region.z_lo < region.z_hi)) {
        return fail("--region needs Y0 < Y1 and Z0 < Z1");
    }
    // The rectangle starts inverted (first > last) so that the first matching pixel sets both
    // ends; min and max work whichever way the object coordinates run across the image.
    PixelRect rect{im.rows, 0, im.cols, 0};
    for (std::uint32_t c = 0; c < im.cols; ++c) {
        const double y = g.object_y(im.y(c));
        if (y >= region.y_lo && y <= region.y_hi) {
            rect.c0 = std::min(rect.c0, c);
            rect.c1 = std::max(rect.c1, c + 1);
        }
    }
    for (std::uint32_t r = 0; r < im.rows; ++r) {
        const double z = g.object_z(im.z(r));
        if (z >= region.z_lo && z <= region.z_hi) {
            rect.r0 = std::min(rect.r0, r);
            rect.r1 = std::max(rect.r1, r + 1);
        }
    }
    if (rect.c0 >= rect.c1 || rect.r0 >= rect.r1) {
        return fail(fmt::format(
            "The region y [{}, {}], z [{}, {}] mm lies outside the image, which spans y [{}, {}], "
            "z [{}, {}] mm in the object plane",
            display(region.y_lo), display(region.y_hi), display(region.z_lo), display(region.z_hi),
            mm(g.object_y(im.y(-0.5))), mm(g.object_y(im.y(im.cols - 0.5))), mm(g.object_z(im.z(-0.5))),
            mm(g.object_z(im.z(im.rows - 0.5)))));
    }
    return rect;
}

// Copies the rectangle out of the row-major image `v`, whose row length is `cols`.
Image crop(const std::vector<double>& v, std::uint32_t cols, const PixelRect& rect) {
    Image out(std::size_t{rect.rows()} * rect.cols());
    for (std::uint32_t r = 0; r < rect.rows(); ++r) {
        std::copy_n(v.begin() + std::ptrdiff_t(rect.r0 + r) * cols + rect.c0, rect.cols(),
                    out.begin() + std::ptrdiff_t(r) * rect.cols());
    }
    return out;
}

// `mask` must be as long as `v`; masked entries are skipped.
double total(const Image& v, const std::vector<std::uint8_t>& mask) {
    double s = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (!mask[i]) s += v[i];
    }
    return s;
}

}  // namespace

// The order matters: region, then bin size, then cropping and binning, checks, scaling, mask
// filling, smoothing, flooring and a final rescale. Each step works on what the previous one left.
// The mask, if given, has one entry per image pixel.
Result<Prepared> prepare(const LoadedInput& input, const LoadedReference& reference,
                         const std::vector<std::uint8_t>* mask, const PrepareOptions& options,
                         const std::string& reference_name, const std::string& mask_name) {
    const DetectorImage& im = input.image;
    const Geometry& geo = input.geometry;
    Prepared out;
    if (im.rows < kMinBins || im.cols < kMinBins) {
        return fail(fmt::format("The image is only {}×{} pixels: too small to invert", im.cols, im.rows));
    }

    auto region =
        options.region ? given_region(im, geo, *options.region) : automatic_region(im, reference.footprint);
    if (!region) return fail(std::move(region.error()));
    PixelRect rect = *region;

    // Protons per pixel in the region, for the binning.
    std::vector<double> pixel_mask(im.values.size(), 0.0);
    if (mask) {
        for (std::size_t i = 0; i < pixel_mask.size(); ++i) pixel_mask[i] = (*mask)[i] ? 1.0 : 0.0;
    }
    double region_counts = 0.0, region_pixels = 0.0;
    for (std::uint32_t r = rect.r0; r < rect.r1; ++r) {
        for (std::uint32_t c = rect.c0; c < rect.c1; ++c) {
            const std::size_t i = std::size_t{r} * im.cols + c;
            if (pixel_mask[i] != 0.0) continue;
            region_counts += im.values[i];
            region_pixels += 1.0;
        }
    }
    if (region_pixels == 0.0) return fail(fmt::format("The mask {} covers the whole region", mask_name));
    if (!(region_counts > 0.0)) {
        return fail(fmt::format(
            "The {} has no protons in the region used (y [{}, {}], z [{}, {}] mm in the object plane)",
            input.description, mm(geo.object_y(im.y(rect.c0 - 0.5))), mm(geo.object_y(im.y(rect.c1 - 0.5))),
            mm(geo.object_z(im.z(rect.r0 - 0.5))), mm(geo.object_z(im.z(rect.r1 - 0.5)))));
    }
    // The mean count per unmasked pixel, used to pick the automatic bin size.
    const double per_pixel = region_counts / region_pixels;

    std::uint32_t bin = 1;
    if (options.bin) {
        bin = *options.bin;
        if (bin == 0 || rect.rows() / bin < kMinBins || rect.cols() / bin < kMinBins) {
            return fail(
                fmt::format("--bin {} leaves {}×{} bins in the {}×{}-pixel region; at least {}×{} are needed",
                            bin, bin ? rect.cols() / bin : 0, bin ? rect.rows() / bin : 0, rect.cols(),
                            rect.rows(), kMinBins, kMinBins));
        }
    } else {
        // Bins double from 1 up to 64 while at least 16 bins per side remain, stopping at the
        // first size whose expected count reaches `kTargetCountsPerBin`. For example, a 512-pixel
        // side allows up to 32 (16 bins), since 64 would leave 8.
        for (std::uint32_t n = 1; n <= kMaxAutoBin; n *= 2) {
            if (rect.rows() / n < kMinBinsAuto || rect.cols() / n < kMinBinsAuto) break;
            bin = n;
            if (per_pixel * n * n >= kTargetCountsPerBin) break;
        }
        // A region of 8 to 15 pixels per side keeps bin 1 and is still accepted.
        if (rect.rows() / bin < kMinBins || rect.cols() / bin < kMinBins) {
            return fail(fmt::format("The region is only {}×{} pixels: too small to invert", rect.cols(),
                                    rect.rows()));
        }
    }
    // Whole bins only: trim the remainder evenly from both sides.
    const std::uint32_t extra_c = rect.cols() % bin, extra_r = rect.rows() % bin;
    // For example, 103 columns with bin 4 leave 3 over: c0 moves by 1 and 100 columns, 25 bins,
    // remain.
    rect.c0 += extra_c / 2;
    rect.c1 = rect.c0 + (rect.cols() - extra_c) / bin * bin;
    rect.r0 += extra_r / 2;
    rect.r1 = rect.r0 + (rect.rows() - extra_r) / bin * bin;

    const std::uint32_t rows = rect.rows() / bin, cols = rect.cols() / bin;
    out.bin = bin;
    out.first_row = rect.r0;
    out.first_col = rect.c0;
    // Bin spacing in the object plane is bin·pixel/magnification; the first centre sits at the
    // mean pixel index c0 + (bin − 1)/2 of the first bin.
    out.grid = Grid{rows,
                    cols,
                    bin * im.pixel_y_mm / geo.magnification,
                    bin * im.pixel_z_mm / geo.magnification,
                    geo.object_y(im.y(rect.c0 + 0.5 * (bin - 1))),
                    geo.object_z(im.z(rect.r0 + 0.5 * (bin - 1)))};
    const Grid& g = out.grid;
    out.counts = bin_blocks(crop(im.values, im.cols, rect), rect.rows(), rect.cols(), bin);
    Image i0 = bin_blocks(crop(reference.values, im.cols, rect), rect.rows(), rect.cols(), bin);
    const Image masked = bin_blocks(crop(pixel_mask, im.cols, rect), rect.rows(), rect.cols(), bin);
    out.mask.assign(g.size(), 0);
    std::size_t n_masked = 0;
    for (std::size_t i = 0; i < g.size(); ++i) {
        // A bin counts as masked if any of its pixels is masked.
        out.mask[i] = masked[i] > 0.0 ? 1 : 0;  // a bin with any masked pixel is masked
        n_masked += out.mask[i];
    }
    if (n_masked == g.size())
        return fail(fmt::format("The mask {} covers every bin of the region", mask_name));

    out.notes.push_back(
        fmt::format("Region: y [{}, {}], z [{}, {}] mm in the object plane ({}×{} detector pixels{})",
                    mm(g.y(-0.5)), mm(g.y(cols - 0.5)), mm(g.z(-0.5)), mm(g.z(rows - 0.5)), rect.cols(),
                    rect.rows(), options.region ? "" : ", chosen where the beam falls"));
    out.notes.push_back(
        fmt::format("Binning: {}×{} pixels per bin: {}×{} bins of {} × {} µm in the object plane", bin, bin,
                    cols, rows, fixed(g.hy * 1000.0, 1), fixed(g.hz * 1000.0, 1)));

    // The reference must see protons wherever the image may have them.
    std::size_t missing = 0, empty = 0, first = g.size();
    // Every unmasked bin needs reference protons, or the ratio I/I₀ has no meaning there. `first`
    // holds the lowest flat index among the offending bins and is turned into row i / cols and
    // column i % cols for the message.
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (out.mask[i] || i0[i] > 0.0) continue;
        if (out.counts[i] > 0.0) {
            ++missing;
        } else {
            ++empty;
        }
        first = std::min(first, i);
    }
    if (missing > 0 || empty > 0) {
        const double y = g.y(double(first % cols)), z = g.z(double(first / cols));
        if (missing > 0) {
            return fail(fmt::format(
                "The reference {} has no protons in {} bins of the region where the image has counts "
                "(the first at y = {}, z = {} mm)",
                reference_name, missing, mm(y), mm(z)));
        }
        return fail(fmt::format(
            "Neither the image nor the reference {} has protons in {} bins of the region (the first at "
            "y = {}, z = {} mm): choose a region inside the beam with --region",
            reference_name, empty, mm(y), mm(z)));
    }

    // Counts per bin, as the solver sees them.
    double sum = 0.0, least = -1.0;
    // `least` uses −1 as "not set yet"; at least one bin is unmasked, so it is always set.
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (out.mask[i]) continue;
        sum += out.counts[i];
        least = least < 0.0 ? out.counts[i] : std::min(least, out.counts[i]);
        if (out.counts[i] <= 0.0) ++out.empty_bins;
    }
    out.counts_per_bin_mean = sum / double(g.size() - n_masked);
    out.counts_per_bin_min = least;
    out.notes.push_back(fmt::format("Counts per bin: {} on average, {} at least (Poisson noise about {}%)",
                                    fixed(out.counts_per_bin_mean, 1), fixed(out.counts_per_bin_min, 1),
                                    fixed(100.0 / std::sqrt(std::max(out.counts_per_bin_mean, 1e-9)), 1)));
    // The low-count warning is given only when the bin size was chosen automatically.
    if (!options.bin && out.counts_per_bin_mean < kTargetCountsPerBin) {
        out.warnings.push_back(
            fmt::format("Only {} protons per bin on average (Poisson noise about {}% per bin)",
                        fixed(out.counts_per_bin_mean, 1),
                        fixed(100.0 / std::sqrt(std::max(out.counts_per_bin_mean, 1e-9)), 1)));
    }

    // I₀ with the image's total over the unmasked bins.
    const double scale = total(out.counts, out.mask) / total(i0, out.mask);
    for (double& v : i0) v *= scale;

    // Masked bins: the ratio I/I₀ continued harmonically from around the mask.
    out.measured = out.counts;
    // The ratio, not the counts, is continued into the mask, so filled bins follow the beam's
    // shape in the reference; negative fill values are clamped to zero.
    if (n_masked > 0) {
        Image ratio(g.size());
        for (std::size_t i = 0; i < g.size(); ++i) ratio[i] = out.mask[i] ? 0.0 : out.counts[i] / i0[i];
        if (auto r = laplace_fill(g, ratio, out.mask); !r) return fail(std::move(r.error()));
        for (std::size_t i = 0; i < g.size(); ++i) {
            if (out.mask[i]) out.measured[i] = std::max(ratio[i], 0.0) * i0[i];
        }
        out.notes.push_back(
            fmt::format("Mask: {} bins ({}%) filled from their surroundings (Laplace's equation)", n_masked,
                        fixed(100.0 * double(n_masked) / double(g.size()), 1)));
    }
    if (options.smooth_mm > 0.0) {
        gaussian_smooth(g, out.measured, options.smooth_mm, options.smooth_mm);
        // The reference is smoothed only when it was measured.
        if (reference.measured) gaussian_smooth(g, i0, options.smooth_mm, options.smooth_mm);
        out.notes.push_back(fmt::format("Smoothing: Gaussian σ = {} mm in the object plane ({} × {} bins)",
                                        display(options.smooth_mm), fixed(options.smooth_mm / g.hy, 2),
                                        fixed(options.smooth_mm / g.hz, 2)));
    }
    std::size_t voids = 0;
    // The floor keeps logarithms of the fluence finite, at the cost of raising the total.
    for (double& v : out.measured) {
        if (v < kVoidCounts) {
            v = kVoidCounts;
            ++voids;
        }
    }
    if (voids > 0) {
        out.warnings.push_back(
            fmt::format("{} bins ({}%) hold less than half a proton; they are held at half a proton "
                        "(a void swept by the field is only bounded, not resolved)",
                        voids, fixed(100.0 * double(voids) / double(g.size()), 2)));
    }
    // The equation needs both totals equal over the whole grid.
    const std::vector<std::uint8_t> none(g.size(), 0);
    // Filling, smoothing and the floor change the image's total, so the reference is rescaled once
    // more over every bin, masked ones included.
    const double match = total(out.measured, none) / total(i0, none);
    for (double& v : i0) v *= match;
    out.reference = std::move(i0);
    return out;
}

}  // namespace tarvosk::inversion
