// `analyze`: statistics of a run's processed (float) or raw (integer) counts.
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "inspect/counts.hpp"
#include "inspect/inspect.hpp"
#include "run_dir/layout.hpp"
#include "run_dir/provenance.hpp"

namespace tarvosk::inspect {

namespace fs = std::filesystem;

namespace {

// Summary figures of one count array. Every mean and the std divide by n, so the caller must pass
// at least one value; analyze_report rejects an empty file before it gets here.
struct Stats {
    std::size_t n = 0;
    double sum = 0.0;
    double max = 0.0;
    std::size_t nonzero = 0;
    double mean_all = 0.0;
    double mean_nz = 0.0;
    double std = 0.0;
};

// Population statistics in double precision; NaN never becomes the maximum.
template <typename T>
Stats statistics(const std::vector<T>& values) {
    Stats s;
    s.n = values.size();
    double sum_nz = 0.0;
    bool have_max = false;
    for (T t : values) {
        const double v = static_cast<double>(t);
        s.sum += v;
        // The first non-NaN value seeds the maximum, so an all-negative array reports its largest
        // value rather than the initial 0.
        if (!std::isnan(v) && (!have_max || v > s.max)) {
            s.max = v;
            have_max = true;
        }
        // Only strictly positive values count as non-zero. Negative processed values still add to
        // sum and mean_all but not to mean_nz.
        if (v > 0.0) {
            ++s.nonzero;
            sum_nz += v;
        }
    }
    const double n = static_cast<double>(s.n);
    s.mean_all = s.sum / n;
    s.mean_nz = s.nonzero ? sum_nz / static_cast<double>(s.nonzero) : 0.0;
    double sq = 0.0;
    for (T t : values) {
        const double d = static_cast<double>(t) - s.mean_all;
        sq += d * d;
    }
    // Population standard deviation about mean_all, taken in a second pass once the mean is known.
    // Example {0, 2, 4}: mean_all 2, mean_nz 3, std √(8/3) ≈ 1.633.
    s.std = std::sqrt(sq / n);
    return s;
}

// The share of positive values among all n, to one decimal. s.n is not 0 here, because
// analyze_report stops on an empty file first.
std::string nonzero_line(const Stats& s) {
    return field("Non-zero",
                 fmt::format("{}  ({}%)", fmt_int(s.nonzero),
                             fixed(static_cast<double>(s.nonzero) / static_cast<double>(s.n) * 100.0, 1)));
}

// Max over the non-zero mean, rounded to a whole number: max 4 and mean_nz 3 give "1×". With no
// positive value this returns an empty string, so no line is printed.
std::string dynamic_range_line(const Stats& s) {
    return s.mean_nz > 0.0 ? field("Dynamic range", fixed(s.max / s.mean_nz, 0) + "×") : std::string();
}

}  // namespace

// Reads metadata.json first, because its run name heads the report and its counts_format, when
// present, fixes the expected value count. It then validates and loads the whole count file and
// formats the raw words as unsigned integers or the processed words as floats. Any failure returns
// an error and no partial text.
Result<std::string> analyze_report(const fs::path& dir, bool raw) {
    auto metadata = read_metadata(dir);
    if (!metadata) return fail(std::move(metadata.error()));

    std::string out = fmt::format("Analysis: {}  ({})\n\n", metadata->run.run_name,
                                  raw ? "raw counts" : "processed counts");

    const run_dir::Layout layout(dir);
    const fs::path path = raw ? layout.raw_counts() : layout.processed_counts();
    const std::string name = path.filename().string();
    const auto cannot_read = [&](Error e) {
        return fail(std::move(e).context(fmt::format("Cannot read {}", debug(path))));
    };
    // The size is checked against the metadata before anything is read.
    auto file = open_regular_file(path);
    if (!file) return cannot_read(std::move(file.error()));
    // Each value is one 4-byte word, so a 37-byte file cannot be a count file.
    if (file->size % 4 != 0) return fail(fmt::format("{} size is not a multiple of 4 bytes", name));
    const std::uint64_t n = file->size / 4;

    if (metadata->counts_format) {
        const auto& spec = raw ? metadata->counts_format->raw : metadata->counts_format->processed;
        const std::uint64_t rows = spec.shape[0], cols = spec.shape[1];
        // Example: a 3×3 shape expects 9 values, so the file must be 36 bytes. Without
        // counts_format, both this check and the Grid line are skipped.
        if (n != rows * cols) {
            return fail(fmt::format("{}: {} values but metadata shape {}×{} expects {}", name, n, rows, cols,
                                    rows * cols));
        }
        out += field("Grid", fmt::format("{}×{}  ({} pixels)", rows, cols, fmt_int(rows * cols)));
    }
    if (n == 0) return fail(fmt::format("{} holds no values: there is nothing to analyse", name));
    // Checked before the buffer is allocated, so no read ever allocates more than
    // kMaxCountFileBytes.
    if (file->size > kMaxCountFileBytes) {
        return fail(fmt::format("{} is {} bytes, more than the {} bytes a count file may hold", name,
                                file->size, kMaxCountFileBytes));
    }
    auto bytes = std::make_optional<std::string>(static_cast<std::size_t>(file->size), '\0');
    auto got = read_full(file->fd.get(), bytes->data(), bytes->size());
    if (!got) return cannot_read(std::move(got.error()));
    // A short read means the file shrank after its size was taken, and every check above relied on
    // that size.
    if (*got != bytes->size()) {
        return fail(fmt::format("{} changed while it was read: {} of {} bytes", name, *got, bytes->size()));
    }

    if (raw) {
        const auto values = le_words(*bytes);
        const Stats s = statistics(values);
        // Summed in uint64 so integer totals stay exact instead of going through the double sum in
        // Stats.
        std::uint64_t total = 0;
        for (auto v : values) total += v;
        out += field("Total counts", fmt_int(total));
        out += nonzero_line(s);
        out += field("Max count", fmt::format("{}", static_cast<std::uint64_t>(s.max)));
        out += field("Mean (all)", fixed(s.mean_all, 3));
        out += field("Mean (non-zero)", fixed(s.mean_nz, 3));
        out += field("Std", fixed(s.std, 3));
        out += dynamic_range_line(s);
    } else {
        std::vector<float> values;
        // Each word is reinterpreted bit for bit as an IEEE single, not converted numerically.
        for (std::uint32_t w : le_words(*bytes)) values.push_back(std::bit_cast<float>(w));
        const Stats s = statistics(values);
        out += field("Total signal", fixed(s.sum, 1));
        out += nonzero_line(s);
        out += field("Max", fixed(s.max, 2));
        out += field("Mean (all)", fixed(s.mean_all, 4));
        out += field("Mean (non-zero)", fixed(s.mean_nz, 4));
        out += field("Std", fixed(s.std, 4));
        out += dynamic_range_line(s);
    }
    // Where the protons that are not in the image went.
    if (metadata->outcomes) out += outcome_lines(*metadata->outcomes);
    return out;
}

}  // namespace tarvosk::inspect
