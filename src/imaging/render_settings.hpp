// How a radiograph is rendered and exported. The defaults are the record the
// application starts with and passes to every export: the 1024 x 1024 grid as it
// is, gamma 0.5, exposure 1, no colour bar, a PNG sidecar, log scale, RCF film.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "imaging/colormap.hpp"
#include "imaging/quantity.hpp"

namespace tarvosk::imaging {

struct RenderSettings {
    // Requested (width, height) of the data area in pixels; absent = the count grid as it is.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> output_size;
    float gamma = 0.5f;
    float exposure = 1.0f;
    bool colorbar = false;
    bool write_sidecar = true;
    Scale scale = Scale::Log;
    Colormap colormap = Colormap::RcfFilm;
    Quantity quantity = Quantity::Counts;  // what the picture and the figure show
    AxesPlane axes = AxesPlane::Detector;  // the figure's axes
};

}  // namespace tarvosk::imaging
