// 8-bit RGB PNG files through libpng.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/error.hpp"
#include "imaging/hitmap.hpp"

namespace tarvosk::imaging {

// Writes the image as an 8-bit RGB PNG (created or truncated). The error is the
// system's ("Permission denied (os error 13)") or the encoder's message.
Result<void> write_png_rgb(const std::filesystem::path& path, const RgbImage& image);

// A grey-level PNG (8 or 16 bits per pixel) read as its sample values, row 0
// first (the top row of the picture). Colour, palette and alpha images are
// refused, as are images over 2^28 pixels.
struct GreyImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    std::vector<std::uint16_t> samples;  // width × height
};
Result<GreyImage> read_png_grey(const std::filesystem::path& path);

}  // namespace tarvosk::imaging
