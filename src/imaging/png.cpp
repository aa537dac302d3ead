/*
 * Encodes RGB images to PNG and decodes grey-level PNGs through libpng, entirely in memory.
 * Writing builds row pointers into the image's pixel buffer, encodes into a string through a write
 * callback, and then hands those bytes to replace_file. Reading loads the whole file, checks the
 * signature and decodes from the string through a read callback. libpng reports errors by calling
 * on_png_error. That function stores the message in a PngErrorState and longjmps back to the
 * setjmp in encode or decode, which destroys the libpng structures and returns false. The caller
 * then turns state.message into the failure.
 */
#include "imaging/png.hpp"

#include <fmt/format.h>
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/file_io.hpp"

namespace tarvosk::imaging {

namespace {

constexpr int kCompressionLevel = 3;

struct PngErrorState {
    std::jmp_buf jump;
    std::string message;
};

// The message is copied into state before the jump, and a null message gets a generic text. The
// function never returns to libpng.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    state->message = message ? message : "PNG encoding failed";
    std::longjmp(state->jump, 1);
}

// Warnings are dropped; only errors stop encoding or decoding.
void on_png_warning(png_structp, png_const_charp) {}

// The encoder appends to a string; the file is written whole afterwards.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    // libpng calls this repeatedly with successive chunks of output, so the string grows to the
    // whole file in order.
    out->append(reinterpret_cast<const char*>(data), length);
}

void no_flush(png_structp) {}

// Everything that touches libpng lives here, with only trivially destructible
// locals, so the longjmp of an encoder error skips no destructor.
bool encode(std::string* out, const RgbImage& image, png_bytep* rows, PngErrorState& state) {
    // state is registered as the error pointer; this is how on_png_error finds the jump buffer and
    // the message slot.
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
    // setjmp returns 0 now and 1 when on_png_error jumps back. It must run before the libpng calls
    // below, any of which may land here.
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
    // Bit depth 8, RGB without alpha and no interlacing, so each row pointer must cover width × 3
    // bytes, which matches RgbImage's layout.
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

struct ReadSource {
    const std::string* bytes;
    std::size_t offset = 0;
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
    auto* src = static_cast<ReadSource*>(png_get_io_ptr(png));
    // Reading past the end raises a libpng error, which longjmps out through on_png_error. A
    // truncated file therefore fails with this message and is never read beyond the string.
    if (src->offset + length > src->bytes->size()) png_error(png, "the file ends inside the image");
    std::memcpy(out, src->bytes->data() + src->offset, length);
    src->offset += length;
}

// The decoder's counterpart of encode(): trivially destructible locals only.
bool decode(const std::string& bytes, GreyImage* image, std::vector<png_byte>* row, PngErrorState& state) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
    if (png == nullptr) {
        state.message = "cannot create the PNG decoder";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        state.message = "cannot create the PNG decoder";
        return false;
    }
    if (setjmp(state.jump)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    ReadSource source{&bytes, 0};
    png_set_read_fn(png, &source, read_bytes);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info), type = png_get_color_type(png, info);
    // Only plain grey is accepted; grey with alpha, RGB and palette types are refused before any
    // sample is read.
    if (type != PNG_COLOR_TYPE_GRAY) {
        png_destroy_read_struct(&png, &info, nullptr);
        state.message = "it is a colour, palette or transparent PNG, not a grey-level image of counts";
        return false;
    }
    // The product is taken in 64 bits so width × height cannot overflow. The 2^28 cap bounds the
    // samples vector at 2^28 16-bit entries, 512 MiB.
    if (std::uint64_t{width} * height > (std::uint64_t{1} << 28)) {
        png_destroy_read_struct(&png, &info, nullptr);
        state.message = "the image has more than 2^28 pixels";
        return false;
    }
    // 1-, 2- and 4-bit grey is widened to one byte per sample, so the loop below only handles 8
    // and 16 bits, and bit_depth is then reported as 8.
    if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    png_read_update_info(png, info);
    // stride is read after png_read_update_info so it reflects the widened row; e.g. a 100-pixel
    // 16-bit row is 200 bytes.
    const png_size_t stride = png_get_rowbytes(png, info);
    image->width = width;
    image->height = height;
    image->bit_depth = depth < 8 ? 8 : depth;
    image->samples.assign(std::size_t{width} * height, 0);
    row->resize(stride);
    for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, row->data(), nullptr);
        // e.g. the 16-bit byte pair 0x01, 0x2C gives the sample 300.
        for (png_uint_32 x = 0; x < width; ++x) {
            // 16-bit samples are stored big-endian.
            image->samples[std::size_t{y} * width + x] =
                depth == 16 ? static_cast<std::uint16_t>((*row)[2 * x] << 8 | (*row)[2 * x + 1]) : (*row)[x];
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

Result<GreyImage> read_png_grey(const std::filesystem::path& path) {
    auto bytes = read_regular_file(path, std::uint64_t{1} << 31);
    if (!bytes) return fail(std::move(bytes.error()));
    // The 8-byte signature is checked before libpng is involved, so a short or non-PNG file gets
    // this plainer message.
    if (bytes->size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes->data()), 0, 8) != 0) {
        return fail("not a PNG file (its signature is missing)");
    }
    GreyImage image;
    // image and row are owned here, outside decode, so a longjmp out of libpng crosses none of
    // their destructors.
    std::vector<png_byte> row;
    PngErrorState state;
    if (!decode(*bytes, &image, &row, state)) return fail(state.message);
    return image;
}

Result<void> write_png_rgb(const std::filesystem::path& path, const RgbImage& image) {
    // A zero width or height cannot be a PNG, and render_hitmap_f32 returns such an empty image on
    // mismatched input, so that case stops here.
    if (image.width == 0 || image.height == 0) {
        return fail(fmt::format("cannot encode a {}x{} image as PNG: width and height must be at least 1",
                                image.width, image.height));
    }
    // rows and encoded live here, outside encode, for the same reason: the longjmp must not skip
    // their destructors.
    std::vector<png_bytep> rows(image.height);
    const std::size_t stride = std::size_t{image.width} * 3;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // The const_cast is needed only because libpng's row type is non-const; writing reads the
        // rows.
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
