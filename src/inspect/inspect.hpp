// Read-only reports over finished output: the summary of a run or of a sweep
// (`inspect`) and count statistics of a run (`analyze`). Both print to
// standard output and never modify a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "run_dir/metadata.hpp"
#include "sweep/status.hpp"

namespace tarvosk::inspect {

// The em dash shown for a missing value.
inline constexpr std::string_view kMissing = "—";

// One label-value line: the label and its colon padded to 16 characters, a
// space, the value and a newline.
std::string field(std::string_view label, std::string_view value);

// 1234567 -> "1,234,567".
std::string fmt_int(std::uint64_t value);

// How every proton of a run ended: their number, the share of one count in a
// total (0 for none), and the "Outcomes:" block of inspect and analyze, one
// line per outcome with its count and share:
//   "  on the detector   3,449  (17.2%)".
std::uint64_t outcome_total(const run_dir::ProtonOutcomes& outcomes);
double share(std::uint64_t part, std::uint64_t total);
std::string outcome_lines(const run_dir::ProtonOutcomes& outcomes);

// DIR/metadata.json: "Cannot read {path:?}" over the system error, or
// "Failed to parse metadata.json" over the parse error.
Result<run_dir::RunMetadata> read_metadata(const std::filesystem::path& dir);

// The texts `inspect` and `analyze` print.
Result<std::string> inspect_report(const std::filesystem::path& dir);
std::string run_summary(const std::filesystem::path& dir, const run_dir::RunMetadata& metadata);
// The sweep table, with every point's status refreshed from its run directory
// (and from Slurm for points submitted there); nothing is written.
Result<std::string> sweep_summary(const std::filesystem::path& dir);
std::string sweep_summary(const std::filesystem::path& dir, const sweep::RefreshedSweep& refreshed);
Result<std::string> analyze_report(const std::filesystem::path& dir, bool raw);

// Print the reports to standard output.
Result<void> inspect(const std::filesystem::path& dir);
Result<void> analyze(const std::filesystem::path& dir, bool raw);

}  // namespace tarvosk::inspect
