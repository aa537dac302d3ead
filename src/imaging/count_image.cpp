/*
 * Reads a two-dimensional count image from a .npy, HDF5 or PNG file into a row-major vector of
 * doubles, choosing the reader by the lower-cased extension. The .npy format is parsed here. The
 * version picks a 2- or 4-byte header length, and a small text scan pulls descr, fortran_order and
 * shape out of the header text. Each element is then loaded with optional byte swapping and placed
 * by C or Fortran order. PNG and HDF5 reading go through the png and h5 helpers.
 */
#include "imaging/count_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/h5.hpp"
#include "imaging/png.hpp"

namespace tarvosk::imaging {

namespace {

// Caps how much of a .npy file is read into memory: 2 GiB.
constexpr std::uint64_t kMaxImageBytes = std::uint64_t{1} << 31;
// At most 2^28 elements are accepted; at 8 bytes each that is 2 GiB of data.
constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 28;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The text after `'key':` up to the next top-level comma or closing brace.
std::optional<std::string_view> header_value(std::string_view header, std::string_view key) {
    // Tries the key in single, then double quotes, using only the first match. For the header
    // {'descr': '<f8', 'shape': (3, 4), } the key shape yields (3, 4): the comma inside the
    // parentheses is at depth 1, and the scan stops at the comma after them.
    for (const char quote : {'\'', '"'}) {
        const std::string needle = std::string(1, quote) + std::string(key) + std::string(1, quote);
        auto at = header.find(needle);
        if (at == std::string_view::npos) continue;
        at = header.find(':', at + needle.size());
        // A key with no colon after it counts as absent.
        if (at == std::string_view::npos) return std::nullopt;
        std::string_view rest = header.substr(at + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        std::size_t end = 0;
        int depth = 0;
        for (; end < rest.size(); ++end) {
            const char c = rest[end];
            if (c == '(' || c == '[') ++depth;
            if (c == ')' || c == ']') --depth;
            if (depth == 0 && (c == ',' || c == '}')) break;
        }
        return rest.substr(0, end);
    }
    return std::nullopt;
}

template <typename T>
double load(const unsigned char* p, bool swap) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, p, sizeof(T));
    // Reverses the bytes into host order when the file's order differs; the copies in and out
    // avoid misaligned loads.
    if (swap) std::reverse(b, b + sizeof(T));
    T v;
    std::memcpy(&v, b, sizeof(T));
    return static_cast<double>(v);
}

}  // namespace

Result<CountImage> parse_npy(std::string_view bytes) {
    static constexpr std::string_view kMagic("\x93NUMPY", 6);
    // Ten bytes are the smallest version 1 preamble: six magic bytes, two version bytes and a
    // two-byte header length.
    if (bytes.size() < 10 || bytes.substr(0, 6) != kMagic)
        return fail("not a .npy file (its magic string is missing)");
    const auto major = static_cast<unsigned char>(bytes[6]);
    std::size_t header_len = 0, offset = 0;
    if (major == 1) {
        // Version 1 stores the header length as 16-bit little-endian in bytes 8 and 9; versions 2
        // and 3 use 32 bits in bytes 8 to 11, so the header starts at 12.
        header_len = static_cast<unsigned char>(bytes[8]) |
                     static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8;
        offset = 10;
    } else if (major == 2 || major == 3) {
        if (bytes.size() < 12) return fail("the .npy header is cut short");
        for (int k = 0; k < 4; ++k)
            header_len |= static_cast<std::size_t>(static_cast<unsigned char>(bytes[8 + k])) << (8 * k);
        offset = 12;
    } else {
        return fail(fmt::format(".npy format version {} is not known", major));
    }
    if (bytes.size() < offset + header_len) return fail("the .npy header is cut short");
    const std::string_view header = bytes.substr(offset, header_len);
    const auto descr = header_value(header, "descr");
    const auto order = header_value(header, "fortran_order");
    const auto shape = header_value(header, "shape");
    if (!descr || !order || !shape) return fail("the .npy header lacks descr, fortran_order or shape");

    std::string type(*descr);
    // Stripping quotes and spaces turns '<f8' into <f8: byte-order mark, kind letter, then the
    // size in bytes.
    std::erase_if(type, [](char c) { return c == '\'' || c == '"' || c == ' '; });
    if (type.size() < 3) return fail(fmt::format(".npy dtype {} is not a number type", debug(type)));
    const char endian = type[0], kind = type[1];
    int size = 0;
    // An unreadable size leaves 0, which fails the dtype check below.
    std::from_chars(type.data() + 2, type.data() + type.size(), size);
    // '|' marks single-byte types where order does not matter and '=' means native; any other
    // mark, such as '>', is read as big-endian.
    const bool little =
        endian == '<' || endian == '|' || (endian == '=' && std::endian::native == std::endian::little);
    const bool swap = little != (std::endian::native == std::endian::little);
    const bool known = (kind == 'f' && (size == 4 || size == 8)) ||
                       ((kind == 'i' || kind == 'u') && (size == 1 || size == 2 || size == 4 || size == 8));
    if (!known) return fail(fmt::format(".npy dtype {} is not an integer or float type", debug(type)));

    std::vector<std::uint64_t> dims;
    std::string_view s = *shape;
    // Each run of digits is one dimension and everything else is skipped, so (512, 256) gives 512
    // and 256, while (512,) gives one dimension and is rejected.
    for (std::size_t i = 0; i < s.size();) {
        if (std::isdigit(static_cast<unsigned char>(s[i]))) {
            std::uint64_t v = 0;
            const auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
            if (ec != std::errc{}) return fail(".npy shape is not readable");
            dims.push_back(v);
            i = static_cast<std::size_t>(ptr - s.data());
        } else {
            ++i;
        }
    }
    if (dims.size() != 2) return fail(fmt::format(".npy array has {} dimensions, not 2", dims.size()));
    if (dims[0] == 0 || dims[1] == 0) return fail(".npy array is empty");
    if (dims[0] * dims[1] > kMaxValues) return fail(".npy array has more than 2^28 values");
    // Any value text containing True selects Fortran order.
    const bool fortran = order->find("True") != std::string_view::npos;

    const std::size_t data = offset + header_len;
    const std::uint64_t need = dims[0] * dims[1] * static_cast<std::uint64_t>(size);
    // data is at most bytes.size() by the header check above, so this difference does not wrap;
    // extra trailing bytes are ignored.
    if (bytes.size() - data < need) {
        return fail(fmt::format(".npy data holds {} bytes, its shape ({}, {}) needs {}", bytes.size() - data,
                                dims[0], dims[1], need));
    }
    CountImage out{static_cast<std::uint32_t>(dims[0]),
                   static_cast<std::uint32_t>(dims[1]),
                   {},
                   fmt::format("npy {}", type)};
    out.values.resize(dims[0] * dims[1]);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + data);
    for (std::uint64_t k = 0; k < dims[0] * dims[1]; ++k) {
        const unsigned char* at = p + k * static_cast<std::uint64_t>(size);
        double v = 0.0;
        if (kind == 'f') v = size == 4 ? load<float>(at, swap) : load<double>(at, swap);
        if (kind == 'i') {
            v = size == 1   ? load<std::int8_t>(at, swap)
                : size == 2 ? load<std::int16_t>(at, swap)
                : size == 4 ? load<std::int32_t>(at, swap)
                            : load<std::int64_t>(at, swap);
        }
        if (kind == 'u') {
            v = size == 1   ? load<std::uint8_t>(at, swap)
                : size == 2 ? load<std::uint16_t>(at, swap)
                : size == 4 ? load<std::uint32_t>(at, swap)
                            : load<std::uint64_t>(at, swap);
        }
        // Fortran order stores columns one after another.
        const std::uint64_t r = fortran ? k % dims[0] : k / dims[1];
        const std::uint64_t c = fortran ? k / dims[0] : k % dims[1];
        // Output is always row-major: in a 2 × 3 Fortran-order array, k = 3 gives r = 3 % 2 = 1
        // and c = 3 / 2 = 1, stored at 1 * 3 + 1 = 4.
        out.values[r * dims[1] + c] = v;
    }
    return out;
}

Result<CountImage> read_count_image(const std::filesystem::path& path,
                                    const std::optional<std::string>& dataset) {
    // Lower-casing lets .NPY or .Png match too.
    const std::string ext = lower(path.extension().string());
    if (ext == ".npy") {
        auto bytes = read_regular_file(path, kMaxImageBytes);
        if (!bytes) return fail(std::move(bytes.error()));
        return parse_npy(*bytes);
    }
    if (ext == ".png") {
        auto grey = read_png_grey(path);
        if (!grey) return fail(std::move(grey.error()));
        // Grey samples become doubles unchanged; the format text records the bit depth, as in
        // 16-bit PNG.
        CountImage out{grey->height, grey->width,
                       std::vector<double>(grey->samples.begin(), grey->samples.end()),
                       fmt::format("{}-bit PNG", grey->bit_depth)};
        return out;
    }
    if (ext == ".h5" || ext == ".hdf5") {
        auto file = h5::open_read_only(path);
        if (!file) return fail(std::move(file.error()));
        std::string name;
        if (dataset) {
            name = *dataset;
        } else {
            const auto names = h5::list_2d(file->get());
            // raw_counts wins even beside other datasets; with several candidates and none of that
            // name, the error lists them comma-separated.
            if (std::find(names.begin(), names.end(), "raw_counts") != names.end()) {
                name = "raw_counts";
            } else if (names.size() == 1) {
                name = names.front();
            } else if (names.empty()) {
                return fail("the file holds no 2-D numeric dataset");
            } else {
                std::string list;
                for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
                return fail(
                    fmt::format("the file holds several 2-D datasets ({}): name one with --dataset", list));
            }
        }
        auto set = h5::read_2d(file->get(), name);
        if (!set) return fail(std::move(set.error()));
        return CountImage{set->rows, set->cols, std::move(set->values),
                          fmt::format("HDF5 dataset {}", debug(name))};
    }
    // Any other extension, including none, is rejected with the extension shown.
    return fail(fmt::format("{} is not an image format tarvosk reads (.npy, .h5, .hdf5, .png)",
                            debug(path.extension().string())));
}

}  // namespace tarvosk::imaging
