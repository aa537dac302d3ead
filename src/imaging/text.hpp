// Text for figures: one TrueType face rendered through FreeType into 8-bit
// coverage bitmaps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvosk::imaging {

// Coverage (0 = empty, 255 = ink) of a line of text, row 0 at the top.
struct TextBitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t baseline = 0;  // rows from the top to the baseline
    std::vector<std::uint8_t> coverage;
};

// The font file figures use: $TARVOSK_FONT when set, else DejaVu Sans from the
// Debian package fonts-dejavu-core. Fails naming the paths it tried.
Result<std::filesystem::path> default_font_path();

class Font {
public:
    // Opens the face at `path` at a pixel height of `pixel_size`.
    static Result<Font> open(const std::filesystem::path& path, std::uint32_t pixel_size);
    Font(Font&&) noexcept;
    Font& operator=(Font&&) noexcept;
    ~Font();

    // One line of UTF-8 text (no wrapping; characters the face lacks show as its
    // missing-glyph box). The bitmap's height is the face's line height.
    TextBitmap render(std::string_view utf8) const;
    std::uint32_t line_height() const;

private:
    struct Impl;
    explicit Font(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The bitmap turned a quarter turn anticlockwise (text reading upward).
TextBitmap rotate_left(const TextBitmap& text);

}  // namespace tarvosk::imaging
