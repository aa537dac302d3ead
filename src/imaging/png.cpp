#include "imaging/png.hpp"

#include <fmt/format.h>
#include <png.h>

#include "common/file_io.hpp"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvosk::imaging {

namespace {

constexpr int kCompressionLevel = 3;

struct PngErrorState {
    std::jmp_buf jump;
    std::string message;
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    state->message = message ? message : "PNG encoding failed";
    std::longjmp(state->jump, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// The encoder appends to a string; the file is written whole afterwards.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

void no_flush(png_structp) {}

// Everything that touches libpng lives here, with only trivially destructible
// locals, so the longjmp of an encoder error skips no destructor.
bool encode(std::string* out, const RgbImage& image, png_bytep* rows, PngErrorState& state) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
    if (png == nullptr) {
        state.message = "cannot create the PNG encoder";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        state.message = "cannot create the PNG encoder";
        return false;
    }
    if (setjmp(state.jump)) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append_bytes, no_flush);
    // The "sub" filter with zlib level 3 gives files as small as libpng's
    // default (adaptive filters, level 6) on noisy radiographs, about four
    // times faster (bench/imaging.cpp).
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, kCompressionLevel);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

Result<void> write_png_rgb(const std::filesystem::path& path, const RgbImage& image) {
    if (image.width == 0 || image.height == 0) {
        return fail(fmt::format("cannot encode a {}x{} image as PNG: width and height must be at least 1",
                                image.width, image.height));
    }
    std::vector<png_bytep> rows(image.height);
    const std::size_t stride = std::size_t{image.width} * 3;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        rows[y] = const_cast<png_bytep>(image.pixels.data() + y * stride);
    }
    PngErrorState state;
    std::string encoded;
    if (!encode(&encoded, image, rows.data(), state)) return fail(state.message);
    // A temporary file renamed into place: a symbolic link at the target is
    // replaced, never written through, and a reader never sees half an image.
    return replace_file(path, encoded);
}

}  // namespace tarvosk::imaging
