// 8-bit RGB PNG files through libpng.
#pragma once

#include <filesystem>

#include "common/error.hpp"
#include "imaging/hitmap.hpp"

namespace tarvosk::imaging {

// Writes the image as an 8-bit RGB PNG (created or truncated). The error is the
// system's ("Permission denied (os error 13)") or the encoder's message.
Result<void> write_png_rgb(const std::filesystem::path& path, const RgbImage& image);

}  // namespace tarvosk::imaging
