/*
 * Finds a font file, loads it through FreeType from an in-memory copy, and renders single lines of
 * UTF-8 into 8-bit coverage bitmaps for figure text. Font::open reads the file into Impl::bytes,
 * then creates the library and a face over those bytes, so Impl owns both and the bytes must
 * outlive the face. render decodes the text to code points. A first pass sums glyph advances to
 * size the bitmap, and a second pass draws the glyphs into it. rotate_left turns a rendered line a
 * quarter turn for vertical labels.
 */
#include "imaging/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "common/file_io.hpp"
#include "common/format.hpp"

namespace tarvosk::imaging {

namespace fs = std::filesystem;

namespace {

// Tried in this order; the first that is a regular file wins.
constexpr const char* kFontCandidates[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
};

// The next code point of UTF-8 text (U+FFFD for a malformed sequence).
char32_t next_code_point(std::string_view text, std::size_t& i) {
    // The lead byte sets how many continuation bytes follow: 0xC0–0xDF one, 0xE0–0xEF two, 0xF0
    // and up three. A lone continuation byte (0x80–0xBF) yields U+FFFD.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i++);
    if (c < 0x80) return c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (extra < 0) return 0xFFFD;
    // 0x3F >> extra keeps the lead byte's payload bits. For "é" (C3 A9), extra is 1, so 0xC3 &
    // 0x1F = 3, and (3 << 6) | 0x29 gives 0xE9.
    char32_t cp = c & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) {
        // On a truncated or broken sequence, i is left at the offending byte, so it is decoded
        // again as the start of the next code point.
        if (i >= text.size() || (byte(i) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (byte(i++) & 0x3F);
    }
    return cp;
}

}  // namespace

Result<fs::path> default_font_path() {
    // A set, non-empty variable is used without checking that the file exists; Font::open reports
    // that later.
    if (const char* env = std::getenv("TARVOSK_FONT"); env && *env) return fs::path(env);
    std::string tried;
    for (const char* candidate : kFontCandidates) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return fs::path(candidate);
        tried += tried.empty() ? candidate : fmt::format(", {}", candidate);
    }
    return fail(fmt::format("No font for figure text (tried {}); install fonts-dejavu-core or set TARVOSK_FONT",
                            tried));
}

struct Font::Impl {
    std::string bytes;  // the font file, which FreeType reads in place
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~Impl() {
        // The face is released before the library that created it. Both are released while
        // `bytes`, which the face reads, is still alive.
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
};

Font::Font(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;
Font::~Font() = default;

Result<Font> Font::open(const fs::path& path, std::uint32_t pixel_size) {
    auto impl = std::make_unique<Impl>();
    // Read like any input of ours: a regular file only, of bounded size.
    auto bytes = read_regular_file(path, kMaxFontBytes);
    if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("Cannot open font {}", debug(path))));
    impl->bytes = std::move(*bytes);
    // Any early return destroys impl, and its destructor frees whatever FreeType objects were
    // created up to that point.
    if (FT_Init_FreeType(&impl->library) != 0) return fail("Cannot initialise FreeType");
    if (FT_New_Memory_Face(impl->library, reinterpret_cast<const FT_Byte*>(impl->bytes.data()),
                           static_cast<FT_Long>(impl->bytes.size()), 0, &impl->face) != 0) {
        return fail(fmt::format("Cannot open font {}", debug(path)));
    }
    if (FT_Set_Pixel_Sizes(impl->face, 0, pixel_size) != 0) {
        return fail(fmt::format("Font {} has no {} px size", debug(path), pixel_size));
    }
    return Font(std::move(impl));
}

std::uint32_t Font::line_height() const {
    const auto& m = impl_->face->size->metrics;
    // FreeType metrics are 26.6 fixed point; adding 63 and dividing by 64 rounds up to whole
    // pixels. For example, ascender 800 and descender −192 give (992 + 63) / 64 = 16 px.
    return static_cast<std::uint32_t>((m.ascender - m.descender + 63) / 64);
}

TextBitmap Font::render(std::string_view utf8) const {
    FT_Face face = impl_->face;
    const auto& m = face->size->metrics;
    TextBitmap out;
    out.baseline = static_cast<std::uint32_t>((m.ascender + 63) / 64);
    out.height = line_height();

    // First pass: the advance width; second: the glyphs.
    std::vector<char32_t> code_points;
    for (std::size_t i = 0; i < utf8.size();) code_points.push_back(next_code_point(utf8, i));
    long pen = 0;
    for (char32_t cp : code_points) {
        // A glyph that fails to load adds no advance here and is skipped in the drawing pass too,
        // so the measured width matches what is drawn.
        if (FT_Load_Char(face, cp, FT_LOAD_DEFAULT) == 0) pen += face->glyph->advance.x;
    }
    // Two extra columns leave room for a last glyph whose bitmap extends past its advance.
    out.width = static_cast<std::uint32_t>((pen + 63) / 64) + 2;
    out.coverage.assign(std::size_t{out.width} * out.height, 0);

    pen = 0;
    for (char32_t cp : code_points) {
        if (FT_Load_Char(face, cp, FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot g = face->glyph;
        const FT_Bitmap& bm = g->bitmap;
        const long x0 = pen / 64 + g->bitmap_left;
        const long y0 = static_cast<long>(out.baseline) - g->bitmap_top;
        for (unsigned r = 0; r < bm.rows; ++r) {
            const long y = y0 + r;
            // Glyph pixels outside the bitmap are clipped rather than written.
            if (y < 0 || y >= static_cast<long>(out.height)) continue;
            for (unsigned c = 0; c < bm.width; ++c) {
                const long x = x0 + c;
                if (x < 0 || x >= static_cast<long>(out.width)) continue;
                std::uint8_t& dst = out.coverage[static_cast<std::size_t>(y) * out.width + x];
                // Overlapping glyphs combine by maximum, not sum, so coverage never exceeds 255.
                dst = std::max(dst, bm.buffer[r * bm.pitch + c]);
            }
        }
        pen += g->advance.x;
    }
    return out;
}

TextBitmap rotate_left(const TextBitmap& text) {
    TextBitmap out;
    out.width = text.height;
    out.height = text.width;
    out.baseline = text.baseline;
    out.coverage.assign(text.coverage.size(), 0);
    // Source (row r, column c) goes to (row width - 1 - c, column r).
    for (std::uint32_t r = 0; r < text.height; ++r) {
        for (std::uint32_t c = 0; c < text.width; ++c) {
            // Source (r, c) moves to row width − 1 − c, column r. For a 3×2 source, pixel (0, 0)
            // lands at row 2, column 0: the text's start ends up at the bottom and reads upward.
            out.coverage[std::size_t{text.width - 1 - c} * out.width + r] =
                text.coverage[std::size_t{r} * text.width + c];
        }
    }
    return out;
}

}  // namespace tarvosk::imaging
