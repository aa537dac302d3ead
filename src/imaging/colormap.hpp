// Colormaps and count scaling: the names written into metadata and sidecars,
// the name parsers of the command line, and the mapping of one normalised
// value to an 8-bit RGB colour.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace tarvosk::imaging {

enum class Colormap : std::uint8_t {
    RcfFilm = 0,
    Scientific = 1,
    Grayscale = 2,
    Hot = 3,
    Inverted = 4,
    Viridis = 5,
    Cividis = 6,
};
enum class Scale : std::uint8_t { Linear = 0, Log = 1, Sqrt = 2 };

// "rcf_film", "scientific", "grayscale", "hot", "inverted", "viridis", "cividis".
std::string_view colormap_name(Colormap colormap);
// "linear", "log", "sqrt".
std::string_view scale_name(Scale scale);

// Exact, case-sensitive names; an absent name is an error too.
Result<Scale> parse_scale(std::optional<std::string_view> name);
// "rcf" and "rcf_film" both select the film colormap.
Result<Colormap> parse_colormap(std::optional<std::string_view> name);

using Rgb = std::array<std::uint8_t, 3>;

// x is clamped to [0, 1] (NaN counts as 0); each channel is truncated, not rounded.
Rgb apply_colormap(Colormap colormap, float x);

// A diverging blue–white–red map for signed quantities: x = 0.5 is zero and
// white-grey, 0 the deepest blue, 1 the deepest red (the end colours of
// Moreland's cool-warm map, linear in between). x is clamped; NaN is 0.5.
Rgb apply_diverging(float x);

}  // namespace tarvosk::imaging
