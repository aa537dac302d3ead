// The detector's count grid: width x height pixels (1024 x 1024 unless the deck's
// `detector.pixels` says otherwise), row = second in-plane axis (z),
// column = first (y); row 0 holds the most negative z, column 0 the most
// negative y. Element (row, col) is at row * width + col.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvosk::imaging {

inline constexpr std::uint32_t kGridSizePx = 1024;
inline constexpr std::size_t kGridPixels = std::size_t{kGridSizePx} * kGridSizePx;

struct DetectorGrid {
    std::uint64_t width_px = kGridSizePx;
    std::uint64_t height_px = kGridSizePx;
    double pixel_pitch_y_um = 0.0;  // pixel size along the first in-plane axis, micrometres
    double pixel_pitch_z_um = 0.0;  // along the second

    // From the detector's half-width and half-height in metres (the GPU's f32
    // `detector_extent`): the full size in micrometres over the pixels along it,
    // in double precision.
    static DetectorGrid from_half_extent(double half_width_m, double half_height_m,
                                         std::uint32_t width_px = kGridSizePx,
                                         std::uint32_t height_px = kGridSizePx) {
        DetectorGrid g;
        g.width_px = width_px;
        g.height_px = height_px;
        g.pixel_pitch_y_um = ((half_width_m * 1000.0) * 2.0) / static_cast<double>(width_px) * 1000.0;
        g.pixel_pitch_z_um = ((half_height_m * 1000.0) * 2.0) / static_cast<double>(height_px) * 1000.0;
        return g;
    }
};

}  // namespace tarvosk::imaging
