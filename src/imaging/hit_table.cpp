/*
 * Turns hit-table text into a count image. The two entry points split their input into lines,
 * either in memory or from 64 KiB file reads, and feed each line to a Binner. The Binner takes the
 * first line not starting with '#' as the header and locates the y_mm, z_mm and optional weight
 * columns. It then parses each row, maps it to a pixel with the engine's detector_pixel and adds
 * the row's weight, counting rows that are skipped or fall outside. Both entry points validate the
 * binning first and refuse any line longer than kMaxHitTableLineBytes.
 */
#include "imaging/hit_table.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "overrides/overrides.hpp"
#include "physics/detector.hpp"

namespace tarvosk::imaging {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view strip_line_end(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Any text parse_f64 rejects gives no value; its error is dropped.
std::optional<double> number(std::string_view text) {
    auto v = overrides::parse_f64("", text);
    if (!v) return std::nullopt;
    return *v;
}

// Reads the rows after the header and bins them; the header names the columns.
class Binner {
public:
    // The half extents are in metres: width_mm 40 becomes 0.02.
    explicit Binner(const HitBinning& b) : binning_(b) {
        half_extent_ = {static_cast<float>(b.width_mm / 2000.0), static_cast<float>(b.height_mm / 2000.0)};
    }

    // One line as read (line end already removed). False once the header has
    // been seen and it lacks a required column (see `error`).
    Result<void> line(std::string_view raw) {
        ++line_number_;
        // The byte-order mark is stripped only from the first line.
        if (line_number_ == 1 && raw.starts_with(kUtf8Bom)) raw.remove_prefix(kUtf8Bom.size());
        const std::string_view text = overrides::trim(raw);
        // Before the header, only lines whose first byte is '#' are skipped; any other line, even
        // an empty one, is taken as the header, so an empty line there fails for lacking y_mm.
        if (!header_seen_) {
            if (raw.starts_with('#')) return {};
            return header(raw);
        }
        if (text.empty() || text.starts_with('#')) return {};
        row(text);
        return {};
    }

    Result<BinnedHits> finish() {
        if (!header_seen_) return fail("CSV has no header row");
        return std::move(out_);
    }

private:
    // When a name repeats, the first column with it is used; the count image is sized only once
    // both required columns are found.
    Result<void> header(std::string_view line) {
        header_seen_ = true;
        const auto names = split_csv_fields(line);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == "y_mm" && !y_col_) y_col_ = i;
            if (names[i] == "z_mm" && !z_col_) z_col_ = i;
            if (names[i] == "weight" && !w_col_) w_col_ = i;
        }
        if (!y_col_) return fail("CSV missing 'y_mm' column");
        if (!z_col_) return fail("CSV missing 'z_mm' column");
        out_.counts.assign(std::size_t{binning_.width_px} * binning_.height_px, 0.0f);
        return {};
    }

    void row(std::string_view line) {
        const auto fields = split_csv_fields(line);
        const auto value = [&](std::size_t col) {
            return col < fields.size() ? number(fields[col]) : std::nullopt;
        };
        const auto y = value(*y_col_);
        const auto z = value(*z_col_);
        // A row missing its y or z field, or holding a non-numeric or NaN value there, is counted
        // as skipped instead of failing the read.
        if (!y || !z || std::isnan(*y) || std::isnan(*z)) {
            ++out_.skipped_rows;
            return;
        }
        float weight = 1.0f;
        // A weight field that does not parse keeps the default 1.0; one that does is read again
        // with strtof into single precision.
        if (w_col_ && *w_col_ < fields.size() && number(fields[*w_col_])) {
            weight = std::strtof(fields[*w_col_].c_str(), nullptr);
        }
        // The engine's rule, on the same single-precision plane coordinates in
        // metres: uv = local/extent·½ + ½, none outside [0, 1], floor, clamp.
        const physics::Vec2 local{static_cast<float>(*y / 1000.0), static_cast<float>(*z / 1000.0)};
        const auto pixel = physics::detector_pixel(local, half_extent_, static_cast<std::int32_t>(binning_.width_px),
                                                   static_cast<std::int32_t>(binning_.height_px));
        if (!pixel) {
            ++out_.outside;
            return;
        }
        // Counts are row-major: with width_px 100, row 2 and column 5 add to index 205.
        out_.counts[static_cast<std::size_t>(pixel->row) * binning_.width_px +
                    static_cast<std::size_t>(pixel->column)] += weight;
        ++out_.hits;
    }

    HitBinning binning_;
    physics::Vec2 half_extent_;
    std::size_t line_number_ = 0;
    bool header_seen_ = false;
    std::optional<std::size_t> y_col_, z_col_, w_col_;
    BinnedHits out_;
};

Error line_too_long(std::uint64_t number) {
    return Error(fmt::format("line {} is longer than {} bytes", number, kMaxHitTableLineBytes));
}

}  // namespace

// For example, ` "a,""b""" , 2` gives the fields `a,"b"` and `2`. An empty line gives one empty
// field, and a trailing comma adds an empty last field, so "1," gives "1" and "".
std::vector<std::string> split_csv_fields(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        std::string field;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i < line.size() && line[i] == '"') {
            ++i;
            while (i < line.size()) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += line[i++];
            }
            // Anything between the closing quote and the comma is kept as it is.
            while (i < line.size() && line[i] != ',') field += line[i++];
            out.emplace_back(overrides::trim(field));
        } else {
            const std::size_t comma = line.find(',', i);
            const std::size_t end = comma == std::string_view::npos ? line.size() : comma;
            out.emplace_back(overrides::trim(line.substr(i, end - i)));
            i = end;
        }
        if (i >= line.size()) return out;
        ++i;  // the comma
    }
}

// The single-precision test catches sizes that are finite as doubles but not as a float half
// extent: 1e300 mm overflows to infinity and 1e-50 mm rounds to zero, and both are refused. Pixel
// counts are capped at the largest int32 because detector_pixel takes them as std::int32_t.
Result<void> check_binning(const HitBinning& b) {
    const auto size = [](std::string_view what, double mm) -> Result<void> {
        // The engine works with the half extent in metres, in single precision.
        const auto half_m = static_cast<float>(mm / 2000.0);
        if (std::isfinite(mm) && mm > 0.0 && std::isfinite(half_m) && half_m > 0.0f) return {};
        return fail(fmt::format("Detector {} must be a positive number of millimetres, got {}", what, debug(mm)));
    };
    if (auto r = size("width", b.width_mm); !r) return r;
    if (auto r = size("height", b.height_mm); !r) return r;
    if (b.width_px == 0 || b.height_px == 0 ||
        b.width_px > std::uint32_t(std::numeric_limits<std::int32_t>::max()) ||
        b.height_px > std::uint32_t(std::numeric_limits<std::int32_t>::max())) {
        return fail(fmt::format("Image size {}×{} cannot hold a hit table", b.width_px, b.height_px));
    }
    return {};
}

Result<BinnedHits> bin_hit_table_text(std::string_view text, const HitBinning& binning) {
    if (auto r = check_binning(binning); !r) return fail(std::move(r.error()));
    Binner binner(binning);
    std::uint64_t number = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        // Each line is measured with its '\n', so the limit counts the line end.
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        ++number;
        if (end > kMaxHitTableLineBytes) return fail(line_too_long(number));
        if (auto r = binner.line(strip_line_end(text.substr(0, end))); !r) return fail(std::move(r.error()));
        text.remove_prefix(end);
    }
    return binner.finish();
}

Result<BinnedHits> bin_hit_table_file(const std::filesystem::path& path, const HitBinning& binning) {
    if (auto r = check_binning(binning); !r) return fail(std::move(r.error()));
    const auto context = [&](Error e) {
        return fail(std::move(e).context(fmt::format("Failed to read hits CSV: {}", debug(path))));
    };
    auto file = open_regular_file(path);
    if (!file) return fail(std::move(file.error()).context(fmt::format("Cannot open hits CSV: {}", debug(path))));

    Binner binner(binning);
    // Lines can straddle reads, so an unfinished tail waits in pending and is joined to the first
    // line of the next chunk.
    std::string buffer(std::size_t{1} << 16, '\0');
    std::string pending;  // a line not yet ended
    std::uint64_t number = 0;
    while (true) {
        auto got = read_full(file->fd.get(), buffer.data(), buffer.size());
        if (!got) return context(std::move(got.error()));
        std::string_view chunk(buffer.data(), *got);
        while (!chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                pending.append(chunk);
                // Here number + 1 is the line still being gathered.
                if (pending.size() > kMaxHitTableLineBytes) return context(line_too_long(number + 1));
                break;
            }
            ++number;
            std::string_view line = chunk.substr(0, nl + 1);
            if (!pending.empty()) {
                pending.append(line);
                line = pending;
            }
            if (line.size() > kMaxHitTableLineBytes) return context(line_too_long(number));
            if (auto r = binner.line(strip_line_end(line)); !r) return fail(std::move(r.error()));
            pending.clear();
            chunk.remove_prefix(nl + 1);
        }
        // A read shorter than the buffer is taken as the end of the file.
        if (*got < buffer.size()) break;
    }
    // A final line with no '\n' is binned after the loop.
    if (!pending.empty()) {
        if (auto r = binner.line(strip_line_end(pending)); !r) return fail(std::move(r.error()));
    }
    return binner.finish();
}

}  // namespace tarvosk::imaging
