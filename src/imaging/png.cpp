#include "imaging/png.hpp"

#include <fmt/format.h>
#include <png.h>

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

// Everything that touches libpng lives here, with only trivially destructible
// locals, so the longjmp of an encoder error skips no destructor.
bool encode(std::FILE* file, const RgbImage& image, png_bytep* rows, PngErrorState& state) {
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
    png_init_io(png, file);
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
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return fail(last_os_error());

    std::vector<png_bytep> rows(image.height);
    const std::size_t stride = std::size_t{image.width} * 3;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        rows[y] = const_cast<png_bytep>(image.pixels.data() + y * stride);
    }
    PngErrorState state;
    // libpng reports a failed write through its error callback; errno still
    // holds the system's reason.
    errno = 0;
    const bool ok = encode(file, image, rows.data(), state);
    const int write_errno = errno;
    if (std::fclose(file) != 0 && ok) return fail(last_os_error());
    if (!ok) {
        if (write_errno != 0 && state.message == "Write Error") return fail(os_error(write_errno));
        return fail(state.message);
    }
    return {};
}

}  // namespace tarvosk::imaging
