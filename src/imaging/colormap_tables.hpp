// 256-entry tables of the sampled colormaps (entry i is the colour at i / 255).
#pragma once

#include <array>

#include "imaging/colormap.hpp"

namespace tarvosk::imaging {

extern const std::array<Rgb, 256> kViridisTable;
extern const std::array<Rgb, 256> kCividisTable;

}  // namespace tarvosk::imaging
