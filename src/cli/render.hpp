// The offline re-render: a radiograph PNG again, without a GPU, from a run
// directory's stored counts or from a hit table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "imaging/figure.hpp"
#include "imaging/hitmap.hpp"
#include "run_dir/metadata.hpp"

namespace tarvosk::cli::render {

inline constexpr std::string_view kTarget = "tarvosk";

// Largest image (width x height) the re-render builds: beyond this the count,
// float and RGB buffers no longer fit a workstation's memory.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 28;

void print_help();

// Run-directory mode. `dir_arg` is the directory argument; every other
// argument is an option.
Result<void> render_from_run_dir(std::string_view dir_arg, std::span<const std::string> args);

// CSV mode, over all arguments.
Result<void> render_from_csv(std::span<const std::string> args);

// The figure's title and axes from a run directory's resolved_config.json
// (detector size, source) and its deck copy's `name`; what is missing is left out.
imaging::FigureInfo run_figure_info(const std::filesystem::path& dir, const run_dir::RunMetadata& metadata);

// Strict number forms of option values (no white space); absent when the text
// does not parse.
std::optional<float> parse_f32(std::string_view text);
std::optional<double> parse_f64(std::string_view text);

// The display numbers of the command line: --gamma finite and greater than 0,
// --exposure finite and at least 0 (absent ones pass). The error names the
// option and its value.
Result<void> check_display_options(std::optional<float> gamma, std::optional<float> exposure);

// Creates the output's missing parent directories and writes the image, in the
// format its extension names. Failure: "Failed to save PNG: {}".
Result<void> save_image(const std::filesystem::path& path, const imaging::RgbImage& image);

// The annotated figure beside a radiograph: "{png stem}_figure.png" in the
// PNG's directory. Failure: "Failed to save figure: {}".
Result<void> write_figure(const std::filesystem::path& png, std::span<const float> values,
                          std::uint32_t width, std::uint32_t height, const imaging::RenderSettings& settings,
                          const imaging::FigureInfo& info);

}  // namespace tarvosk::cli::render
