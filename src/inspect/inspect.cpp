// `inspect`: the summary of one run directory, or of a sweep with a table row
// per point.
#include "inspect/inspect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/utf8.hpp"
#include "imaging/radiograph_h5.hpp"
#include "run_dir/layout.hpp"
#include "run_dir/provenance.hpp"
#include "sweep/manifest.hpp"
#include "sweep/status.hpp"

namespace tarvosk::inspect {

namespace fs = std::filesystem;

namespace {

// Any error while checking (permissions, a bad path) reads as "does not exist", so callers fall
// through to the next case instead of failing.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string percent(double fraction) { return fixed(fraction * 100.0, 1) + "%"; }
std::string seconds(double s) { return fixed(s, 2) + " s"; }

// Characters of UTF-8 text (code points), for padding.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "µm" counts as 2
    // though it is 3 bytes.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The first n characters (code points) of UTF-8 text, or all of it when shorter.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < s.size(); ++i) {
        // Stops at the lead byte of the (n+1)th character, so a multibyte character is never
        // split. For n = 7 on ASCII text it breaks at index 7 and keeps 7 characters; n = 0 gives
        // an empty string.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) break;
    }
    return std::string(s.substr(0, i));
}

// Pads to `width` characters; the widths themselves are measured in bytes.
std::string pad(std::string_view s, std::size_t width, bool right) {
    const std::size_t n = char_count(s);
    // Text already at or over the width gets no fill and is never cut.
    const std::string fill(n < width ? width - n : 0, ' ');
    return right ? fill + std::string(s) : std::string(s) + fill;
}

// The directory's last normal path component ("runs/sweep_001/" -> "sweep_001"),
// "?" when it has none ("/", ".", "a/..") or it is not valid text.
std::string dir_name(const fs::path& dir) {
    std::string last;
    // Empty components (from a trailing slash) and "." are skipped, so "runs/sweep_001/" and
    // "runs/sweep_001/." both end at "sweep_001".
    for (const auto& part : dir) {
        const std::string s = part.string();
        if (s.empty() || s == ".") continue;
        last = s;
    }
    // ".." and the root "/" name no directory, and a non-UTF-8 name is replaced so the report
    // stays valid text.
    if (last.empty() || last == ".." || last == "/" || !is_utf8(last)) return "?";
    return last;
}

}  // namespace

std::string field(std::string_view label, std::string_view value) {
    // The colon is joined to the label before padding, so "Run:" fills 16 columns and the value
    // starts after 17 characters.
    return fmt::format("{:<16} {}\n", std::string(label) + ":", printable(value));
}

std::string fmt_int(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit whose count of remaining digits is a multiple of 3. For
        // "1234567" (7 digits) that is index 1 (6 left) and index 4 (3 left), giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::uint64_t outcome_total(const run_dir::ProtonOutcomes& o) {
    // The four outcomes are summed as the run's particle count, which inspect shows and which is
    // the denominator of every share.
    return o.on_detector + o.off_detector + o.left_domain + o.out_of_steps;
}

double share(std::uint64_t part, std::uint64_t total) {
    // A zero total gives 0 instead of a division by zero, so a run with no recorded protons shows
    // 0.0%.
    return total == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(total);
}

std::string outcome_lines(const run_dir::ProtonOutcomes& o) {
    const std::uint64_t n = outcome_total(o);
    const std::pair<std::string_view, std::uint64_t> rows[] = {{"on the detector", o.on_detector},
                                                               {"off the detector", o.off_detector},
                                                               {"left the domain", o.left_domain},
                                                               {"out of steps", o.out_of_steps}};
    std::size_t width = 0;
    // The widest formatted count sets the column width, so every count right-aligns with the
    // others.
    for (const auto& [label, count] : rows) width = std::max(width, fmt_int(count).size());
    std::string out = "Outcomes:\n";
    for (const auto& [label, count] : rows) {
        // The label is left-aligned in 17 characters and the count right-aligned in the shared
        // width. The share is right-aligned in 7, which "(17.2%)" fills exactly; "(100.0%)" takes
        // 8.
        out += fmt::format("  {:<17} {:>{}}  {:>7}\n", label, fmt_int(count), width,
                           "(" + percent(share(count, n)) + ")");
    }
    return out;
}

Result<run_dir::RunMetadata> read_metadata(const fs::path& dir) {
    const fs::path path = run_dir::Layout(dir).metadata();
    // The file is read with the size cap kMaxJsonBytes. The system error and the parse error each
    // get their own context line.
    auto text = read_regular_file(path, kMaxJsonBytes);
    if (!text) return fail(std::move(text.error()).context(fmt::format("Cannot read {}", debug(path))));
    auto metadata = run_dir::RunMetadata::parse(*text);
    if (!metadata) return fail(std::move(metadata.error()).context("Failed to parse metadata.json"));
    return metadata;
}

namespace {

// The "Stack:" block: one line per recording layer of radiograph.h5's stack group
// (nothing when the run has no stack):
//   "  layer_00  layer 2   hdv2  dose    stops 0.86–3.14 MeV  peak 4.384e-5 Gy".
std::string stack_lines(const std::filesystem::path& h5) {
    // A failed read does not fail the summary; it becomes a one-line Stack field carrying the
    // error.
    auto layers = imaging::read_stack_group(h5);
    if (!layers) return field("Stack", fmt::format("(cannot read: {})", layers.error().one_line()));
    if (layers->empty()) return {};
    std::size_t width = 0;
    // The material column is as wide as the longest material name, measured in bytes.
    for (const auto& l : *layers) width = std::max(width, l.material.size());
    std::string out = fmt::format("Stack:           {} recording layers\n", layers->size());
    for (const auto& l : *layers) {
        double peak = 0.0, total = 0.0;
        for (double v : l.values) {
            peak = std::max(peak, v);
            total += v;
        }
        // The material is printed in its own column, so the band is taken from stack_band_text
        // after the material's length plus two characters, as in the example's "stops 0.86–3.14
        // MeV".
        const std::string band = imaging::stack_band_text(l).substr(l.material.size() + 2);
        // A track layer's values are summed and shown as a whole track count; a dose layer shows
        // its peak in Gy.
        const std::string amount = l.tracks
                                       ? fmt::format("{} tracks", fmt_int(static_cast<std::uint64_t>(total)))
                                       : fmt::format("peak {} Gy", sci(peak, 3));
        // The layer index is printed one-based.
        out += fmt::format("  {}  layer {:<3} {:<{}}  {:<5}  {}  {}\n", l.name, l.layer + 1,
                           printable(l.material), width, l.tracks ? "cr39" : "dose", band, amount);
    }
    return out;
}

}  // namespace

// Builds the text from the metadata plus two filesystem lookups, the deck copy and radiograph.h5's
// stack. Absent metadata parts print as kMissing rather than failing.
std::string run_summary(const fs::path& dir, const run_dir::RunMetadata& m) {
    std::string out;
    out += field("Run", m.run.run_name);
    out += field("Status", m.run.status);
    // Names the run directory's own copy of the deck when it exists, otherwise the deck path
    // recorded in the metadata.
    out += field("Deck", entry_exists(dir / run_dir::layout::kInputDeckToml)
                             ? std::string(run_dir::layout::kInputDeckToml)
                             : m.input_files.deck_path);
    if (m.code.git_commit) {
        const std::string shortened = first_chars(*m.code.git_commit, 7);
        out += field("Git", shortened + (m.code.git_dirty ? " (dirty)" : " (clean)"));
    } else {
        out += field("Git", kMissing);
    }
    out += field("GPU", m.hardware.gpu ? *m.hardware.gpu : std::string(kMissing));
    // Outcomes take precedence over diagnostics when both exist. Hits are then on_detector out of
    // the sum of all four outcomes.
    if (m.outcomes) {
        // Hits are the protons binned on the detector, as in the log and analyze.
        const std::uint64_t n = outcome_total(*m.outcomes);
        out += field("Particles", fmt_int(n));
        out += field("Hits", fmt::format("{}  ({})", fmt_int(m.outcomes->on_detector),
                                         percent(share(m.outcomes->on_detector, n))));
        out += outcome_lines(*m.outcomes);
    } else if (m.diagnostics) {
        out += field("Particles", fmt_int(m.diagnostics->n_particles));
        out += field("Hits", fmt::format("{}  ({})", fmt_int(m.diagnostics->n_hits),
                                         percent(m.diagnostics->hit_fraction)));
    } else {
        out += field("Particles", kMissing);
        out += field("Hits", kMissing);
    }
    out += field("Runtime", m.performance ? seconds(m.performance->total_runtime_s) : std::string(kMissing));
    if (m.counts_format) {
        const auto& p = m.counts_format->processed;
        out += field("Counts", fmt::format("{}×{}  {}", p.shape[0], p.shape[1], p.dtype));
    } else {
        out += field("Counts", kMissing);
    }
    out += field("Image", m.outputs.radiograph_png ? *m.outputs.radiograph_png : std::string(kMissing));
    if (m.outputs.radiograph_h5) out += stack_lines(dir / *m.outputs.radiograph_h5);
    // An absent override list and an empty one both print "(none)".
    if (!m.cli_overrides || m.cli_overrides->empty()) {
        out += field("Overrides", "(none)");
    } else {
        out += "Overrides:\n";
        for (const auto& o : *m.cli_overrides) {
            out += fmt::format("  {} = {}\n", printable(o.key), printable(o.value));
        }
    }
    if (m.warnings.empty()) {
        out += field("Warnings", "(none)");
    } else {
        out += "Warnings:\n";
        for (const auto& w : m.warnings) out += fmt::format("  {}\n", printable(w));
    }
    return out;
}

Result<std::string> sweep_summary(const fs::path& dir) {
    auto refreshed = sweep::refresh_sweep(dir);
    if (!refreshed) return fail(std::move(refreshed.error()));
    return sweep_summary(dir, *refreshed);
}

std::string sweep_summary(const fs::path& dir, const sweep::RefreshedSweep& refreshed) {
    const sweep::SweepManifest* manifest = &refreshed.manifest;
    std::size_t complete = 0, failed = 0, cancelled = 0, interrupted = 0;
    // Each comparison adds 0 or 1, so a run adds to at most one of the four counters.
    for (const auto& r : manifest->runs) {
        complete += r.status == "complete";
        failed += r.status == "failed";
        cancelled += r.status == "cancelled";
        interrupted += r.status == "interrupted";
    }
    const std::size_t total = manifest->runs.size();
    // A run whose status is none of the four strings, whatever its text, counts as pending.
    // Because each run adds to at most one counter, this unsigned subtraction cannot go below
    // zero.
    const std::size_t pending = total - complete - failed - cancelled - interrupted;

    std::string out;
    out += field("Sweep", fmt::format("{}  ({} runs)", dir_name(dir), total));
    out += field("Deck", manifest->deck);
    if (manifest->executor == "slurm") {
        std::string jobs;
        // Each job id is prefixed with a space, giving "(job ID)" for one job and "(jobs ID ID)"
        // for several.
        for (const auto& j : manifest->slurm_jobs) jobs += " " + j.job_id;
        out += field("Executor",
                     fmt::format("slurm  (job{}{})", manifest->slurm_jobs.size() == 1 ? "" : "s", jobs));
    }
    // completed_at wins. Without it, an "interrupted" manifest status shows "(interrupted)" and
    // any other status shows "(running)".
    const bool interrupted_sweep = manifest->status == "interrupted" && !manifest->completed_at;
    out += field("Done", manifest->completed_at ? *manifest->completed_at
                         : interrupted_sweep    ? std::string("(interrupted)")
                                                : std::string("(running)"));
    std::string runs = fmt::format("{} complete  {} failed  {} pending", complete, failed, pending);
    if (cancelled) runs += fmt::format("  {} cancelled", cancelled);
    if (interrupted) runs += fmt::format("  {} interrupted", interrupted);
    out += field("Runs", runs);
    out += "\n";

    using RowData = std::array<std::string, 6>;
    std::vector<RowData> rows;
    for (std::size_t i = 0; i < total; ++i) {
        const auto& r = manifest->runs[i];
        // Row cells: the 1-based point number, label and status, then three metric cells. Those
        // stay kMissing unless metadata supplies outcomes or diagnostics and performance.
        RowData row{std::to_string(i + 1), printable(r.label),    printable(r.status),
                    std::string(kMissing), std::string(kMissing), std::string(kMissing)};
        // A point whose metadata cannot be read is shown with empty metrics, and
        // so is one whose run_dir would lead out of the sweep directory.
        const auto& m = refreshed.metadata[i];
        // refreshed.metadata is indexed in step with manifest->runs, so it must hold one entry per
        // point.
        if (m) {
            if (m->outcomes) {
                row[3] = fmt_int(m->outcomes->on_detector);
                row[4] = percent(share(m->outcomes->on_detector, outcome_total(*m->outcomes)));
            } else if (m->diagnostics) {
                row[3] = fmt_int(m->diagnostics->n_hits);
                row[4] = percent(m->diagnostics->hit_fraction);
            }
            if (m->performance) row[5] = seconds(m->performance->total_runtime_s);
        }
        rows.push_back(std::move(row));
    }

    // Column widths start at the header widths, measured in bytes. The "#" column is then set to 3
    // and is not widened by the rows.
    const RowData header{"#", "Label", "Status", "Hits", "Hit %", "Runtime"};
    std::array<std::size_t, 6> width{};
    for (std::size_t c = 0; c < 6; ++c) width[c] = header[c].size();
    width[0] = 3;
    for (const auto& row : rows) {
        for (std::size_t c = 1; c < 6; ++c) width[c] = std::max(width[c], row[c].size());
    }
    const auto line = [&](const RowData& cells) {
        std::string s = "  ";
        for (std::size_t c = 0; c < 6; ++c) {
            if (c) s += "  ";
            s += pad(cells[c], width[c], c >= 3);  // the metrics are right-aligned
        }
        return s + "\n";
    };
    RowData rule;
    for (std::size_t c = 0; c < 6; ++c) {
        // The rule repeats "─" width times. pad counts each "─" as one character, so the rule
        // exactly fills its column without padding.
        for (std::size_t k = 0; k < width[c]; ++k) rule[c] += "─";
    }
    out += line(header);
    out += line(rule);
    for (const auto& row : rows) out += line(row);

    // Points that failed before any run of them could record why.
    std::string errors;
    // Listed after the table, and only for points that carry a recorded error.
    for (const auto& r : manifest->runs) {
        if (r.error) errors += fmt::format("  {}: {}\n", printable(r.label), printable(*r.error));
    }
    if (!errors.empty()) out += "\nErrors:\n" + errors;
    return out;
}

Result<std::string> inspect_report(const fs::path& dir) {
    // The manifest is checked first, so a directory holding both files is reported as a sweep.
    if (entry_exists(dir / sweep::kManifestFileName)) return sweep_summary(dir);
    if (entry_exists(run_dir::Layout(dir).metadata())) {
        auto m = read_metadata(dir);
        if (!m) return fail(std::move(m.error()));
        return run_summary(dir, *m);
    }
    return fail(fmt::format(
        "{} is not a run or sweep directory\n(no metadata.json or sweep_manifest.json found)", debug(dir)));
}

namespace {

// On error nothing is written and the error is returned unchanged. On success the whole report is
// written and flushed before the call returns.
Result<void> print(Result<std::string> text) {
    if (!text) return fail(std::move(text.error()));
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace

// inspect and analyze only add printing to the report functions.
Result<void> inspect(const fs::path& dir) { return print(inspect_report(dir)); }
Result<void> analyze(const fs::path& dir, bool raw) { return print(analyze_report(dir, raw)); }

}  // namespace tarvosk::inspect
